#!/bin/sh
# Writes DigestOids.txt: each digest OID of the signature algorithms with the
# upper-case hex of the content octets of its DER encoding, as openssl
# encodes it.
set -e
cd "$(dirname "$0")"
for oid in 1.3.14.3.2.26 2.16.840.1.101.3.4.2.4 2.16.840.1.101.3.4.2.1 2.16.840.1.101.3.4.2.2 \
    2.16.840.1.101.3.4.2.3 1.3.36.3.2.2 1.3.36.3.2.1 1.2.840.113549.2.2 1.2.840.113549.2.5; do
    der=$(openssl asn1parse -genstr "OID:$oid" -noout -out /dev/stdout | od -An -tx1 | tr -d ' \n' | tr a-f A-F)
    # Tag 06 and a one-byte length come first.
    echo "$oid ${der#????}"
done > DigestOids.txt
