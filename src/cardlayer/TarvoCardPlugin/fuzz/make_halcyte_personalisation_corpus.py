#!/usr/bin/env python3
"""Writes the seed corpus of the Halcyte personalisation fuzz target
(HalcytePersonalisationFuzzer.cpp): generation, minimum, maximum, retry
counter, then SO PIN, label, serial text and settings text (each with a
length byte), then status words."""
import os

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "halcyte-personalisation-corpus")


def chunk(b):
    return bytes([len(b)]) + b


def seed(gen, minimum=4, maximum=8, retries=3, so=b"12345", label=b"token", serial=b"0123456789ABCDEF",
         setting=b"343937", statuses=b""):
    return bytes([gen, minimum, maximum, retries]) + chunk(so) + chunk(label) + chunk(serial) + chunk(setting) + \
        statuses


OK = bytes.fromhex("9000")
SEEDS = {
    "v32_success": seed(0),
    "v30_success": seed(1),
    "v30_short_serial": seed(1, serial=b"0123456789ABCD"),
    "v30_long_serial": seed(1, serial=b"00112233445566778899AABBCCDD"),
    "v32_short_serial": seed(0, serial=b"0123"),
    "v32_bad_minimum": seed(0, minimum=3),
    "v32_bad_retries": seed(0, retries=0),
    "v30_long_label": seed(1, label=b"L" * 220),
    "v32_stop_at_step_5": seed(0, statuses=OK * 6 + bytes.fromhex("6A84")),
    "v30_warning_stops": seed(1, statuses=OK * 2 + bytes.fromhex("6283")),
    "v32_emptying_refused": seed(0, statuses=bytes.fromhex("6A826A826A82") + OK),
    "bad_setting": seed(0, setting=b"ZZ"),
}

os.makedirs(HERE, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)
