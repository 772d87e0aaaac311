#!/usr/bin/env python3
# Seeds of tarvopkcs11_token_fuzz: capability records as the card service
# lays them out (kind and size, 32-bit little-endian, then fixed fields),
# algorithm lists and GetRandom answers, in the fuzz target's input form.
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "token_corpus")


def text(record, offset, value):
    raw = value.encode()[:256]
    record[offset:offset + len(raw)] = raw


def card(serial, flags):
    record = bytearray(1304)
    struct.pack_into("<ii", record, 0, 1, 1304)
    text(record, 776, serial)
    struct.pack_into("<I", record, 1300, flags)
    return bytes(record)


def application(label, min_pin, max_pin, flags):
    record = bytearray(2580)
    struct.pack_into("<ii", record, 0, 2, 2580)
    text(record, 268, "Model")
    text(record, 1292, label)
    text(record, 2316, "Maker")
    struct.pack_into("<HHI", record, 2572, min_pin, max_pin, flags)
    return bytes(record)


def piece(data):
    return struct.pack("<H", len(data)) + data


def seed(switches, card_record, app_record, algorithms, first, second, length):
    return (bytes([switches]) + piece(card_record) + piece(app_record) + piece(algorithms.encode()) +
            piece(first) + piece(second) + struct.pack("<H", length))


SEEDS = {
    "plain": seed(0, card("SERIAL", 0), application("Label", 4, 8, 0), "", b"\x11" * 16, b"\x22" * 16, 16),
    "java_uninitialised": seed(2, card("JAVA", 1), application("Applet", 4, 8, 0x8000),
                               "1.2.840.113549.1.1.11,1.2.840.113549.1.1.1", b"\x33" * 8, b"", 8),
    "algorithms_twice": seed(4, card("S" * 40, 0), application("L" * 40, 0xFFFF, 0xFFFF, 0),
                             "1.2.840.113549.1.1.5,1.2.840.113549.1.1.5", b"\x44" * 4, b"\x55" * 4, 4),
    "short_records": seed(0x61, card("X", 0)[:100], application("Y", 0, 0, 0)[:8], "", b"", b"", 300),
}

if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
