#!/usr/bin/env python3
"""Writes the seeds of isoproxy_request_fuzz: byte 0 the mode (0 = request
stream, 1 = one value), byte 1 the piece size or value type, then text."""
import os

H = b"22 serialization::archive 9"
here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def num(n):
    return H + b" %d\n" % n


def string(s):
    return H + b" %d " % len(s) + s + b"\n"


def client(pid, tid):
    return H + b" 0 0 %d %d\n" % (pid, tid)


def buf(b64, n):
    return H + b" 0 0 %d\n" % n + (b"\n" + b64 if n else b"") + b"\n"


seeds = {
    "connect": b"\x00\x07" + num(12) + client(7, 9) + string(b"P") + num(1),
    "connect-bool2": b"\x00\x01" + num(12) + client(7, 9) + string(b"P") + num(2),
    "dsiwrite": b"\x00\x03" + num(32) + client(1, 2) + num(5) + string(b"a b") + buf(b"AQID", 3),
    "hash-not-served": b"\x00\x40" + num(37) + client(1, 2) + num(5) + num(-1) + string(b"") + buf(b"", 0),
    "didcreate": b"\x00\x05" + num(42) + client(1, 2) + num(5) + string(b"n") + string(b"p") + string(b"q")
    + H + b" 0 0 2 0 0 0 3\n\nAQID\n2\n\nAAE=\n" + buf(b"/w==", 1) + buf(b"", 0),
    "two-requests": b"\x00\x02" + num(1) + client(1, 2) + num(2) + client(1, 2),
    "id53": b"\x00\x09" + num(53) + client(1, 2),
    "path": b"\x00\x0b" + num(3) + client(1, 2) + H + b" 0 0 2 0 1 A 2 BC\n",
    "value-buffer": b"\x01\x08" + buf(b"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1\nNjc4OTo7PD0+P0BBQkNERUZH", 72),
    "value-names": b"\x01\x0b" + H + b" 0 0 3 0 1 -6 2147483647\n",
    "value-client": b"\x01\x07" + client(4294967295, 0),
}
os.makedirs(here, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
