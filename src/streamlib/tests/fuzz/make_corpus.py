#!/usr/bin/env python3
"""Writes the seed corpus of the key-agreement fuzz target: key messages of
the fixed group (built here by hand in the system's key encoding: numbers
as OCTET STRINGs), in both roles and in pieces, and the hostile ones."""
import os
import subprocess

from cryptography.hazmat.primitives.serialization import load_pem_parameters


def der(tag, body):
    n = len(body)
    if n < 0x80:
        length = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + length + body


def octets(value, width=None):
    return der(0x04, value.to_bytes(width or max(1, (value.bit_length() + 7) // 8), "big"))


def message(y, p, g, q):
    oid = der(0x06, bytes.fromhex("2a8648ce3e0201"))
    domain = der(0x30, octets(p) + octets(g) + octets(q))
    return der(0x30, der(0x30, oid + domain) + octets(y, 256))


pem = subprocess.run(["openssl", "genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt", "group:ffdhe2048"],
                     check=True, capture_output=True).stdout
nums = load_pem_parameters(pem).parameter_numbers()
p, g = nums.p, nums.g
q = (p - 1) // 2
good = message(pow(2, 12345678901234567890, p), p, g, q)
seeds = {
    "role1-whole": b"\x01\x00" + good,
    "role0-whole": b"\x00\x00" + good,
    "role1-pieces": b"\x01\x03\x00\x06\x40" + good,
    "role1-cut": b"\x01\x00" + good[:100],
    "role1-indefinite": b"\x01\x00\x30\x80",
    "role1-five-octets": b"\x01\x00\x30\x85\x01\x02\x03\x04\x05",
    "role1-2gib": b"\x01\x00\x30\x84\x80\x00\x00\x00",
    "role1-value-one": b"\x01\x00" + message(1, p, g, q),
    "role1-value-p-minus-1": b"\x01\x00" + message(p - 1, p, g, q),
    "role1-other-group": b"\x01\x00" + message(5, 23, 5, 11),
    "role1-no-key": b"\x01\x00\x04\x03abc",
}
here = os.path.dirname(os.path.abspath(__file__))
for name, data in seeds.items():
    with open(os.path.join(here, "corpus", name), "wb") as f:
        f.write(data)
