#!/usr/bin/env python3
"""Writes the seed inputs of the recognition fuzz target (see
RecognitionFuzzer.cpp for the input layout) into recognition-corpus/."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
CPLC = bytes.fromhex("4790516747912081 3B001234A0B1C2D3 0102555566661981 777788889999AAAA AAAABBBBCCCCDDDD DDDD")
ATR = bytes.fromhex("3B02AABB")


def seed(name, atr, text, answers):
    data = bytes([len(atr)]) + atr + len(text).to_bytes(2, "big") + text.encode()
    for answer in answers:
        data += bytes([len(answer)]) + answer
    with open(os.path.join(HERE, "recognition-corpus", name), "wb") as out:
        out.write(data)


PROBES = "[Commands]\nP = 80 CA 9F 7F 00\nQ = 00 B0 00 00 00\n[P]\n47 90 B7 E1 = BrellinExpert40\n[Q]\nSW90 00 = Galactic\n"
seed("atr", ATR, "[ATR]\n3B 02 AA BB = GemXpressoPro64K\n", [b"\x90\x00", b"\x90\x00"])
seed("atr_empty_value", ATR, "[ATR]\n3B 02 AA BB =\n3b 2 aa bb = Galactic\n", [b"\x6a\x82", b"\x6a\x82"])
seed("probe_cplc", ATR, PROBES, [b"\x90\x00", b"\x9f\x7f\x2a" + CPLC[:2] + b"\xb7\xe1" + CPLC[4:] + b"\x90\x00"])
seed("probe_unknown", ATR, PROBES, [b"\x90\x00", b"\x9f\x7f\x2a" + CPLC + b"\x90\x00", b"\x6a\x82"])
seed("probe_chain", ATR, PROBES, [b"\x6d\x00", b"\x90\x00", b"\x01\x61\x02", b"\x02\x03\x90\x00"])
seed("cm_640b", ATR, PROBES, [b"\x64\x0b"])
seed("bad_hex", ATR, "[ATR]\n3B ZZ = Galactic\n[Commands]\nP = 00 B0 0G 00\n[P]\n01 = Galactic\n", [b"\x90\x00"])
seed("short_command", ATR, "[Commands]\nP = 00 B0\n[P]\n01 = Galactic\n", [b"\x90\x00"])
seed("bad_ini", ATR, "[ATR]\nno equals sign\n", [])
