#!/bin/sh
# Regenerates vectors.txt with the OpenSSL command line only: known-answer
# encryptions of fixed plain texts under fixed keys and IVs (`openssl enc`,
# the legacy provider for DES and RC4), and an RSA PKCS#1 v1.5 cryptogram
# of a fixed message for each mechanism-fixture key (`openssl pkeyutl`).
#
# One record a line:
#   enc MECHANISM KEY_HEX IV_HEX PLAIN_HEX CIPHER_HEX   (IV "-" for none)
#   rsa KEY PLAIN_HEX CRYPTOGRAM_HEX
#   sig KEY MESSAGE_HEX SIGNATURE_HEX                   (SHA-256, PKCS#1 v1.5)
set -eu
cd "$(dirname "$0")"
KEYS=../mechanism
OSSL="-provider default -provider legacy"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
hex() { od -An -v -tx1 | tr -d ' \n'; }

# 37 bytes (not a multiple of any block) and 48 bytes (three AES blocks).
printf 'The quick brown fox jumps over a dog.' >"$tmp/uneven"
printf 'Forty-eight bytes of plain text, in three blocks' >"$tmp/even"

out=vectors.txt
: >"$out"
enc() { # MECHANISM CIPHER KEY IV INPUT [-nopad]
    mech=$1 cipher=$2 key=$3 iv=$4 input=$5
    shift 5
    if [ "$iv" = "-" ]; then
        c=$(openssl enc $OSSL -e "-$cipher" -K "$key" "$@" -in "$tmp/$input" | hex)
    else
        c=$(openssl enc $OSSL -e "-$cipher" -K "$key" -iv "$iv" "$@" -in "$tmp/$input" | hex)
    fi
    echo "enc $mech $key $iv $(hex <"$tmp/$input") $c" >>"$out"
}
AES128=000102030405060708090a0b0c0d0e0f
AES256=603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4
IV16=f0e1d2c3b4a5968778695a4b3c2d1e0f
DES3=0123456789abcdeffedcba987654321089abcdef01234567
DES=133457799bbcdff1
IV8=1234567890abcdef
enc CKM_AES_CBC_PAD aes-128-cbc $AES128 $IV16 uneven
enc CKM_AES_CBC_PAD aes-256-cbc $AES256 $IV16 even
enc CKM_AES_CBC aes-128-cbc $AES128 $IV16 even -nopad
enc CKM_AES_ECB aes-256-ecb $AES256 - even -nopad
enc CKM_DES3_CBC des-ede3-cbc $DES3 $IV8 even -nopad
enc CKM_DES3_ECB des-ede3-ecb $DES3 - even -nopad
enc CKM_DES_CBC_PAD des-cbc $DES $IV8 uneven
enc CKM_DES_CBC des-cbc $DES $IV8 even -nopad
enc CKM_DES_ECB des-ecb $DES - even -nopad
enc CKM_RC4 rc4 0102030405060708090a0b0c0d0e0f10 - uneven
enc CKM_RC4 rc4 ffeeddccbbaa99887766554433221100 - even

printf 'plain text for the card' >"$tmp/message"
for key in rsa1024 rsa2048; do
    openssl pkeyutl -encrypt -pubin -inkey "$KEYS/$key.pub.pem" -pkeyopt rsa_padding_mode:pkcs1 \
        -in "$tmp/message" -out "$tmp/$key.bin"
    echo "rsa $key $(hex <"$tmp/message") $(hex <"$tmp/$key.bin")" >>"$out"
    openssl dgst -sha256 -sign "$KEYS/$key.pem" -out "$tmp/$key.sig" "$tmp/uneven"
    echo "sig $key $(hex <"$tmp/uneven") $(hex <"$tmp/$key.sig")" >>"$out"
done
