#!/bin/sh
# Writes the RSA test keys of the Halcyte card profiles: one key pair of each
# size that the personalised cards' key descriptors name (1024, 1536 and
# 2048 bits), private and public PEM. Run once; the files are committed.
set -eu
cd "$(dirname "$0")"
for bits in 1024 1536 2048; do
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:$bits -pkeyopt rsa_keygen_pubexp:65537 -out rsa$bits.pem
  openssl pkey -in rsa$bits.pem -pubout -out rsa$bits.pub.pem
done
