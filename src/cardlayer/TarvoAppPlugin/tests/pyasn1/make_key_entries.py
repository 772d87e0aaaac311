"""Known-answer entries of EF.PrKDF and EF.PuKDF for KeysTest.cpp, made with
pyasn1 from the module's records (records.py). Prints one hex line each.

usage: make_key_entries.py
"""
from pyasn1.codec.der import encoder

import records
from shared import build

NAME = b"\x31\x0f\x30\x0d\x06\x03\x55\x04\x03\x0c\x06Tarvo1"


def key(kind, class_attributes, sub_class, path, modulus):
    return {kind: {"commonObjectAttributes": {"label": b"Key", "flags": "'01'B", "authId": b"\x01"},
                   "classAttributes": class_attributes,
                   "subClassAttributes": sub_class,
                   "typeAttributes": {"value": {"indirect": {"path": path}}, "modulusLength": modulus}}}


PRIVATE = key("privateRSAKey",
              {"iD": b"\x45\x01", "usage": "'0110000000'B", "native": False, "accessFlags": "'10010'B",
               "keyReference": 0x81, "startDate": "20260101000000Z", "endDate": "20281231000000Z"},
              {"subjectName": [NAME]}, {"efidOrPath": b"\x0f\x01", "index": 0, "length": 300}, 2048)
PUBLIC = key("publicRSAKey",
             {"iD": b"", "usage": "'1000001000'B", "native": False, "keyReference": 0x82},
             {}, {"efidOrPath": b"\x0e\x02"}, 1024)
REFUSED = [
    (3, {"privateECKey": {"commonObjectAttributes": {}, "classAttributes": b"\x30\x00", "typeAttributes": b"\x05\x00"}}),
    (3, key("privateRSAKey", {"iD": b"\x01", "usage": "'10000000000'B", "native": False}, {},
            {"efidOrPath": b"\x0f\x01"}, 1024)),                                        # eleven usage bits
    (3, key("privateRSAKey", {"iD": b"\x01", "usage": "'1'B", "native": False, "accessFlags": "'100000'B"}, {},
            {"efidOrPath": b"\x0f\x01"}, 1024)),                                        # six access bits
    (3, key("privateRSAKey", {"iD": b"\x01", "usage": "'1'B", "native": False}, {},
            {"efidOrPath": b"\x0f\x01"}, 70000)),                                       # modulus beyond 16 bits
    (5, key("publicRSAKey", {"iD": b"\x01", "usage": "'1'B", "native": False}, {},
            {"efidOrPath": b"\x0e\x01"}, -1)),                                          # negative modulus
]

for pdu, value in [(3, PRIVATE), (5, PUBLIC)] + REFUSED:
    print(encoder.encode(build(records.PDUS[pdu], value)).hex().upper())
