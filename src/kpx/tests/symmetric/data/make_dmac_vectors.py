#!/usr/bin/python3
"""Writes dmac_kat.txt, the known-answer tags of the DMAC rows.

An independent computation over pycryptodome (Debian's python3-pycryptodome):
the subkeys come from the cipher in ECB mode, the CBC-MAC from its CBC mode
with a zero IV. The construction: with B the block size and L the cipher's
key length for a one-block key request (8 for DES and RC2, 16 for two-key
and 24 for three-key triple DES), block j of subkey i (i = 0, 1) is the
caller's key encrypting the counter block 0...0 || j || i; each subkey is
the first L bytes of its blocks. The message is padded with p bytes of value
p (1 <= p <= B, a whole block when it is aligned), CBC-MACed under subkey 0,
and the result encrypted once more under subkey 1.
Run from this folder: /usr/bin/python3 make_dmac_vectors.py
"""
try:
    from Cryptodome.Cipher import ARC2, DES, DES3
except ImportError:  # pycryptodome installed from PyPI
    from Crypto.Cipher import ARC2, DES, DES3

B = 8


def cipher(name, key, mode, iv=None):
    kwargs = {"iv": iv} if iv is not None else {}
    if name == "MAC-DES":
        return DES.new(key, mode, **kwargs)
    if name == "MAC-RC2":
        return ARC2.new(key, mode, effective_keylen=1024, **kwargs)
    return DES3.new(key, mode, **kwargs)


def subkey_length(name):
    return {"MAC-DES": 8, "MAC-DES2": 16, "MAC-DES3": 24, "MAC-RC2": 8}[name]


def dmac(name, key, message):
    ecb = cipher(name, key, DES.MODE_ECB)
    length = subkey_length(name)
    blocks = (length + B - 1) // B
    subkeys = []
    for i in (0, 1):
        raw = b"".join(ecb.encrypt(bytes(B - 2) + bytes([j, i])) for j in range(blocks))
        subkeys.append(raw[:length])
    pad = B - len(message) % B
    padded = message + bytes([pad]) * pad
    mac = cipher(name, subkeys[0], DES.MODE_CBC, bytes(B)).encrypt(padded)[-B:]
    return cipher(name, subkeys[1], DES.MODE_ECB).encrypt(mac)


KEYS = {
    "MAC-DES": ["0123456789abcdef", "fedcba9876543210"],
    "MAC-DES2": ["0123456789abcdef23456789abcdef01", "00112233445566778899aabbccddeeff"],
    "MAC-DES3": ["0123456789abcdef23456789abcdef01456789abcdef0123",
                 "000102030405060708090a0b0c0d0e0f1011121314151617"],
    "MAC-RC2": ["88bca90e90875a7f0f79c384627bafb2"],
}
MESSAGES = ["", "00", "4e6f77206973", "4e6f772069732074", "4e6f77206973207468",
            b"Now is the time for all ".hex(), bytes(range(61)).hex()]

rows = []
for name, keys in KEYS.items():
    for key in keys:
        for message in MESSAGES:
            tag = dmac(name, bytes.fromhex(key), bytes.fromhex(message))
            rows.append("%s %s %s %s" % (name, key, message or "-", tag.hex()))
with open("dmac_kat.txt", "w") as f:
    f.write("# name key message mac (hex; '-' = empty). make_dmac_vectors.py, pycryptodome\n")
    f.write("\n".join(rows) + "\n")
