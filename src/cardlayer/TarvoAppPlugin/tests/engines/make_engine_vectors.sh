#!/bin/sh
# Known answers for the signature and cipher engine tests, made by the
# openssl CLI alone: a 1024-bit RSA key, the message "abc", and per
# signature algorithm of the application's table the signature of
# `openssl dgst -sign` and the DigestInfo that `openssl pkeyutl
# -verifyrecover` takes out of it. OpenSSL 3.0 has neither MD2 nor
# RIPEMD-128: for them the DigestInfo is the prefix with the published digest
# of "abc" (RFC 1319; the RIPEMD-128 authors' test vectors), signed raw by
# `openssl pkeyutl -sign`.
# Output: rsa1024.pem, rsa1024.pub.pem, vectors.txt; run from this folder.
set -eu
[ -f rsa1024.pem ] || openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa1024.pem 2>/dev/null
openssl pkey -in rsa1024.pem -pubout -out rsa1024.pub.pem
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf abc > "$work/msg"
hexof() { od -An -v -tx1 "$1" | tr -d ' \n' | tr a-f A-F; }
{
  echo "# key: modulus and public exponent, hex"
  modulus=$(openssl rsa -in rsa1024.pem -noout -modulus 2>/dev/null | sed 's/^Modulus=//')
  echo "modulus $modulus"
  echo "exponent 010001"
  echo "# oid digest-info signature (hex) of the message abc"
  for row in 1.2.840.113549.1.1.5:sha1 1.2.840.113549.1.1.14:sha224 1.2.840.113549.1.1.11:sha256 \
             1.2.840.113549.1.1.12:sha384 1.2.840.113549.1.1.13:sha512 1.3.36.3.3.1.2:ripemd160 \
             1.2.840.113549.1.1.4:md5; do
    oid=${row%%:*}
    digest=${row#*:}
    openssl dgst "-$digest" -sign rsa1024.pem -out "$work/sig" "$work/msg"
    openssl pkeyutl -verifyrecover -pubin -inkey rsa1024.pub.pem -in "$work/sig" -out "$work/info"
    echo "$oid $(hexof "$work/info") $(hexof "$work/sig")"
  done
  # MD2 ("abc"): da853b0d3f88d99b30283a69e6ded6bb; RIPEMD-128 ("abc"): c14a12199c66e4ba84636b0f69144c77
  for row in 1.2.840.113549.1.1.2:3020300C06082A864886F70D020205000410DA853B0D3F88D99B30283A69E6DED6BB \
             1.3.36.3.3.1.3:301D300906052B2403020205000410C14A12199C66E4BA84636B0F69144C77; do
    oid=${row%%:*}
    info=${row#*:}
    printf '%s' "$info" | xxd -r -p > "$work/info"
    openssl pkeyutl -sign -inkey rsa1024.pem -in "$work/info" -out "$work/sig"
    echo "$oid $info $(hexof "$work/sig")"
  done
} > vectors.txt
