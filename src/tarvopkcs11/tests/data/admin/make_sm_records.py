#!/usr/bin/env python3
"""Known answers for the secure-messaging key records (PDU 23 of the
ISO24727_ASN1 module), encoded with pyasn1 from the module's record table.

The components are the ones the admin tests pass: private key component i
(1..7) holds (i * 17 + j) & 0xFF for j below its length; the public key's
first string is the exponent 01 00 01, its second the 256-byte modulus
(j * 7 + 1) & 0xFF.

usage: make_sm_records.py > sm_records.txt
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..",
                                "cardlayer", "iso24727", "ISO24727_ASN1", "tests", "pyasn1"))

from pyasn1.codec.der import encoder  # noqa: E402

import records  # noqa: E402

PRIVATE_LENGTHS = [0, 1, 64, 127, 128, 200, 3]


def component(index, length):
    return bytes((index * 17 + j) & 0xFF for j in range(length))


def choice_value(name):
    value = records.KeyData.clone()
    position = value.componentType.getPositionByName(name)
    inner = value.componentType[position].asn1Object.clone()
    return value, inner


def private_record():
    value, inner = choice_value("privateKey")
    for i, length in enumerate(PRIVATE_LENGTHS, start=1):
        inner["value%d" % i] = component(i, length)
    value["privateKey"] = inner
    return encoder.encode(value)


def public_record():
    value, inner = choice_value("publicKey")
    # The exponent takes the first place, the modulus the second.
    inner["modulus"] = bytes([1, 0, 1])
    inner["publicExponent"] = bytes((j * 7 + 1) & 0xFF for j in range(256))
    value["publicKey"] = inner
    return encoder.encode(value)


print("private " + private_record().hex().upper())
print("public " + public_record().hex().upper())
