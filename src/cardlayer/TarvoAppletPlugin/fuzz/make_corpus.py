#!/usr/bin/env python3
"""Writes the seed corpus of tarvoappletplugin_fuzz into corpus/.

Each input: the entry byte (0 construction, 1 discovery, 2 readPublicKey,
3 getChallenge with a two-byte length, 4 getPinInfo, 5 the blocking loop
of initialize with a retry-counter byte, 6 createFile with an object kind,
a rule count and rules built from bytes), then answers of a length byte,
that many data bytes and a status word.
"""
import os


def ans(data, sw):
    return bytes([len(data)]) + data + sw


FILES = {
    "construct_initialised": bytes([0]) + ans(b"\x01", b"\x90\x00") + ans(b"1005", b"\x90\x00") + ans(b"\xc0\xff\xee", b"\x90\x00"),
    "construct_state_refused": bytes([0]) + ans(b"", b"\x6d\x00"),
    "construct_short_version": bytes([0]) + ans(b"", b"\x90\x00") + ans(b"1", b"\x90\x00") + ans(b"", b"\x6a\x88"),
    "discover_found": bytes([1]) + ans(b"\x6f\x00", b"\x90\x00") + ans(b"\x01", b"\x90\x00") + ans(b"1005", b"\x90\x00") + ans(b"", b"\x90\x00"),
    "discover_refused": bytes([1]) + ans(b"", b"\x6a\x82"),
    "discover_more_data": bytes([1]) + ans(b"", b"\x61\x10") + ans(b"\x02", b"\x90\x00") + ans(b"12", b"\x90\x00"),
    "public_key": bytes([2]) + ans(b"\x81\x04\xc1\xc2\xc3\xc4\x82\x03\x01\x00\x01", b"\x90\x00") + ans(b"", b"\x6a\x86"),
    "public_key_no_exponent": bytes([2]) + ans(b"\x81\x02\xc1\xc2", b"\x62\x82"),
    "public_key_long_length": bytes([2]) + ans(b"\x81\x84\xff\xff\xff\xff\x00", b"\x90\x00") + ans(b"", b"\x90\x00"),
    "challenge_20": bytes([3, 0, 20]) + ans(bytes(range(8)), b"\x90\x00") * 3,
    "challenge_empty_answers": bytes([3, 0, 8]) + ans(b"", b"\x90\x00") * 3,
    "challenge_refused": bytes([3, 1, 0]) + ans(b"", b"\x69\x85"),
    "pin_info": bytes([4]) + ans(b"\x85\x4f\x03\x03\x01", b"\x90\x00") + bytes([5]),
    "pin_info_short": bytes([4]) + ans(b"\x85\x4f\x03\x03", b"\x90\x00") + bytes([5]),
    "blocking_counts_down": bytes([5, 3]) + ans(b"", b"\x63\xc2") + ans(b"", b"\x63\xc1") + ans(b"", b"\x63\xc0") + ans(b"", b"\x69\x83"),
    "blocking_accepted": bytes([5, 1]) + ans(b"", b"\x90\x00") * 4,
    # kind 0, two rules: read under OR(always, local PIN 5), update under PIN 4.
    "rules_data_object": bytes([6, 0, 2, 0x01, 0x00, 4, 2, 0, 2, 5, 0, 0x02, 0x00, 2, 4, 0]),
    # kind 2, one rule: execute under AND(PIN 5).
    "rules_private_and": bytes([6, 2, 1, 0x04, 0x00, 5, 1, 2, 5, 0]),
    "rules_public_not": bytes([6, 1, 1, 0x01, 0x00, 3, 1]),
}

if __name__ == "__main__":
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in FILES.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
