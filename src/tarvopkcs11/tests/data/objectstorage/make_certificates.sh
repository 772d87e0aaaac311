#!/bin/sh
# Certificates for the object storage tests, made with openssl, and what
# python3's cryptography reads of them: the DER issuer and subject names and
# the serial number INTEGER's content octets, one hexadecimal line each in
# <name>.fields. Run in this directory.
set -eu
ou=$(printf 'a%.0s' $(seq 1 60))
long="/CN=Object storage 2048/OU=$ou/OU=$ou/OU=$ou/OU=$ou/OU=$ou/OU=$ou"
make() { # name bits serial subject
    openssl req -x509 -newkey "rsa:$2" -nodes -keyout /dev/null -days 3650 -set_serial "$3" \
        -subj "$4" -outform DER -out "$1.der" 2>/dev/null
    openssl x509 -inform DER -in "$1.der" -noout -issuer -subject -serial >/dev/null
    python3 - "$1" <<'PY'
import sys
from cryptography import x509
name = sys.argv[1]
cert = x509.load_der_x509_certificate(open(name + ".der", "rb").read())
n = cert.serial_number
content = n.to_bytes(n.bit_length() // 8 + 1, "big")  # DER INTEGER content, sign octet kept
with open(name + ".fields", "w") as out:
    out.write(cert.issuer.public_bytes().hex().upper() + "\n")
    out.write(cert.subject.public_bytes().hex().upper() + "\n")
    out.write(content.hex().upper() + "\n")
PY
}
# A serial number with the high bit set; one of 20 bytes and a subject of
# over 400 bytes.
make rsa1024 1024 0xA1B2 "/CN=Object storage 1024/O=Test"
make rsa2048 2048 0x7F112233445566778899AABBCCDDEEFF00112233 "$long"
