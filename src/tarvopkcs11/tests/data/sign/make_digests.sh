#!/bin/sh
# Writes digests.txt: "<mechanism> <message> <digest hex>" for the messages
# "empty" (no bytes), "abc" and "million" (1,000,000 bytes 'a'), made by
# coreutils and the openssl CLI. MD2 and RIPEMD-128 are missing from
# OpenSSL 3: their lines are the published vectors (RFC 1319 appendix A.5;
# the RIPEMD-128 reference values of Dobbertin, Bosselaers and Preneel).
set -e
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
: > "$tmp/empty"
printf 'abc' > "$tmp/abc"
head -c 1000000 /dev/zero | tr '\0' 'a' > "$tmp/million"
{
    for message in empty abc million; do
        for pair in CKM_SHA_1:sha1sum CKM_SHA224:sha224sum CKM_SHA256:sha256sum CKM_SHA384:sha384sum \
                    CKM_SHA512:sha512sum CKM_MD5:md5sum; do
            echo "${pair%%:*} $message $(${pair#*:} < "$tmp/$message" | cut -d' ' -f1)"
        done
        echo "CKM_RIPEMD160 $message $(openssl dgst -ripemd160 -r "$tmp/$message" | cut -d' ' -f1)"
    done
    echo "CKM_MD2 empty 8350e5a3e24c153df2275c9f80692773"
    echo "CKM_MD2 abc da853b0d3f88d99b30283a69e6ded6bb"
    echo "CKM_RIPEMD128 empty cdf26213a150dc3ecb610f18f6b38b46"
    echo "CKM_RIPEMD128 abc c14a12199c66e4ba84636b0f69144c77"
    echo "CKM_RIPEMD128 million 4a7f5723f954eba1216c9d8f6320431f"
} > digests.txt
