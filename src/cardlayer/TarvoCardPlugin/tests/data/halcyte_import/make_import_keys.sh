#!/bin/sh
# Writes the keys that the Halcyte rig test imports: two 1024-bit RSA keys
# from openssl genpkey with their public PEM, and for each a text file of
# its CRT components in hexadecimal (p q qinv dp dq pinv e n, one a line,
# read with Python's cryptography). OpenSSL makes p greater than q; in the
# second file p and q trade places (with their exponents and inverses), so
# that the import sees one key with p > q and one with p < q. Run once; the
# files are committed.
set -eu
cd "$(dirname "$0")"
for name in pgreater pless; do
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -pkeyopt rsa_keygen_pubexp:65537 -out $name.pem
  openssl pkey -in $name.pem -pubout -out $name.pub.pem
done
/usr/bin/python3 - <<'PY'
from cryptography.hazmat.primitives import serialization

def hx(v):
    return v.to_bytes((v.bit_length() + 7) // 8, "big").hex().upper()

for name, swap in (("pgreater", False), ("pless", True)):
    with open(name + ".pem", "rb") as f:
        k = serialization.load_pem_private_key(f.read(), password=None).private_numbers()
    p, q, dp, dq = k.p, k.q, k.dmp1, k.dmq1
    if swap:
        p, q, dp, dq = q, p, dq, dp
    assert (p > q) != swap
    values = (p, q, pow(q, -1, p), dp, dq, pow(p, -1, q), k.public_numbers.e, k.public_numbers.n)
    with open(name + ".txt", "w") as f:
        f.write("".join(hx(v) + "\n" for v in values))
PY
