#!/usr/bin/env python3
"""Decodes crypto markers (PDU 24) with pyasn1 and prints their fields as
"path value" lines (values in hexadecimal, object identifiers dotted).
Arguments: the directory of records.py, a file of hexadecimal markers."""
import sys

sys.path.insert(0, sys.argv[1])
import records  # noqa: E402
from pyasn1.codec.der import decoder  # noqa: E402
from pyasn1.type import univ  # noqa: E402


def walk(value, path):
    if isinstance(value, (univ.Sequence, univ.Set)):
        for name in value:
            if value[name].isValue:
                walk(value[name], path + "." + name)
    elif isinstance(value, univ.Choice):
        name = value.getName()
        walk(value.getComponent(), path + "." + name)
    elif isinstance(value, univ.ObjectIdentifier):
        print(path, ".".join(str(n) for n in value))
    elif isinstance(value, univ.BitString):
        print(path, "".join(str(b) for b in value))
    elif isinstance(value, univ.Integer):
        print(path, int(value))
    else:
        print(path, bytes(value).hex().upper() or "-")


with open(sys.argv[2]) as f:
    for line in f:
        marker, rest = decoder.decode(bytes.fromhex(line.strip()), asn1Spec=records.CryptoMarker)
        if rest:
            sys.exit(1)
        walk(marker, "marker")
