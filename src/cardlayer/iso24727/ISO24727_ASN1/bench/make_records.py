"""Writes records.inc, the typical records the benchmark codes, made with
pyasn1 (DER); with --time it prints pyasn1's own time to decode and encode
each of them, for scale.

usage: make_records.py [--time]
"""
import os
import sys
import timeit

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "pyasn1"))

from pyasn1.codec.ber import decoder  # noqa: E402
from pyasn1.codec.der import encoder  # noqa: E402

import crosscheck  # noqa: E402
import records  # noqa: E402

OID = "1.2.840.113549.1.1.1"
ATTRS = {"usage": "'0010000001'B", "label": b"Signature key", "accessFlags": "'110010011'B",
         "startDate": "20240101000000Z", "endDate": "20290101000000Z", "subject": "CN=Card Holder"}


def rule(service, actions, condition):
    return {"serviceName": service, "actions": actions, "condition": condition}


def did(name):
    return crosscheck.cond_did(name)


TYPICAL = [
    ("Pdu1", 1, {"class": 1, "token": True, "private": False, "label": b"Authentication certificate",
                 "value": bytes(range(256)) * 5, "certificateType": 0, "issuer": b"\x30\x5e" + b"\x31" * 94,
                 "serialNumber": b"\x02\x10" + b"\x7a" * 16, "subject": b"\x30\x62" + b"\x31" * 98,
                 "id": b"\x3c" * 20}),
    ("Pdu2", 2, {"label": b"User PIN", "caseSensitive": True, "local": True, "changeDisabled": False,
                 "unblockDisabled": False, "initialized": True, "needsPadding": True, "unblockingPin": False,
                 "soPin": False, "disableAllowed": False, "integrityProtected": False,
                 "confidentialityProtected": False, "exchangeRefData": False}),
    ("Pdu4", 4, [{"name": "%08x-d9cb-469f-a165-70867728950e" % i, "content": bytes([i]) * 12} for i in range(20)]),
    ("Pdu5", 5, [rule("Card Application Service", [0x0101, 0x0102, 0x0103], {"always": True}),
                 rule("Named Data Service", [0x0201, 0x0202], {"or": [did("PIN1"), did("PIN2")]}),
                 rule("Cryptographic Service", [0x0501, 0x0502, 0x0503],
                      {"and": [did("PIN1"), {"not": {"never": True}}]}),
                 rule("Differential-Identity Service", [0x0401], {"never": True})]),
    ("Pdu13", 13, {"protocol": "1.0.24727.3.0.0.7", "protocol2": "1.0.24727.3.0.0.7", "minLength": 4,
                   "maxLength": 8, "data": b"", "maxRetries": 3, "retriesLeft": 3}),
    ("Pdu15", 15, {"retryCounter": 3}),
    ("Pdu24", 24, {"didName": b"\x00\x45", "algorithm": {"algorithmId": OID, "algorithmText": "RSA"},
                   "keyInfo": {"keyContent": {"keys": {"asymmetricKey": {"keyPair": {
                       "publicKey": {"publicKeyValue": {"modulus": b"\xc5" * 256, "publicExponent": b"\x01\x00\x01"},
                                     "publicKeyAttributes": ATTRS},
                       "privateKey": {"privateKeyValue": crosscheck.PRIVATE_VALUE,
                                      "privateKeyAttributes": ATTRS}}}},
                       "containerName": "0f8fad5b-d9cb-469f-a165-70867728950e"}}}),
]


def main():
    encoded = [(name, pdu, encoder.encode(crosscheck.build(records.PDUS[pdu], value)))
               for name, pdu, value in TYPICAL]
    if "--time" in sys.argv:
        for name, pdu, data in encoded:
            spec = records.PDUS[pdu]
            runs = 200
            seconds = timeit.timeit(lambda: encoder.encode(decoder.decode(data, asn1Spec=spec)[0]), number=runs)
            print("pyasn1 %-6s %5d bytes  %8.1f us per decode and encode" % (name, len(data), seconds / runs * 1e6))
        return 0
    with open(os.path.join(HERE, "records.inc"), "w") as out:
        out.write("// Made by make_records.py (pyasn1, DER): the typical record of each used PDU.\n")
        for name, pdu, data in encoded:
            out.write("const Typical k%s = {%d, \"%s\"};\n" % (name, pdu, data.hex().upper()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
