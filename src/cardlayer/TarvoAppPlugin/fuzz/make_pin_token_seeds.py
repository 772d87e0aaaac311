#!/usr/bin/env python3
"""Seeds of the directory fuzz target for EF.AODF (first byte 1) and
EF.TokenInfo (first byte 5), then the chunk length, then the file: the
pyasn1 known answers of the PIN and token-information tests.

usage: make_pin_token_seeds.py CORPUS_DIR
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PYASN1 = os.path.join(HERE, "..", "tests", "pyasn1")


def lines(script):
    out = subprocess.run([sys.executable, os.path.join(PYASN1, script)], check=True, capture_output=True, text=True)
    return [bytes.fromhex(line) for line in out.stdout.split()]


user, so, plain, *refused = lines("make_pin_entries.py")
(maker, maker_changed, full, full_changed, referenced, five_flags, empty_serial, full_extended,
 *_) = lines("make_token_info.py")
seeds = {
    "aodf_two": (1, 255, so + user + bytes(60)),
    "aodf_chunks": (1, 16, user + so + plain + bytes(40)),
    "aodf_full": (1, 255, user + b"\0\0"),
    "aodf_refused_behind": (1, 255, plain + refused[1] + bytes(20)),
    "aodf_empty": (1, 255, b"\0\0" + user),
    "tokeninfo_maker": (5, 255, maker + bytes(60)),
    "tokeninfo_full_chunks": (5, 32, full + bytes(40)),
    "tokeninfo_tight": (5, 255, maker_changed + b"\0\0"),
    "tokeninfo_empty_serial": (5, 255, empty_serial + bytes(30)),
    "tokeninfo_cut": (5, 64, full[:-5]),
    "tokeninfo_empty": (5, 255, b"\0\0" + maker),
    "tokeninfo_extended": (5, 48, full_extended + bytes(30)),
}
for name, (kind, chunk, content) in seeds.items():
    with open(os.path.join(sys.argv[1], name), "wb") as f:
        f.write(bytes([kind, chunk]) + content)
