#!/usr/bin/env python3
"""Writes hkdf-sha256.txt: the HKDF-SHA256 test cases of RFC 5869 (A.1 to
A.3), with the output computed by Python's cryptography package.
Lines: ikm salt info length okm, in hex ('-' for empty)."""
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

cases = [
    (bytes([0x0b] * 22), bytes(range(0x00, 0x0d)), bytes(range(0xf0, 0xfa)), 42),
    (bytes(range(0x00, 0x50)), bytes(range(0x60, 0xb0)), bytes(range(0xb0, 0x100)), 82),
    (bytes([0x0b] * 22), b"", b"", 42),
]
with open("hkdf-sha256.txt", "w") as out:
    for ikm, salt, info, length in cases:
        okm = HKDF(algorithm=hashes.SHA256(), length=length, salt=salt or None, info=info).derive(ikm)
        out.write(" ".join(x.hex() or "-" for x in (ikm, salt, info)) + " %d %s\n" % (length, okm.hex()))
