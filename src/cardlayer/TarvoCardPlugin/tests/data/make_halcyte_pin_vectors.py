#!/usr/bin/python3
"""Writes halcyte_pin_kat.txt: PIN values and the record that unblocking
stores for them (the value's length byte, then the value zero-padded or cut
to 8 bytes and enciphered with single DES in ECB mode under that block).

Computed with Python's cryptography package (single DES as TripleDES with
the key repeated) and checked against `openssl enc -des-ecb` with the
legacy provider. Run with the system python3 from this folder.
"""
import subprocess

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

PINS = ["", "31", "343937", "313233343536", "3132333435363738", "31323334353637383930", "FFFFFFFFFFFFFFFF"]


def stored(pin):
    block = pin[:8].ljust(8, b"\x00")
    e = Cipher(algorithms.TripleDES(block * 3), modes.ECB()).encryptor()
    return bytes([len(pin) & 0xFF]) + e.update(block) + e.finalize()


def openssl(pin):
    block = pin[:8].ljust(8, b"\x00")
    out = subprocess.run(["openssl", "enc", "-des-ecb", "-provider", "legacy", "-provider", "default", "-nopad",
                          "-K", block.hex()], input=block, capture_output=True, check=True).stdout
    return bytes([len(pin) & 0xFF]) + out


with open("halcyte_pin_kat.txt", "w") as f:
    f.write("# pin stored-record\n")
    for text in PINS:
        pin = bytes.fromhex(text)
        record = stored(pin)
        assert record == openssl(pin), text
        f.write("%s %s\n" % (text or "-", record.hex().upper()))
