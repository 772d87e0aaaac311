#!/bin/sh
# RSA key pairs for the key-storage tests: `openssl genrsa` keys and their
# components as `openssl rsa -text` prints them, one "name=HEX" line each
# (big-endian, leading zero bytes dropped).
set -e
cd "$(dirname "$0")"
for bits in 1024 2048; do
    openssl genrsa -out rsa$bits.pem $bits 2>/dev/null
    openssl rsa -in rsa$bits.pem -text -noout | python3 -c '
import re, sys
names = {"modulus": "modulus", "publicExponent": "publicExponent", "privateExponent": "privateExponent",
         "prime1": "prime1", "prime2": "prime2", "exponent1": "exponent1", "exponent2": "exponent2",
         "coefficient": "coefficient"}
current, values = None, {}
for line in sys.stdin:
    head = re.match(r"^(\w+):\s*(.*)$", line)
    if head and head.group(1) in names:
        current = head.group(1)
        rest = head.group(2)
        m = re.match(r"(\d+) \(0x([0-9a-f]+)\)", rest)
        if m:
            values[current] = m.group(2)
            current = None
        else:
            values[current] = ""
        continue
    if current and re.match(r"^\s+[0-9a-f:]+\s*$", line):
        values[current] += line.strip().replace(":", "")
    elif not line.startswith(" "):
        current = None
for name in names:
    v = values[name]
    if len(v) % 2:
        v = "0" + v
    v = v.upper()
    while v.startswith("00") and len(v) > 2:
        v = v[2:]
    print(name + "=" + v)
' > rsa$bits.components
done
