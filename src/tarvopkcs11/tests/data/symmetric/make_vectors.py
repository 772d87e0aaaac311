#!/usr/bin/env python3
"""Writes vectors.txt: known answers of the host symmetric mechanisms.

OpenSSL's command line makes every row of a cipher it has; RC2 with fewer
effective bits than key bits and RC5-32/16 are copied from their published
vectors (RFC 2268 section 5, RFC 2040 section 9 with 16 rounds).

Row: mechanism key parameter plaintext ciphertext (hex; "-" for none).
Parameter: "-", "iv:HEX", "rc2ecb:BITS", "rc2cbc:BITS:IVHEX".
"""
import subprocess

LEGACY = ["-provider", "legacy", "-provider", "default"]


def pattern(length, seed):
    return bytes((i * 29 + seed) & 0xFF for i in range(length))


def openssl(cipher, key, iv, data, pad, legacy):
    cmd = ["openssl", "enc", "-e", "-" + cipher, "-K", key.hex()]
    if iv is not None:
        cmd += ["-iv", iv.hex()]
    if not pad:
        cmd.append("-nopad")
    if legacy:
        cmd += LEGACY
    return subprocess.run(cmd, input=data, capture_output=True, check=True).stdout


rows = []


def add(mechanism, cipher, key, iv, data, pad=False, legacy=False, parameter=None):
    out = openssl(cipher, key, iv, data, pad, legacy)
    if parameter is None:
        parameter = "iv:" + iv.hex() if iv is not None else "-"
    rows.append((mechanism, key.hex(), parameter, data.hex() or "-", out.hex() or "-"))


k8, k16, k24, k32 = pattern(8, 1), pattern(16, 2), pattern(24, 3), pattern(32, 4)
iv8, iv16 = pattern(8, 5), pattern(16, 6)
d64, d61, d37 = pattern(64, 7), pattern(61, 8), pattern(37, 9)

add("DES_ECB", "des-ecb", k8, None, d64, legacy=True)
add("DES_CBC", "des-cbc", k8, iv8, d64, legacy=True)
add("DES3_ECB", "des-ede3", k24, None, d64)
add("DES3_CBC", "des-ede3-cbc", k24, iv8, d64)
add("DES_CBC_PAD", "des-cbc", k8, iv8, d61, pad=True, legacy=True)
add("DES_CBC_PAD", "des-cbc", k8, iv8, d64, pad=True, legacy=True)
add("AES_ECB", "aes-128-ecb", k16, None, d64)
add("AES_ECB", "aes-192-ecb", k24, None, d64)
add("AES_ECB", "aes-256-ecb", k32, None, d64)
add("AES_CBC", "aes-128-cbc", k16, iv16, d64)
add("AES_CBC", "aes-256-cbc", k32, iv16, d64)
add("AES_CBC_PAD", "aes-128-cbc", k16, iv16, d61, pad=True)
add("AES_CBC_PAD", "aes-256-cbc", k32, iv16, d64, pad=True)
add("AES_CBC_PAD", "aes-192-cbc", k24, iv16, b"", pad=True)
# OpenSSL's RC2 uses as many effective bits as key bits.
add("RC2_ECB", "rc2-ecb", k16, None, d64, legacy=True, parameter="rc2ecb:128")
add("RC2_ECB", "rc2-ecb", k16, None, d64, legacy=True, parameter="-")
add("RC2_CBC", "rc2-cbc", k16, iv8, d64, legacy=True, parameter="rc2cbc:128:" + iv8.hex())
add("RC2_CBC", "rc2-64-cbc", k8, iv8, d64, legacy=True, parameter="rc2cbc:64:" + iv8.hex())
add("RC2_CBC", "rc2-40-cbc", pattern(5, 10), iv8, d64, legacy=True, parameter="rc2cbc:40:" + iv8.hex())
add("RC4", "rc4", k16, None, d37, legacy=True)
add("RC4", "rc4-40", pattern(5, 11), None, d64, legacy=True)

published = [
    # RFC 2268 section 5: effective bits below, at and above the key bits.
    ("RC2_ECB", "0000000000000000", "rc2ecb:63", "0000000000000000", "ebb773f993278eff"),
    ("RC2_ECB", "ffffffffffffffff", "rc2ecb:64", "ffffffffffffffff", "278b27e42e2f0d49"),
    ("RC2_ECB", "88bca90e90875a7f0f79c384627bafb2", "rc2ecb:64", "0000000000000000", "1a807d272bbe5db1"),
    ("RC2_ECB", "88bca90e90875a7f0f79c384627bafb2", "rc2ecb:128", "0000000000000000", "2269552ab0f85ca6"),
    ("RC2_ECB", "88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e", "rc2ecb:129",
     "0000000000000000", "5b78d3a43dfff1f1"),
    # The first RFC 2268 row through CBC with a zero IV is the same block.
    ("RC2_CBC", "0000000000000000", "rc2cbc:63:0000000000000000", "0000000000000000", "ebb773f993278eff"),
    # RFC 2040 section 9, the rows with R = 16 (RC5-32/16, one block).
    ("RC5_CBC", "00", "iv:0102030405060708", "1020304050607080", "545f7f32a5fc3836"),
    ("RC5_CBC", "01020304", "iv:0000000000000000", "ffffffffffffffff", "cf270ef9717ff7c4"),
    ("RC5_CBC", "0102030405060708", "iv:0102030405060708", "1020304050607080", "5ba0ca6bbe7f5fad"),
    ("RC5_CBC", "01020304050607081020304050607080", "iv:0102030405060708", "1020304050607080",
     "dad6bda9dfe8f7e8"),
    # With a zero IV one CBC block is the ECB block.
    ("RC5_ECB", "01020304", "-", "ffffffffffffffff", "cf270ef9717ff7c4"),
]

with open("vectors.txt", "w") as f:
    f.write("# Made by make_vectors.py; mechanism key parameter plaintext ciphertext\n")
    for row in rows + published:
        f.write(" ".join(row) + "\n")
