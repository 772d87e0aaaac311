"""Writes the seeds of isolib_keypair_fuzz: one mode byte (0 the marker
constructor, 1 to 3 update on a DID over both keys, a public key only, a
private key only), then a crypto marker made with pyasn1."""
import os
import sys

from pyasn1.codec.ber import encoder
from pyasn1.type import univ

sys.path.insert(0, sys.argv[1])
import records  # noqa: E402


def component(record, path):
    node = record
    for name in path:
        node = node.setComponentByName(name).getComponentByName(name)
    return node


def marker(name=b"K1", kind="keyPair", pub=None, priv=None, bits=2048, attributes=None):
    m = records.CryptoMarker.clone()
    m["didName"] = name
    keys = component(m, ["keyInfo", "keyContent", "keys", "asymmetricKey"])
    if kind == "generateKey":
        g = keys.setComponentByName("generateKey").getComponentByName("generateKey")
        g["modulusBits"] = bits
        g["parameter"] = 65537
    elif kind in ("choice2", "choice3"):
        keys[kind] = ""
    else:
        pair = keys.setComponentByName("keyPair").getComponentByName("keyPair")
        if pub is not None:
            v = component(pair, ["publicKey", "publicKeyValue"])
            v["modulus"], v["publicExponent"] = pub
            if attributes is not None:
                a = component(pair, ["publicKey", "publicKeyAttributes"])
                for key, value in attributes.items():
                    a[key] = value
        if priv is not None:
            v = component(pair, ["privateKey", "privateKeyValue"])
            v["version"] = 0
            for field, value in zip(records._octets, priv):
                v[field] = value
    return encoder.encode(m)


def number(bits):
    if bits == 0:
        return b""
    value = (1 << (bits - 1)) | 1
    return value.to_bytes((bits + 7) // 8, "big")


small = [b"\xC5\x1F", b"\x01\x00\x01", b"\x2F", b"\x0B", b"\x0D", b"\x07", b"\x05", b"\x06"]
seeds = {
    "import-pair": (0, marker(pub=(small[0], small[1]), priv=small)),
    "import-public-attributes": (0, marker(pub=(small[0], small[1]), attributes={
        "usage": "'1010000001'B", "label": b"key", "accessFlags": "'100000011'B",
        "startDate": "20240229000000Z", "subject": "CN=x"})),
    "generate-2048": (0, marker(kind="generateKey")),
    "generate-0": (0, marker(kind="generateKey", bits=0)),
    "empty-values": (0, marker(pub=(b"", b""), priv=[b""] * 8)),
    "p-equals-q": (0, marker(priv=[b"", b"", b"", b"\x0D", b"\x0D", b"", b"", b""])),
    "one-bit": (0, marker(priv=[number(1)] * 8)),
    "big-8192": (0, marker(priv=[number(8192)] * 3 + [number(8192), number(8191)] + [number(8192)] * 3)),
    "update-remove-public": (1, marker(kind="choice2")),
    "update-remove-private": (3, marker(kind="choice3")),
    "update-rename": (1, marker(name=b"K2", pub=None)),
    "update-import-private": (2, marker(priv=small)),
    "update-import-public": (3, marker(pub=(small[0], small[1]))),
}
out = sys.argv[2]
for name, (mode, data) in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([mode]) + data)
