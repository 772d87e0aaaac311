#!/usr/bin/env python3
"""Writes the seeds of hubclient_names_fuzz: byte 0 the path (0 a text to
decode, 1 a DIDGet reply, 2 a DSIList reply, 3 a DIDList reply), then the
text or the plaintext reply (flag, code, out-values)."""
import os

H = b"22 serialization::archive 9"
here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "names_corpus")


def num(n):
    return H + b" %d\n" % n


def string(s):
    return H + b" %d " % len(s) + s + b"\n"


def buf(b64, n):
    return H + b" 0 0 %d\n" % n + (b"\n" + b64 if n else b"") + b"\n"


def names(*items):
    return H + b" 0 0 %d 0" % len(items) + b"".join(b" %d " % len(i) + i for i in items) + b"\n"


def reply(flag, code, *outs):
    return num(flag) + num(code) + b"".join(outs)


seeds = {
    "text": (0, b"001FAB"),
    "text-odd": (0, b"ABC"),
    "text-lower": (0, b"zz\x00AB"),
    "didget": (1, reply(0, 0, string(b"p"), string(b"q"), H + b" 0 0 2 0 0 0 3\n\nAQID\n2\n\nAAE=\n", buf(b"AQID", 3))),
    "didget-empty": (1, reply(0, 0, string(b""), string(b""), H + b" 0 0 0 0\n", buf(b"", 0))),
    "didget-failed": (1, reply(0, 10, string(b"p"), string(b""), H + b" 0 0 0 0\n", buf(b"", 0))),
    "dsilist": (2, reply(0, 0, names(b"001FAB", b"41"))),
    "didlist-odd": (3, reply(0, 0, names(b"ABC", b""))),
    "dsilist-cut": (2, reply(0, 0) + H + b" 0 0 3 0 1 A"),
}
os.makedirs(here, exist_ok=True)
for name, (mode, data) in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(bytes([mode]) + data)
