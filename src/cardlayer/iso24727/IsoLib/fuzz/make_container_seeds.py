"""Writes the seeds of isolib_container_fuzz: one mode byte (0 a packed
container list read from the card, 1 an attribute record written to a
certificate, 2 one written to a data object), then the bytes made with
pyasn1."""
import os
import sys

from pyasn1.codec.ber import encoder

sys.path.insert(0, sys.argv[1])
import records  # noqa: E402


def container_list(entries):
    value = records.ContainerList.clone()
    for i, (name, content) in enumerate(entries):
        entry = value.getComponentType().clone()
        entry["name"] = name
        entry["content"] = content
        value[i] = entry
    return encoder.encode(value)


def attributes(**fields):
    value = records.PKCS11Attributes.clone()
    for name, field in fields.items():
        value[name] = value.componentType[name].asn1Object.clone(field)
    return encoder.encode(value)


SEEDS = {
    "list-empty": (0, container_list([])),
    "list-two": (0, container_list([(b"b", b"key-b"), (b"a", b"key-a")])),
    "list-duplicate": (0, container_list([(b"a", b"1"), (b"a", b"2")])),
    "list-long-name": (0, container_list([(b"n" * 256, b"x")])),
    "cert-full": (1, attributes(private=True, modifiable=False, label=b"cert", id=b"\x01", certificateType=0,
                                subject=b"s", issuer=b"i", serialNumber=b"\x05")),
    "cert-type-1": (1, attributes(certificateType=1, label=b"x")),
    "cert-start-date": (1, attributes(startDate="20200101000000Z")),
    "cert-empty-id": (1, attributes(id=b"\x00")),
    "data-label": (2, attributes(label=b"data", private=False)),
    "data-empty": (2, attributes()),
    "data-application": (2, attributes(label=b"p15 data", application=b"p15 app", objectId="1.2.3.4.5")),
}
# The identifier's last octet keeps its continuation bit: no identifier.
SEEDS["data-broken-oid"] = (2, SEEDS["data-application"][1].replace(b"\x06\x04\x2a\x03\x04\x05",
                                                                       b"\x06\x04\x2a\x03\x04\x85"))
assert SEEDS["data-broken-oid"] != SEEDS["data-application"]

out = sys.argv[2]
os.makedirs(out, exist_ok=True)
for name, (mode, body) in SEEDS.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([mode]) + body)
