"""Known-answer entries of EF.AODF for PinTest.cpp, made with pyasn1 from the
module's records (records.py). Prints one hex line each: the user PIN, the
security officer's PIN, a PIN without authId, then the entries the reader
refuses.

usage: make_pin_entries.py
"""
from pyasn1.codec.der import encoder

import records
from shared import build

USER = {"pin": {
    "commonObjectAttributes": {"label": b"User PIN", "flags": "'01'B", "authId": b"\x02"},
    "classAttributes": {"authId": b"\x01"},
    "typeAttributes": {"pinFlags": "'110011000001'B", "pinType": 1, "minLength": 4, "storedLength": 8,
                       "maxLength": 8, "pinReference": 0x81, "padChar": b"\xff",
                       "path": {"efidOrPath": b"\x3f\x00\x50\x15", "index": 2, "length": 10}}}}

# Zero values everywhere: type bcd, minimum 0, no reference (reads as 0).
SO = {"pin": {
    "commonObjectAttributes": {"label": b"SO PIN"},
    "classAttributes": {"authId": b"\x02"},
    "typeAttributes": {"pinFlags": "'000000010000'B", "pinType": 0, "minLength": 0, "storedLength": 8}}}


def pin(**type_attributes):
    attributes = {"pinFlags": "'1'B", "pinType": 1, "minLength": 4, "storedLength": 8}
    attributes.update(type_attributes)
    return {"pin": {"commonObjectAttributes": {}, "classAttributes": {"authId": b"\x03"},
                    "typeAttributes": attributes}}


REFUSED = [
    {"biometricTemplate": {"commonObjectAttributes": {}, "classAttributes": b"\x30\x03\x04\x01\x01",
                           "typeAttributes": b"\x05\x00"}},
    pin(pinFlags="'1000000000001'B"),   # thirteen bits
    pin(pinReference=256),
    pin(pinReference=-1),
    pin(minLength=70000),
    pin(maxLength=-1),
    pin(pinType=1 << 40),
]

for value in [USER, SO, pin()] + REFUSED:
    print(encoder.encode(build(records.PDUS[9], value)).hex().upper())
