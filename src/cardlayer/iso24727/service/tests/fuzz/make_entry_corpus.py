#!/usr/bin/env python3
"""Writes the seeds of isoservice_entry_fuzz: byte 0 the piece size, byte 1
the script length L, L script bytes (the fake's answers and failures), then
the plaintext request stream."""
import os

H = b"22 serialization::archive 9"
here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "entry-corpus")


def num(n):
    return H + b" %d\n" % n


def string(s):
    return H + b" %d " % len(s) + s + b"\n"


def client():
    return H + b" 0 0 1 2\n"


def buf(b64, n):
    return H + b" 0 0 %d\n" % n + (b"\n" + b64 if n else b"") + b"\n"


STRINGS = H + b" 0 0 2 0 1 A 0 \n"
BUFFERS = H + b" 0 0 2 0 0 0 3\n\nAQID\n0\n\n"

# The in-values after ClientData of each id (handle 5 first).
requests = {
    "loadapplet": (9, num(5) + string(b"a.cap") + string(b"") + string(b"A000") + string(b"") + STRINGS),
    "deleteapplet": (10, num(5) + string(b"n") + string(b"") + string(b"A0")),
    "deletemf": (11, num(5)),
    "executeaction": (24, num(5) + num(7) + string(b"act") + buf(b"AQID", 3)),
    "datasetlist": (25, num(5)),
    "datasetselect": (27, num(5) + string(b"ds")),
    "dsilist": (29, num(5)),
    "dsicreate": (30, num(5) + string(b"4142") + buf(b"AQID", 3)),
    "dsidelete": (31, num(5) + string(b"4142")),
    "dsiwrite": (32, num(5) + string(b"4142") + buf(b"AQID", 3)),
    "dsiread": (33, num(5) + string(b"4142")),
    "encipher": (34, num(5) + num(-1) + string(b"K") + buf(b"AQID", 3)),
    "decipher": (35, num(5) + num(0) + string(b"K") + buf(b"AQID", 3)),
    "getrandom": (36, num(5) + num(65535)),
    "sign": (38, num(5) + num(2) + string(b"K") + string(b"1.2") + buf(b"AQID", 3)),
    "verifysignature": (39, num(5) + num(2) + string(b"K") + string(b"1.2") + buf(b"AQID", 3) + buf(b"", 0)),
    "didlist": (41, num(5) + string(b"")),
    "didcreate": (42, num(5) + string(b"n") + string(b"p") + string(b"q") + BUFFERS + buf(b"/w==", 1) + buf(b"", 0)),
    "didget": (43, num(5) + num(1) + string(b"PIN")),
    "didupdate": (44, num(5) + string(b"PIN") + BUFFERS + buf(b"", 0)),
    "diddelete": (45, num(5) + string(b"PIN")),
    "didauthenticate": (46, num(5) + num(1) + string(b"PIN") + buf(b"MTIzNA==", 4)),
    "diddeauthenticate": (47, num(5) + num(1) + string(b"PIN")),
    "acllist": (48, num(5) + num(2) + string(b"PIN")),
}
scripts = [b"", b"\x00\x00\x05\x01\x02\x03", b"\x03\x0c", b"\x04", b"\x05", b"\x00\x0f", b"\x03\x19\x00\x01"]
os.makedirs(here, exist_ok=True)
for k, (name, (call, values)) in enumerate(requests.items()):
    script = scripts[k % len(scripts)]
    with open(os.path.join(here, name), "wb") as f:
        f.write(bytes([k % 64 + 1, len(script)]) + script + num(call) + client() + values)
# Several calls on one connection, and a stream that ends mid-request.
with open(os.path.join(here, "three-calls"), "wb") as f:
    f.write(b"\x07\x03\x00\x03\x0a" + num(33) + client() + num(5) + string(b"41") + num(29) + client() + num(5)
            + num(43) + client() + num(5) + num(0) + string(b"K"))
with open(os.path.join(here, "cut-short"), "wb") as f:
    f.write(b"\x02\x00" + num(38) + client() + num(5) + num(2))
