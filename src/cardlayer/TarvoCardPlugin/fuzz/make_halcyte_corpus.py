#!/usr/bin/env python3
"""Writes the seed corpus of the Halcyte card fuzz target (HalcyteFuzzer.cpp):
class byte, flags byte, ATR and a run of answers, each with a length byte
(FF: the channel fails)."""
import os

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "halcyte-corpus")


def tlv(tag, value):
    return bytes.fromhex(tag) + bytes([len(value)]) + value


def chunk(b):
    return bytes([len(b)]) + b


def atr(historical):
    return bytes([0x3B, len(historical)]) + historical


COMPLETED = atr(bytes.fromhex("8061018105"))
B0 = tlv("9F6A", bytes.fromhex("00B002" "1112131415161718" "0102030405060708")) + tlv(
    "9F68", bytes.fromhex("00000000" "03044000") + bytes(12))
B2 = tlv("9F6A", bytes.fromhex("000000B200" "2122232425262728" "A1A2A3A4A5A6A7A8")) + tlv(
    "9F68", bytes(8) + bytes.fromhex("05048001") + bytes(8))
B3 = tlv("9F6A", bytes.fromhex("000000B300")) + tlv("9F6C", bytes.fromhex("C1C2C3C4C5C6C7C8"))
SERIAL = tlv("5A", bytes.fromhex("00112233445566778899")) + b"\x90\x00"
OK = b"\x90\x00"

SEEDS = {
    "given_b0": bytes([0, 1]) + chunk(COMPLETED) + chunk(B0) + chunk(OK) + chunk(SERIAL),
    "read_b2_after_6e00": bytes([1, 0]) + chunk(COMPLETED) + chunk(b"\x6e\x00") + chunk(B2 + OK) + chunk(OK)
    + chunk(SERIAL),
    "read_b3": bytes([2, 0]) + chunk(COMPLETED) + chunk(B3 + OK) + chunk(b"\x6a\x82") + chunk(b"\x6a\x82"),
    "non_completed": bytes([3, 1]) + chunk(atr(bytes.fromhex("80610181"))) + chunk(B0) + chunk(OK) + chunk(OK),
    "compact_overrun": bytes([3, 0]) + chunk(atr(bytes.fromhex("806F01"))),
    "lost_at_read": bytes([0, 0]) + chunk(COMPLETED) + chunk(B3 + OK) + chunk(OK) + b"\xff",
    "short_answers": bytes([1, 0]) + chunk(COMPLETED) + chunk(b"\x90") + chunk(b"") + chunk(b"\x00") + chunk(b"\x5a"),
}

os.makedirs(HERE, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)
