#!/usr/bin/env python3
"""Writes the seed corpus of tarvopkcs11_mechanism_fuzz from the OpenSSL-made
fixtures in ../data/mechanism/vectors.txt (layout: see MechanismFuzz.cpp)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "mechanism_corpus")
# Index of each type in the fuzzer's signature type list.
TYPES = ["CKM_RSA_PKCS", "CKM_MD2_RSA_PKCS", "CKM_MD5_RSA_PKCS", "CKM_SHA1_RSA_PKCS", "CKM_SHA224_RSA_PKCS",
         "CKM_SHA256_RSA_PKCS", "CKM_SHA384_RSA_PKCS", "CKM_SHA512_RSA_PKCS", "CKM_RIPEMD128_RSA_PKCS",
         "CKM_RIPEMD160_RSA_PKCS"]
MESSAGES = {"empty": b"", "abc": b"abc", "448": b"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"}


def chunk(data):
    return struct.pack(">H", len(data)) + data


def write(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


keys, sigs, raws, bads = {}, [], [], []
with open(os.path.join(HERE, "..", "data", "mechanism", "vectors.txt")) as f:
    for line in f:
        fields = line.split()
        if fields[0] == "key":
            keys[fields[1]] = (bytes.fromhex(fields[2]), bytes.fromhex(fields[3]))
        elif fields[0] == "sig":
            sigs.append(fields[1:])
        elif fields[0] == "raw":
            raws.append(fields[1:])
        elif fields[0] == "bad":
            bads.append(fields[1:])

os.makedirs(OUT, exist_ok=True)
write("parameter-8", bytes([0, 0]) + chunk(bytes(range(8))) + bytes([3]))
write("parameter-odd", bytes([0, 0x07]) + chunk(b"\x01") + bytes([200]))
for key, mech, mid, sig, info in sigs:
    if key == "rsa1024" and mid == "abc":
        write("digestinfo-" + mech, bytes([1, TYPES.index(mech)]) + bytes.fromhex(info))
for i, (key, data, sig, block) in enumerate(raws[:2]):
    write("block-%d" % i, bytes([2, 0]) + bytes.fromhex(block))
for key, mech, mid, sig, info in sigs:
    if key == "rsa1024" and mid == "abc" and mech in ("CKM_SHA256_RSA_PKCS", "CKM_MD2_RSA_PKCS"):
        modulus, exponent = keys[key]
        write("verify-" + mech, bytes([3, 3, TYPES.index(mech)]) + chunk(b"") + chunk(b"") + chunk(modulus) +
              chunk(exponent) + chunk(MESSAGES[mid]) + bytes.fromhex(sig))
for key, data, sig, block in raws[:1]:
    modulus, exponent = keys[key]
    write("verify-raw", bytes([3, 7, 0]) + chunk(b"") + chunk(b"") + chunk(modulus) + chunk(exponent) +
          chunk(b"") + bytes.fromhex(sig))
for key, name, sig in bads[:3]:
    modulus, exponent = keys[key]
    write("verify-bad-" + name, bytes([3, 7, 0]) + chunk(b"") + chunk(b"") + chunk(modulus) + chunk(exponent) +
          chunk(b"") + bytes.fromhex(sig))
write("verify-zero-modulus", bytes([3, 7, 0]) + chunk(b"") + chunk(b"") + chunk(b"\x00") + chunk(b"\x03") +
      chunk(b"") + b"\x01")
write("digest-sha256", bytes([4, 1, 4]) + chunk(b"") + bytes([3]) + chunk(b"abc") + bytes([1, 32, 0]))
write("digest-steps", bytes([4, 5, 0x14]) + chunk(b"\x09") + bytes([1, 3]) + chunk(b"x" * 100) + bytes([1, 4, 1, 64, 2, 1, 64, 0]))
