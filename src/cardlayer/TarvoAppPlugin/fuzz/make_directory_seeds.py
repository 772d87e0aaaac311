#!/usr/bin/env python3
"""Seeds of the directory fuzz target for EF.DODF (first byte 2) and EF.CDF
(first byte 0), then the chunk length, then the file: the reader table's
file shapes, with opaque data-object and X.509 certificate entries encoded
here by hand in DER."""
import os
import sys


def tlv(tag, body):
    n = len(body)
    if n < 0x80:
        head = bytes([n])
    elif n < 0x100:
        head = bytes([0x81, n])
    else:
        head = bytes([0x82, n >> 8, n & 0xFF])
    return bytes([tag]) + head + body


def entry(label, path):
    common = tlv(0x30, tlv(0x80, label.encode()))
    klass = tlv(0x30, b"")
    value = tlv(0xA1, tlv(0x30, tlv(0x04, path)))
    return tlv(0x30, common + klass + value)


def certificate(label, path):
    common = tlv(0x30, tlv(0x80, label.encode()))
    klass = tlv(0x30, tlv(0x04, b"\x45\x01"))
    value = tlv(0xA1, tlv(0x30, tlv(0x30, tlv(0x04, path))))
    return tlv(0x30, common + klass + value)


A = entry("first", bytes.fromhex("3F0050154005A001"))
B = entry("second object", bytes.fromhex("3F0050154005A002"))
C = entry("c" * 300, bytes.fromhex("3F0050154005A003"))
seeds = {
    "dodf_empty": (255, b"\0\0" + A),
    "dodf_two": (255, A + B + bytes(100)),
    "dodf_straddle": (len(A) + 3, A + B + bytes(20)),
    "dodf_sm_chunk": (239, A + C + B + bytes(4)),
    "dodf_fills_file": (len(A) + len(B) - 2, A + B),
    "dodf_one_byte_left": (255, A + B + b"\0"),
    "dodf_malformed_free": (255, A + bytes.fromhex("30037F7F7F") + bytes(10) + b"\xff" * 4),
    "dodf_malformed_entry_behind": (255, A + bytes.fromhex("30037F7F7F") + B + bytes(2)),
    "dodf_torn": (255, A + B[:10]),
    "dodf_same_key": (255, A + A + bytes(2)),
}
def with_serial(label, path, serial):
    """A certificate entry with a serialNumber INTEGER of those content
    octets after its path."""
    common = tlv(0x30, tlv(0x80, label.encode()))
    klass = tlv(0x30, tlv(0x04, b"\x45\x01"))
    value = tlv(0xA1, tlv(0x30, tlv(0x30, tlv(0x04, path)) + tlv(0x02, serial)))
    return tlv(0x30, common + klass + value)


X = certificate("first", bytes.fromhex("C001"))
Y = certificate("second certificate", bytes.fromhex("C002"))
certificates = {
    "cdf_two": (255, X + Y + bytes(100)),
    "cdf_straddle": (len(X) + 3, X + Y + bytes(20)),
    "cdf_malformed_free": (255, X + bytes.fromhex("30037F7F7F") + bytes(10)),
    "cdf_other_kind": (255, X + bytes.fromhex("A00B30003003040101A1020500") + bytes(4)),
    # serial numbers beyond a native integer: 20 bytes, 21 with the sign byte
    "cdf_long_serials": (255, with_serial("first", bytes.fromhex("C001"), bytes(range(0x40, 0x54))) +
                         with_serial("second", bytes.fromhex("C002"), b"\x00" + bytes(range(0x90, 0xA4))) +
                         bytes(6)),
}
out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "directory-corpus")
for name, (chunk, content) in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([2, chunk & 0xFF]) + content)
for name, (chunk, content) in certificates.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([0, chunk & 0xFF]) + content)
# EF.PrKDF (first byte 3) and EF.PuKDF (first byte 4): the key entries of
# tests/pyasn1/make_key_entries.py (made there with pyasn1).
PRIVATE = bytes.fromhex(
    "3072300C80034B65790302064004010130360402450103030660000101000302039002020081180F32303236303130313030303030305A"
    "800F32303238313233313030303030305AA01530133011310F300D06035504030C06546172766F31A1133011300B04020F010201008002"
    "012C02020800")
PUBLIC = bytes.fromhex("302C300C80034B657903020640040101300E0400030306820001010002020082A10C300A300404020E020202"
                       "0400")
keys = {
    "prkdf_one": (3, 255, PRIVATE + bytes(200)),
    "prkdf_straddle": (3, len(PRIVATE) - 5, PRIVATE + PRIVATE.replace(b"\x81", b"\x83", 1) + bytes(20)),
    "prkdf_full": (3, 255, PRIVATE + bytes(2)),
    "pukdf_one": (4, 255, PUBLIC + bytes(100)),
    "pukdf_malformed_free": (4, 255, PUBLIC + bytes.fromhex("30037F7F7F") + bytes(10)),
}
for name, (kind, chunk, content) in keys.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([kind, chunk & 0xFF]) + content)
