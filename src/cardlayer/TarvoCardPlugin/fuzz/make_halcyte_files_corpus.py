#!/usr/bin/env python3
"""Writes the seed corpus of the Halcyte file fuzz target
(HalcyteFilesFuzzer.cpp): operation byte (bit 7: global reference), PIN
number, then answers, each with a length byte."""
import os

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "halcyte-files-corpus")
OK = bytes.fromhex("9000")
SO = bytes.fromhex("93020401" "89022160" "A1038B0109")
USER = bytes.fromhex("93020502" "89022160" "A1038B0109")


def chunk(b):
    return bytes([len(b)]) + b


PUBLIC = bytes.fromhex("81820008") + bytes(range(1, 9)) + bytes.fromhex("8282000400010001")

SEEDS = {
    "pin_info_user": bytes([0, 0x85]) + chunk(OK) + chunk(SO + OK) + chunk(USER + OK) + chunk(OK) +
    chunk(bytes.fromhex("0303") + OK),
    "pin_info_not_found": bytes([0, 0x86]) + chunk(OK) + chunk(SO + OK) + chunk(USER + OK) +
    chunk(bytes.fromhex("6A83")),
    "pin_info_search_to_the_end": bytes([3, 0x07]) + chunk(OK),
    "pin_info_global": bytes([0x80, 0x85]),
    "unblock_user": bytes([1, 0x85]) + chunk(OK) + chunk(SO + OK) + chunk(USER + OK) + chunk(OK) + chunk(OK) +
    chunk(OK) + chunk(bytes.fromhex("0300") + OK) + chunk(OK),
    "unblock_wrong_format": bytes([1, 0x05]) + chunk(OK) + chunk(bytes.fromhex("9302050289022161") + OK),
    "unblock_short_record": bytes([1, 0x05]) + chunk(OK) + chunk(bytes.fromhex("93020502") + OK),
    "unblock_short_counter": bytes([1, 0x04]) + chunk(OK) + chunk(SO + OK) + chunk(OK) + chunk(OK) + chunk(OK) +
    chunk(OK) + chunk(OK),
    "public_key": bytes([2, 0]) + chunk(OK) + chunk(PUBLIC + bytes.fromhex("6282")),
    "public_key_no_exponent": bytes([2, 0]) + chunk(OK) + chunk(bytes.fromhex("818200021234") + OK) +
    chunk(bytes.fromhex("6B00")),
    "public_key_truncated": bytes([2, 0]) + chunk(OK) + chunk(bytes.fromhex("818200FF12") + bytes.fromhex("6282")),
}

os.makedirs(HERE, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)
