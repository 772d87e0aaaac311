#!/usr/bin/env python3
"""Writes the seed corpus of tarvopkcs11_symcrypt_fuzz (layout in SymCryptFuzz.cpp)."""
import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "symcrypt_corpus")
ROWS = ["DES_ECB", "DES_CBC", "DES3_ECB", "DES3_CBC", "DES_CBC_PAD", "AES_ECB", "AES_CBC", "AES_CBC_PAD",
        "RC2_ECB", "RC2_CBC", "RC4", "RC5_ECB", "RC5_CBC"]


def blob(data):
    return struct.pack(">H", len(data)) + data


def update(data, short=False):
    return bytes([1 | (2 if short else 0)]) + blob(data)


def final(short=False):
    return bytes([2 if short else 0])


def cipher(row, decrypt, parameter, key, steps, flags=0):
    return (bytes([0, ROWS.index(row), flags | (1 if decrypt else 0)]) + blob(parameter) + blob(key)
            + b"".join(steps))


seeds = {
    "aes-cbc-pad-encrypt": cipher("AES_CBC_PAD", False, bytes(16), bytes(range(16)),
                                  [update(b"x" * 5), update(b"y" * 21), final()]),
    "aes-cbc-pad-decrypt": cipher("AES_CBC_PAD", True, bytes(16), bytes(range(16)),
                                  [update(bytes(32)), final()]),
    "des-cbc-short-room": cipher("DES_CBC", False, bytes(8), bytes(8), [update(bytes(16), short=True)]),
    "des3-ecb-odd-length": cipher("DES3_ECB", True, b"", bytes(range(24)), [update(bytes(12)), final()]),
    "rc2-cbc-params": cipher("RC2_CBC", False, struct.pack("<Q", 64) + bytes(8), bytes(8),
                             [update(bytes(8)), final()]),
    "rc2-ecb-bits": cipher("RC2_ECB", True, struct.pack("<Q", 40), bytes(5), [update(bytes(16)), final()]),
    "rc4-any-length": cipher("RC4", False, b"", b"k" * 16, [update(b"abc"), update(b"de"), final(), final()]),
    "rc5-cbc-iv": cipher("RC5_CBC", True, bytes(8), b"\x01\x02\x03\x04", [update(bytes(8)), final()]),
    "private-key": cipher("AES_ECB", False, b"", bytes(16), [update(bytes(16))], flags=0x10),
    "wrong-type": cipher("AES_ECB", False, b"", bytes(16), [final()], flags=0x02) + b"\x10",
    "fresh-copy": cipher("RC5_ECB", False, b"", bytes(16), [bytes([0x81]) + blob(bytes(8)), final()]),
    # Search: template of CLASS (index 0) and LABEL (index 1), then pages.
    "search-paging": bytes([1, 0x00, 2]) + blob(struct.pack("<Q", 0)) + blob(b"a") + bytes([0, 1])
    + bytes([0x01, 1, 0x01, 1, 0x01, 1, 0x02]),
    "search-own": bytes([1, 0x10, 0, 0x11, 2, 0x51, 5, 0x12, 0x11, 1]),
    "search-by-name": bytes([1, 0x43]) + blob(b"k\x00a") + bytes([0, 0x00, 0, 0x01, 5]),
    "search-refused": bytes([1, 0x00, 1]) + blob(b"") + bytes([0x81, 0x01, 1]),
}

os.makedirs(OUT, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
