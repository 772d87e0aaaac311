#!/usr/bin/env python3
"""Writes the seed corpus of the Halcyte unwrap and challenge fuzz target
(HalcyteSmUnwrapFuzzer.cpp) from the protected responses of
../tests/data/halcyte_sm_wrap_kat.txt: entry byte, then per response two
length bytes and the bytes; or entry byte, length asked and answers."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "halcyte-unwrap-corpus")


def responses():
    found = {}
    with open(os.path.join(HERE, "../tests/data/halcyte_sm_wrap_kat.txt")) as f:
        for line in f:
            fields = line.split()
            if fields and fields[0] == "unwrap":
                found[fields[1]] = bytes.fromhex(fields[3])
    return found


def framed(answer):
    n = len(answer)
    return bytes([min(n, 255), n - min(n, 255)]) + answer


def main():
    os.makedirs(OUT, exist_ok=True)
    r = responses()
    seeds = {
        "unwrap_status": b"\x00" + framed(r["status9000"]),
        "unwrap_data_then_bare": b"\x00" + framed(r["data3"]) + framed(bytes.fromhex("6A82")),
        "unwrap_long": b"\x00" + framed(r["data200"]),
        "unwrap_cipher": b"\x00" + framed(r["cipher87"]),
        "unwrap_refused": b"\x00" + framed(bytes.fromhex("9000")) + framed(bytes.fromhex("8103A1A2A39000")),
        "challenge_20": b"\x01\x14" + b"\x0A" + bytes(range(8)) + b"\x90\x00" + b"\x02\x90\x00" +
                        b"\x0A" + bytes(range(8, 16)) + b"\x90\x00",
        "challenge_error": b"\x01\x08\x02\x6A\x81",
    }
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
