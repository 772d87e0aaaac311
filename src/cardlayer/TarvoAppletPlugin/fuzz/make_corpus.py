#!/usr/bin/env python3
"""Writes the seed corpus of tarvoappletplugin_fuzz into corpus/.

Each input: the entry byte (0 construction, 1 discovery, 2 readPublicKey,
3 getChallenge with a two-byte length), then answers of a length byte, that
many data bytes and a status word.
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
}

if __name__ == "__main__":
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in FILES.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
