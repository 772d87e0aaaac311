"""Prints the parts of an RSA private key file as `openssl rsa -text` shows
them, one "name HEX" line each (big-endian, no leading zero bytes): n, e, d,
p, q, dp, dq, qinv (openssl's coefficient) and pinv, the inverse of p modulo
q, which openssl does not show.

usage: rsa_parts.py KEY.pem
"""
import re
import subprocess
import sys

text = subprocess.run(["openssl", "rsa", "-in", sys.argv[1], "-noout", "-text"], capture_output=True, check=True,
                      text=True).stdout
NAMES = {"modulus": "n", "privateExponent": "d", "prime1": "p", "prime2": "q", "exponent1": "dp", "exponent2": "dq", "coefficient": "qinv"}
values = {}
for block in re.finditer(r"^(\w+):\s*\n((?:\s+[0-9a-f:]+\n)+)", text, re.M):
    if block.group(1) in NAMES:
        values[NAMES[block.group(1)]] = int(re.sub(r"[\s:]", "", block.group(2)), 16)
values["e"] = int(re.search(r"^publicExponent: (\d+)", text, re.M).group(1))
values["pinv"] = pow(values["p"], -1, values["q"])
for name in ("n", "e", "d", "p", "q", "dp", "dq", "qinv", "pinv"):
    value = values[name]
    print(name, value.to_bytes((value.bit_length() + 7) // 8, "big").hex().upper())
