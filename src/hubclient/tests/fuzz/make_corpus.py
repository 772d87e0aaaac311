#!/usr/bin/env python3
"""Writes the seeds of hubclient_reply_fuzz: byte 0 the call (id - 1), then
the plaintext reply: flag, code and the out-values of that call."""
import os

H = b"22 serialization::archive 9"
here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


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
    "initialize": (1, reply(0, 0)),
    "path": (3, reply(0, 0, names(b"A", b"B C"))),
    "register": (4, reply(0, 0, num(4294967295))),
    "notify": (6, reply(0, 0, string(b"reader 0"), num(-1))),
    "connect-flag1": (12, reply(1, 20, num(5))),
    "services": (19, reply(0, 19, H + b" 0 0 2 0 1 -7\n")),
    "describe": (23, reply(0, 19, string(b""))),
    "execute": (24, reply(0, 0, buf(b"AQID", 3))),
    "dsiread-long": (33, reply(0, 0, buf(b"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1\nNjc4OTo7PD0+P0BBQkNERUZH", 72))),
    "didget": (43, reply(0, 0, string(b"p"), string(b"q"), H + b" 0 0 2 0 0 0 3\n\nAQID\n2\n\nAAE=\n", buf(b"", 0))),
    "capabilities": (51, reply(0, 0, buf(b"AAAAAAgAAAA=", 8))),
    "connectex-code": (52, reply(2, 1000, num(7))),
    "cut-short": (16, reply(0, 0) + H + b" 0 0 3 0 1 A"),
    "wrong-list": (16, reply(0, 0, buf(b"AQID", 3))),
}
os.makedirs(here, exist_ok=True)
for name, (call, data) in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(bytes([call - 1]) + data)
