#!/usr/bin/env python3
"""Writes the seed inputs of tarvopkcs11_session_api_fuzz (SessionApiFuzz.cpp):
each a sequence of operations, one byte choosing the function (value % 8)
and the bytes that function reads."""
import os
import struct

OPEN, CLOSE, CLOSE_ALL, INFO, LOGIN, LOGOUT, SEED, RANDOM = range(8)
SERIAL, RW = 1, 2


def word(n):
    return struct.pack("<H", n)


def open_session(slot=0, flags=SERIAL | RW):
    return bytes([OPEN, slot, flags])


def login(handle=0, user=0, form=0):
    return bytes([LOGIN, handle, user, form])


CASES = {
    "user_login_logout": open_session() + login() + bytes([INFO, 0, 0, LOGOUT, 0, CLOSE, 0]),
    "so_then_user": open_session() + login(user=1, form=1) + login(user=0) + bytes([LOGOUT, 0]),
    "read_only_so": open_session(flags=SERIAL) + login(user=1, form=1) + open_session(flags=0),
    "wrong_and_long_pins": open_session() + bytes([LOGIN, 0, 0, 2]) + word(300) + bytes([3])
    + bytes([LOGIN, 0, 1, 3, 9]) + login(user=2),
    "random_and_seed": open_session() + bytes([RANDOM, 0]) + word(256) + bytes([0, 0])
    + bytes([RANDOM, 0]) + word(0xFFFF) + bytes([4, 0]) + bytes([SEED, 0]) + word(32) + bytes([0])
    + bytes([SEED, 0]) + word(0) + bytes([1]),
    "stale_handles": open_session() + bytes([CLOSE, 0, INFO, 170, 0, LOGIN, 170, 0, 0, CLOSE_ALL, 0])
    + bytes([INFO, 250, 1, 2, 0, CLOSE_ALL, 200]),
    "two_slots": open_session(0) + open_session(1) + login(0) + login(1, user=1, form=1) + bytes([CLOSE_ALL, 1]),
}

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "session_api_corpus")
os.makedirs(here, exist_ok=True)
for name, data in CASES.items():
    with open(os.path.join(here, name), "wb") as out:
        out.write(data)
