#!/usr/bin/env python3
"""Writes the seed corpus of tarvopkcs11_token_mech_fuzz (layout: see
TokenMechFuzz.cpp); the RSA seeds carry the OpenSSL-made fixture keys of
../data/mechanism/vectors.txt."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "token_mech_corpus")
VECTORS = os.path.join(HERE, "..", "data", "mechanism", "vectors.txt")

CKA_CLASS, CKA_KEY_TYPE, CKA_VALUE_LEN, CKA_LABEL = 0, 1, 2, 3  # indexes in the fuzzer's list


def chunk(data):
    return struct.pack(">H", len(data)) + data


def ulong(value):
    return struct.pack(">Q", value)


def entry_ulong(index, value):
    return bytes([0x80 | index]) + ulong(value)


def entry_bytes(index, data):
    return bytes([index]) + chunk(data)


def write(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


def keys():
    found = {}
    with open(VECTORS) as f:
        for line in f:
            fields = line.split()
            if fields and fields[0] == "key":
                found[fields[1]] = (bytes.fromhex(fields[2]), bytes.fromhex(fields[3]))
    return found


os.makedirs(OUT, exist_ok=True)
# Secret-key generation: one seed per table row (ascending type order:
# RC2, RC4, DES, DES3, RC5, AES) with a value length, and one without.
for index, length in enumerate([16, 16, 8, 24, 16, 32]):
    template = bytes([2]) + entry_ulong(CKA_VALUE_LEN, length) + entry_bytes(CKA_LABEL, b"k")
    write("keygen-%d" % index, bytes([0, index, 0]) + chunk(b"") + template)
write("keygen-class", bytes([0, 5, 0]) + chunk(b"") + bytes([2]) + entry_ulong(CKA_CLASS, 4)
      + entry_ulong(CKA_KEY_TYPE, 0x1F))
write("keygen-short-length", bytes([0, 0, 0]) + chunk(b"") + bytes([1]) + entry_bytes(CKA_VALUE_LEN, b"\x10"))

# RSA encryption with the fixture keys: the longest part, one byte more,
# and a short output room.
for name, (modulus, exponent) in keys().items():
    k = len(modulus)
    parts = chunk(bytes(k - 11)) + struct.pack(">H", k) + chunk(bytes(k - 10)) + struct.pack(">H", k) \
        + chunk(b"abc") + struct.pack(">H", k - 1)
    write("rsa-" + name, bytes([1, 0]) + chunk(modulus) + chunk(exponent) + parts)

# Sequences on two records: digests, AES encryption and a replacement.
SHA256, AES_ECB, AES_KEY_GEN = 0x250, 0x1081, 0x1080


def step(record, op, type_pick, parameter=b""):
    return bytes([record, op]) + chunk(parameter) + bytes([0xFF]) + ulong(type_pick)


seq = chunk(bytes(range(16)))
seq += step(0, 0, SHA256) + step(1, 0, SHA256)
seq += step(0, 1, AES_ECB) + step(1, 1, AES_ECB)
seq += bytes([0, 14]) + chunk(b"") + bytes([0xFF]) + ulong(0) + chunk(bytes(32)) + bytes([64])
seq += step(0, 1, AES_ECB) + step(1, 10, 0) + step(0, 9, 0) + step(1, 7, AES_KEY_GEN)
write("sequence", bytes([2]) + seq)

write("info", bytes([3]) + bytes([0, 0, 0, 0, 0, 0, 0, 0, 0]) + bytes([0xFF]) + ulong(0x1080) + ulong(0x8000)
      + bytes([0xFF]) + ulong(0x136) + ulong(0))
