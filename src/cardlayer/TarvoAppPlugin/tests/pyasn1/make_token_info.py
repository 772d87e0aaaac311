"""Known-answer EF.TokenInfo values for TokenInfoTest.cpp, made with pyasn1
from the module's records (records.py). Prints one hex line each, in the
order of VALUES.

usage: make_token_info.py
"""
import copy

from pyasn1.codec.der import encoder
from pyasn1.type import univ

import records
from shared import build

# The maker's form: only the components the object models.
MAKER = {"version": 0, "serialNumber": b"0123456789", "manufacturerID": b"Tarvo", "label": b"Tarvo card",
         "tokenflags": "'0100'B"}
MAKER_CHANGED = dict(MAKER, label=b"Tarvo card 2", lastUpdate={"generalizedTime": b"20240501000000Z"})

# Everything, with components the object does not model.
FULL = {"version": 1, "serialNumber": b"SN-77", "manufacturerID": b"Maker", "label": b"Card",
        "tokenflags": "'1010'B",
        "seInfo": [{"se": 1, "owner": "1.2.3.4"}],
        "recordInfo": {"oDFRecordLength": 10, "aODFRecordLength": 20},
        "supportedAlgorithms": [
            {"reference": 1, "algorithm": 3, "parameters": b"\x05\x00", "supportedOperations": "'01'B",
             "algId": "1.2.840.113549.1.1.11", "algRef": 5},
            {"reference": 2, "algorithm": 4, "parameters": b"\x05\x00", "supportedOperations": "'1'B"}],
        "issuerId": b"Issuer", "holderId": b"Holder", "lastUpdate": {"generalizedTime": b"20230102123456Z"},
        "preferredLanguage": "en"}
FULL_CHANGED = dict(copy.deepcopy(FULL), label=b"A longer card label")

# The path form shares its tag with seInfo: the module reads it after seInfo.
REFERENCED = dict(MAKER, seInfo=[{"se": 0, "owner": "1.2"}], lastUpdate={"referencedTime": {"efidOrPath": b"\x50\x33"}})
FIVE_FLAGS = dict(MAKER, tokenflags="'01001'B")

EMPTY_SERIAL = dict(MAKER, serialNumber=b"")

VALUES = [MAKER, MAKER_CHANGED, FULL, FULL_CHANGED, REFERENCED, FIVE_FLAGS, EMPTY_SERIAL]

for value in VALUES:
    print(encoder.encode(build(records.PDUS[11], value)).hex().upper())

# Components after preferredLanguage that the module does not know (in the
# extension's place): a SEQUENCE OF OBJECT IDENTIFIER and a [5] INTEGER,
# such as a later version of the standard adds. The values above, with
# them, and the label changed.
EXTENDED_TYPE = records.seq(*records.TokenInfo.componentType.namedTypes,
                            records.opt("profiles", univ.SequenceOf(componentType=univ.ObjectIdentifier())),
                            records.opt("extra", records.imp(univ.Integer(), 5)))
EXTRAS = {"profiles": ["1.2.3.4.5", "2.999.1"], "extra": 300}
EXTENDED = [dict(FULL, **EXTRAS), dict(FULL_CHANGED, **EXTRAS), dict(MAKER, extra=7),
            dict(MAKER_CHANGED, extra=7)]
for value in EXTENDED:
    print(encoder.encode(build(EXTENDED_TYPE, value)).hex().upper())
