#!/usr/bin/env python3
# Seeds of tarvopkcs11_pin_fuzz: the PIN parameters, PIN markers and retry
# counters of ISO24727_ASN1 (DER, explicit tags) written by hand, in the
# fuzz target's input form.
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "pin_corpus")


def tlv(tag, body):
    assert len(body) < 128
    return bytes([tag, len(body)]) + body


def integer(value):
    return tlv(0x02, value.to_bytes(max(1, (value.bit_length() + 8) // 8), "big", signed=True))


PROTOCOL = tlv(0x06, bytes([0x28, 0x81, 0xC1, 0x17, 0x03, 0x00, 0x00, 0x07]))


def parameters(min_len, max_len, max_retries, left):
    return tlv(0x30, PROTOCOL + PROTOCOL + integer(min_len) + integer(max_len) + tlv(0x04, b"\x00") +
               integer(max_retries) + integer(left))


def marker(initialised, so_pin):
    body = b""
    if initialised:
        body += tlv(0xA5, tlv(0x01, b"\xFF"))
    if so_pin:
        body += tlv(0xA8, tlv(0x01, b"\xFF"))
    return tlv(0x30, body)


def counter(value):
    return tlv(0x30, integer(value))


def seed(switches, pin_length, *pieces):
    out = bytes([switches, pin_length])
    for piece in pieces:
        out += struct.pack("<H", len(piece)) + piece
    return out


SEEDS = {
    "right_pin": seed(0x00, 4, parameters(4, 8, 3, 3), marker(True, False), parameters(6, 8, 5, 5),
                      marker(True, True), counter(3)),
    "wrong_pin": seed(0xF0, 4, parameters(4, 8, 3, 2), marker(True, False), parameters(6, 8, 5, 1),
                      marker(False, True), counter(1)),
    "so_blocked": seed(0x01, 6, parameters(4, 8, 3, 3), marker(False, False), parameters(6, 8, 5, 0),
                       marker(False, True), counter(0)),
    "java_card": seed(0x02 | 0x10 * 2, 9, parameters(0, 0, 3, 3), marker(True, False), parameters(-1, 8, 5, 5),
                      marker(True, True), b"\x30"),
}

if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
