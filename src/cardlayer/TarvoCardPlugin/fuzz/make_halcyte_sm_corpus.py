#!/usr/bin/env python3
"""Writes the seed corpus of the Halcyte secure-messaging fuzz target
(HalcyteSmFuzzer.cpp) from the known answers of ../tests/data: form byte,
GET CHALLENGE answer and MUTUAL AUTHENTICATE answer with length bytes, then
a response MAC."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "halcyte-sm-corpus")


def vectors():
    cases, current = {}, None
    with open(os.path.join(HERE, "../tests/data/halcyte_sm_kat.txt")) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                key, _, value = line.partition("=")
                if key == "name":
                    current = cases.setdefault(value, {})
                else:
                    current[key] = bytes.fromhex(value)
    return cases


def chunk(b):
    return bytes([len(b)]) + b


def main():
    os.makedirs(OUT, exist_ok=True)
    ok = b"\x90\x00"
    seeds = {}
    for form, flag in (("pair", 0), ("master", 1)):
        v = vectors()[form]
        good = v["eicc"] + v["micc"]
        seeds["established_" + form] = bytes([flag]) + chunk(v["rndicc"] + ok) + chunk(good + ok) + v["commandmac"]
        seeds["short_mac_" + form] = bytes([flag]) + chunk(v["rndicc"] + ok) + chunk(good + b"\x12\x34" + ok) + b"\x00"
        seeds["wrong_rnd_" + form] = bytes([flag]) + chunk(v["rndicc"] + ok) + chunk(v["answerbadrnd"] + ok)
    seeds["refused_63c2"] = b"\x00" + chunk(bytes(8) + ok) + chunk(b"\x63\xC2")
    seeds["short_answer"] = b"\x00" + chunk(bytes(8) + ok) + chunk(bytes(40) + ok)
    seeds["short_challenge"] = b"\x01" + chunk(bytes(3) + ok) + chunk(ok)
    seeds["long_challenge"] = b"\x00" + chunk(bytes(16) + ok) + chunk(bytes(80) + ok)
    seeds["huge_challenge"] = b"\x00" + chunk(bytes(200) + ok) + chunk(ok)
    seeds["no_status"] = b"\x00" + chunk(b"") + chunk(b"")
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
