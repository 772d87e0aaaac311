#!/usr/bin/env python3
"""Writes the seed corpus of tarvopkcs11_key_storage_fuzz (layout: see
KeyStorageFuzz.cpp): crypto markers (PDU 24, explicit tags) around the
OpenSSL-made key of ../data/keystorage/rsa1024.components, and templates."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "key_storage_corpus")


def tlv(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        digits = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(digits)]) + digits
    return bytes([tag]) + length + content


def seq(*parts):
    return tlv(0x30, b"".join(parts))


def ctx(n, content):
    return tlv(0xA0 | n, content)


def octets(b):
    return tlv(0x04, b)


def bits(b, unused):
    return tlv(0x03, bytes([unused]) + b)


key = {}
with open(os.path.join(HERE, "..", "data", "keystorage", "rsa1024.components")) as f:
    for line in f:
        name, value = line.strip().split("=")
        key[name] = bytes.fromhex(value)

rsa = tlv(0x06, bytes.fromhex("2A864886F70D010101"))
attributes = seq(ctx(0, bits(b"\x20\x00", 6)), ctx(1, octets(b"label")), ctx(2, bits(b"\x81\x80", 7)),
                 ctx(4, tlv(0x18, b"20240131000000Z")), ctx(6, tlv(0x1A, b"CN=x")))
public = ctx(0, seq(ctx(0, seq(octets(key["modulus"]), octets(key["publicExponent"]))), ctx(1, attributes)))
private = ctx(1, seq(ctx(0, seq(tlv(0x02, b"\x00"), *[octets(key[n]) for n in (
    "modulus", "publicExponent", "privateExponent", "prime1", "prime2", "exponent1", "exponent2", "coefficient")])),
    ctx(1, attributes)))


def marker(pair, container=None, name=b"k"):
    content = ctx(0, ctx(0, seq(*pair)))
    if container is not None:
        content += tlv(0x1A, container)
    return seq(octets(name), ctx(0, seq(rsa)), ctx(1, ctx(0, seq(content))))


os.makedirs(OUT, exist_ok=True)
seeds = {
    "pair": b"\x00" + marker([public, private], b"box"),
    "private_only_container_set": b"\x02" + marker([private]),
    "public_only_id_table": b"\x04" + marker([public]),
    "other_protocol": b"\x01" + marker([public]),
    "template_new_public": b"\x80" + bytes([5, len(key["modulus"])]) + key["modulus"] + bytes([6, 3]) + b"\x01\x00\x01",
    "template_change_private": b"\x83" + bytes([0, 3]) + b"new" + bytes([1, 0]) + bytes([3, 6]) + b"202401",
}
for name, data in seeds.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
