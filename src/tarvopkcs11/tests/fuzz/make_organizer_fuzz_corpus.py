#!/usr/bin/env python3
"""Writes the seed scripts of tarvopkcs11_organizer_fuzz: events of a code
byte and a path selector (see OrganizerFuzz.cpp)."""
import os

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "organizer_corpus")


def ev(code, selector):
    return bytes([code, selector])


# Known paths: 0 reader, 1 card, 2 management application, 3 and 4 accepted
# applications, 5 one not accepted; 6 to 11 the same on the second reader.
CORPUS = {
    "lifecycle": ev(1, 0) + ev(3, 1) + ev(5, 2) + ev(5, 3) + ev(5, 4) + ev(6, 3) + ev(6, 4) + ev(6, 2) + ev(4, 1) + ev(2, 0),
    "two_readers": ev(1, 0) + ev(1, 6) + ev(5, 8) + ev(3, 7) + ev(6, 8) + ev(2, 6) + ev(2, 0),
    "odd_paths": ev(5, 200) + bytes([0]) + ev(3, 201) + bytes([5]) + b"a\x00b\\c" + ev(1, 255) + ev(6, 202) + bytes([3]) + b"\\\\\\" + ev(9, 2) + ev(8, 2),
    "out_of_order": ev(6, 3) + ev(5, 3) + ev(2, 0) + ev(5, 2) + ev(5, 2) + ev(1, 0) + ev(1, 0) + ev(10, 3),
}

if __name__ == "__main__":
    os.makedirs(HERE, exist_ok=True)
    for name, data in CORPUS.items():
        with open(os.path.join(HERE, name), "wb") as out:
            out.write(data)
