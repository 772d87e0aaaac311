"""Known-answer entries of EF.CDF and EF.DODF for ObjectsTest.cpp, made with
pyasn1 from the module's records (records.py). Prints one hex line each.

usage: make_object_entries.py
"""
from pyasn1.codec.der import encoder

import records
from shared import build

NAME = b"\x31\x0f\x30\x0d\x06\x03\x55\x04\x03\x0c\x06Tarvo1"
ISSUER = b"\x31\x0f\x30\x0d\x06\x03\x55\x04\x0a\x0c\x06Issuer"

CERT = {"x509Certificate": {
    "commonObjectAttributes": {"label": b"My cert", "flags": "'01'B", "authId": b"\x02"},
    "classAttributes": {"iD": b"\x45\x01", "authority": True,
                        "trustedUsage": {"keyUsage": "'100000001'B",
                                         "extKeyUsage": ["1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.4"]},
                        "implicitTrust": True},
    "typeAttributes": {"value": {"indirect": {"path": {"efidOrPath": b"\xc0\x01", "index": 0, "length": 1200}}},
                       "subject": [NAME], "issuer": [ISSUER], "serialNumber": 0x01A2B3}}}

DATA = {"opaqueDO": {
    "commonObjectAttributes": {"label": b"Data", "flags": "'10'B"},
    "classAttributes": {"applicationName": b"Tarvo app", "applicationOID": "1.2.840.113549.1.15"},
    "typeAttributes": {"indirect": {"path": {"efidOrPath": b"\x0d\x81", "index": 0, "length": 300}}}}}

OTHER = {"commonObjectAttributes": {}, "classAttributes": b"\x30\x03\x04\x01\x01", "typeAttributes": b"\x05\x00"}


def cert(class_attributes, path):
    return {"x509Certificate": {"commonObjectAttributes": {}, "classAttributes": class_attributes,
                                "typeAttributes": {"value": {"indirect": {"path": path}}}}}


REFUSED = [
    (7, {"x509AttributeCertificate": OTHER}),                                        # another kind
    (7, cert({"iD": b"\x01", "trustedUsage": {"keyUsage": "'1000000000'B"}},       # ten bits
             {"efidOrPath": b"\x43\x01"})),
    (7, cert({"iD": b"\x01"}, {"efidOrPath": b"\x43\x01", "index": 70000, "length": 1})),  # beyond 16 bits
    (7, cert({"iD": b"\x01"}, {"efidOrPath": b"\x43\x01", "index": 0, "length": -1})),
    (8, {"externalIDO": OTHER}),
]
PATH_ONLY = [
    (7, cert({"iD": b"\x01"}, {"efidOrPath": b"\x43\x01"})),
    (8, {"opaqueDO": {"commonObjectAttributes": {}, "classAttributes": {},
                      "typeAttributes": {"indirect": {"path": {"efidOrPath": b"\x43\x01"}}}}}),
]

# Serial numbers as content octets a caller supplies: openssl's default of
# 20 random bytes, a 160-bit value whose top bit needs a leading 00, the
# same bytes without it (a negative INTEGER, taken as given), 9 bytes (one
# past a long), redundant sign bytes. Each line: the content octets given,
# the entry pyasn1 writes for that INTEGER, the shortest content read back.
SERIALS = [
    "4F1C2D3E4A5B6C7D8E9FA0B1C2D3E4F506172839",
    "009A1C2D3E4A5B6C7D8E9FA0B1C2D3E4F506172839",
    "9A1C2D3E4A5B6C7D8E9FA0B1C2D3E4F506172839",
    "010203040506070809",
    "FFFF7F",
    "00007F",
    "00",
]

for pdu, value in [(7, CERT), (8, DATA)] + REFUSED + PATH_ONLY:
    print(encoder.encode(build(records.PDUS[pdu], value)).hex().upper())
for given in SERIALS:
    number = int.from_bytes(bytes.fromhex(given), "big", signed=True)
    # authority true: the object always writes it, pyasn1 leaves out a false one
    value = cert({"iD": b"\x01", "authority": True}, {"efidOrPath": b"\x43\x01", "index": 0, "length": 10})
    value["x509Certificate"]["typeAttributes"]["serialNumber"] = number
    entry = encoder.encode(build(records.PDUS[7], value))
    content = encoder.encode(records.univ.Integer(number))[2:]
    print("SERIAL", given, entry.hex().upper(), content.hex().upper())
