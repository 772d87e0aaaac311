#!/usr/bin/env python3
"""Recomputes the keys of one captured pipe connection with Python's
cryptography package and the openssl command line, and checks that the
enciphered bytes decipher to the plaintexts sent.

Usage: crosscheck.py DIR. DIR holds x0.hex and x1.hex (the fixed private
values of both roles), c2s.bin and s2c.bin (the bytes captured on the
socket in each direction) and c2s.plain and s2c.plain (what was sent).
Prints OK, or what differs (exit status 1)."""
import os
import subprocess
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import load_pem_parameters

LABELS = {"c2s": b"Tarvo pipe key client to server", "s2c": b"Tarvo pipe key server to client"}


def tlv(data, pos=0):
    """(tag, contents, end) of the DER element at pos."""
    tag = data[pos]
    first = data[pos + 1]
    pos += 2
    if first < 0x80:
        length = first
    else:
        n = first & 0x7F
        length = int.from_bytes(data[pos:pos + n], "big")
        pos += n
    return tag, data[pos:pos + length], pos + length


def children(contents):
    out, pos = [], 0
    while pos < len(contents):
        tag, inner, pos = tlv(contents, pos)
        out.append((tag, inner))
    return out


def key_message(stream):
    """Splits the key message off the captured stream; returns (message, y, p, g, q, rest)."""
    tag, contents, end = tlv(stream)
    assert tag == 0x30, "key message is not a SEQUENCE"
    message = stream[:end]
    (alg_tag, alg), (y_tag, y) = children(contents)
    (oid_tag, oid), (dom_tag, dom) = children(alg)
    assert oid == bytes.fromhex("2a8648ce3e0201"), "not dhpublicnumber: " + oid.hex()
    p, g, q = (int.from_bytes(v, "big") for _, v in children(dom))
    return message, int.from_bytes(y, "big"), p, g, q, stream[end:]


def asn1parse(path, message):
    with open(path, "wb") as f:
        f.write(message)
    subprocess.run(["openssl", "asn1parse", "-inform", "DER", "-in", path], check=True, capture_output=True)


def main(d):
    read = lambda name: open(os.path.join(d, name), "rb").read()
    x = [int(read("x%d.hex" % i).decode().strip(), 16) for i in (0, 1)]
    pem = subprocess.run(["openssl", "genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt", "group:ffdhe2048"],
                         check=True, capture_output=True).stdout
    ffdhe = load_pem_parameters(pem).parameter_numbers()

    m0, y0, p, g, q, body_c2s = key_message(read("c2s.bin"))
    m1, y1, p1, g1, q1, body_s2c = key_message(read("s2c.bin"))
    problems = []
    for label, message in (("c2s", m0), ("s2c", m1)):
        asn1parse(os.path.join(d, label + ".der"), message)
    if (p, g, q) != (ffdhe.p, ffdhe.g, (ffdhe.p - 1) // 2) or (p1, g1, q1) != (p, g, q):
        problems.append("group is not ffdhe2048")
    if y0 != pow(g, x[0], p) or y1 != pow(g, x[1], p):
        problems.append("public values do not match the private ones")
    shared = pow(y1, x[0], p)
    if shared != pow(y0, x[1], p):
        problems.append("no common value")
    secret = shared.to_bytes(256, "big")
    for direction, body in (("c2s", body_c2s), ("s2c", body_s2c)):
        okm = HKDF(algorithm=hashes.SHA256(), length=48, salt=m0 + m1, info=LABELS[direction]).derive(secret)
        key, iv = okm[:32], okm[32:]
        plain = Cipher(algorithms.AES(key), modes.OFB(iv)).decryptor().update(body)
        if plain != read(direction + ".plain"):
            problems.append(direction + ": python deciphers to other bytes")
        path = os.path.join(d, direction + ".body")
        with open(path, "wb") as f:
            f.write(body)
        out = subprocess.run(["openssl", "enc", "-d", "-aes-256-ofb", "-K", key.hex(), "-iv", iv.hex(), "-in", path],
                             check=True, capture_output=True).stdout
        if out != read(direction + ".plain"):
            problems.append(direction + ": openssl deciphers to other bytes")
    print("\n".join(problems) if problems else "OK")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
