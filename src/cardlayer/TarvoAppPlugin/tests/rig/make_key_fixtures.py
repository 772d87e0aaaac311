"""Key fixtures of the pkcs15 card for the rig: the card-mode capacity of
18 key pairs (references 81 to 92; six each of 1024, 1536 and 2048 bits),
their EF.PrKDF and EF.PuKDF entries made with pyasn1 (the module's records
in ../pyasn1/records.py), and the card's settings file loading them. The
key files are empty EFs; the key objects themselves are not loaded (a
listing does not use them).

usage: make_key_fixtures.py DIR
Writes DIR/prkdf.der, DIR/pukdf.der, DIR/empty and DIR/settings.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pyasn1"))

from pyasn1.codec.der import encoder  # noqa: E402

import records  # noqa: E402
from shared import build  # noqa: E402


def entry(kind, n, path, usage):
    modulus = 1024 if n <= 6 else 1536 if n <= 12 else 2048
    return {kind: {"commonObjectAttributes": {"label": b"key %d" % n, "flags": "'01'B", "authId": b"\x05"},
                   "classAttributes": {"iD": bytes([n]), "usage": usage, "native": False, "keyReference": 0x80 | n},
                   "subClassAttributes": {},
                   "typeAttributes": {"value": {"indirect": {"path": {"efidOrPath": path}}},
                                      "modulusLength": modulus}}}


def main():
    folder = sys.argv[1]
    private = public = b""
    lines = ["file 4001 prkdf.der", "file 4002 pukdf.der"]
    for n in range(1, 19):
        private += encoder.encode(build(records.PDUS[3], entry("privateRSAKey", n, bytes([0x0F, n]), "'0010000000'B")))
        public += encoder.encode(build(records.PDUS[5], entry("publicRSAKey", n, bytes([0x0E, n]), "'0000001000'B")))
        lines += ["file 0F%02X empty 0" % n, "file 0E%02X empty 0" % n]
    for name, content in (("prkdf.der", private), ("pukdf.der", public), ("empty", b"")):
        with open(os.path.join(folder, name), "wb") as out:
            out.write(content)
    with open(os.path.join(folder, "settings"), "w", encoding="ascii") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
