#!/usr/bin/env python3
# Writes the seed inputs of tarvopkcs11_object_fuzz: one byte of choices
# (bit 0 non-modifiable, bit 1 sensitive, bits 2-3 key defaults, bits 4-5 the
# write-back answer, bit 7 a null template), a count, then entries of a type
# selector, a length byte (0xC0-0xF7: a CK_ULONG, 0xF8-0xFE: null value,
# 0xFF: CK_UNAVAILABLE_INFORMATION) and the value bytes.
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
ULONG = 0xC0


def ulong(value):
    return bytes([ULONG]) + struct.pack('<Q', value)


seeds = {
    'create_data': bytes([0x00, 2, 0]) + ulong(0) + bytes([3, 5]) + b'hello',
    'create_secret_key': bytes([0x00, 3, 0]) + ulong(4) + bytes([6]) + ulong(0x1F) + bytes([5, 16]) + bytes(range(16)),
    'value_of_non_modifiable': bytes([0x01, 1, 5, 4, 1, 2, 3, 4]),
    'unsensitive_failing_store': bytes([0x12, 2, 9, 1, 0, 3, 0]),
    'null_value': bytes([0x20, 1, 3, 0xF9]),
    'unavailable_length': bytes([0x00, 1, 3, 0xFF, 0x41]),
    'vendor_raw_type': bytes([0x0C, 2, 0xF0, 0x80, 0x00, 0x00, 0x08, 0, 0xF0, 0x80, 0x00, 0x00, 0x01, 1, 7]),
    'null_template': bytes([0x80, 1, 3, 1, 0x41]),
    'class_four_bytes': bytes([0x00, 1, 0, 4, 1, 0, 0, 0]),
    'empty': b'',
}
for name, data in seeds.items():
    with open(os.path.join(HERE, name), 'wb') as f:
        f.write(data)
