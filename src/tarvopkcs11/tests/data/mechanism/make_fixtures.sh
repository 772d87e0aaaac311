#!/bin/sh
# Regenerates the mechanism fixtures with the OpenSSL command line only:
# RSA keys, signatures of every hash-and-sign type OpenSSL 3 offers, the
# DigestInfo inside each (recovered by OpenSSL), signatures over DigestInfos
# of the published MD2 and RIPEMD-128 digests (built with asn1parse), and raw
# PKCS#1 v1.5 signatures with the blocks OpenSSL recovers from them.
#
# vectors.txt, one record a line:
#   key  NAME MODULUS_HEX EXPONENT_HEX
#   sig  KEY MECHANISM MESSAGE_ID SIGNATURE_HEX DIGESTINFO_HEX
#   raw  KEY DATA_HEX SIGNATURE_HEX BLOCK_HEX
# Message ids are those of src/kpx/tests/data/make_digest_vectors.sh, and
# kib: 1024 bytes 'q'.
set -eu
cd "$(dirname "$0")"
PUBLISHED=../../../../kpx/tests/data/digests-published.txt
OSSL="-provider default -provider legacy"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

message() {
    case "$1" in
    empty) printf '' ;;
    a) printf 'a' ;;
    abc) printf 'abc' ;;
    md) printf 'message digest' ;;
    az) printf 'abcdefghijklmnopqrstuvwxyz' ;;
    448) printf 'abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq' ;;
    alnum) printf 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789' ;;
    digits) for i in 1 2 3 4 5 6 7 8; do printf '1234567890'; done ;;
    million) head -c 1000000 /dev/zero | tr '\0' 'a' ;;
    kib) head -c 1024 /dev/zero | tr '\0' 'q' ;;
    esac
}
hex() { od -An -v -tx1 | tr -d ' \n'; }

for key in rsa1024 rsa2048 rsa1024b; do
    if [ ! -f "$key.pem" ]; then
        bits=$(echo "$key" | tr -dc 0-9)
        openssl genpkey -algorithm RSA -pkeyopt "rsa_keygen_bits:$bits" -out "$key.pem"
    fi
    openssl pkey -in "$key.pem" -pubout -out "$key.pub.pem"
done

out=vectors.txt
: >"$out"
for key in rsa1024 rsa2048 rsa1024b; do
    modulus=$(openssl rsa -in "$key.pem" -noout -modulus | cut -d= -f2 | tr 'A-F' 'a-f')
    exponent=$(openssl rsa -in "$key.pem" -noout -text | sed -n 's/^publicExponent: [0-9]* (0x\([0-9a-f]*\))/\1/p')
    [ $((${#exponent} % 2)) -eq 0 ] || exponent="0$exponent"
    echo "key $key $modulus $exponent" >>"$out"
done

# Signatures by openssl dgst, and the DigestInfo each carries.
for key in rsa1024 rsa2048; do
    for pair in CKM_MD5_RSA_PKCS:md5 CKM_SHA1_RSA_PKCS:sha1 CKM_SHA224_RSA_PKCS:sha224 \
        CKM_SHA256_RSA_PKCS:sha256 CKM_SHA384_RSA_PKCS:sha384 CKM_SHA512_RSA_PKCS:sha512 \
        CKM_RIPEMD160_RSA_PKCS:ripemd160; do
        mech=${pair%%:*}
        name=${pair#*:}
        for id in empty abc 448; do
            message "$id" >"$tmp/msg"
            openssl dgst $OSSL "-$name" -sign "$key.pem" -out "$tmp/sig" "$tmp/msg"
            openssl pkeyutl -verifyrecover -pubin -inkey "$key.pub.pem" -in "$tmp/sig" -out "$tmp/di"
            echo "sig $key $mech $id $(hex <"$tmp/sig") $(hex <"$tmp/di")" >>"$out"
        done
    done
done

# The digests OpenSSL 3 lacks: DigestInfos of the published digests.
for key in rsa1024 rsa2048; do
    for pair in CKM_MD2_RSA_PKCS:1.2.840.113549.2.2 CKM_RIPEMD128_RSA_PKCS:1.3.36.3.2.2; do
        mech=${pair%%:*}
        oid=${pair#*:}
        grep "^$oid " "$PUBLISHED" | while read -r _ id digest; do
            cat >"$tmp/conf" <<CONF
asn1=SEQUENCE:digestinfo
[digestinfo]
algorithm=SEQUENCE:algorithm
digest=FORMAT:HEX,OCTETSTRING:$digest
[algorithm]
oid=OID:$oid
parameter=NULL
CONF
            openssl asn1parse -genconf "$tmp/conf" -out "$tmp/di" -noout
            openssl pkeyutl -sign -inkey "$key.pem" -in "$tmp/di" -out "$tmp/sig"
            echo "sig $key $mech $id $(hex <"$tmp/sig") $(hex <"$tmp/di")" >>"$out"
        done
    done
done

# SHA-256 over 1 KiB, which the benchmark verifies.
for key in rsa1024 rsa2048; do
    message kib >"$tmp/msg"
    openssl dgst -sha256 -sign "$key.pem" -out "$tmp/sig" "$tmp/msg"
    openssl pkeyutl -verifyrecover -pubin -inkey "$key.pub.pem" -in "$tmp/sig" -out "$tmp/di"
    echo "sig $key CKM_SHA256_RSA_PKCS kib $(hex <"$tmp/sig") $(hex <"$tmp/di")" >>"$out"
done

# Another key's signature of the same message.
message abc >"$tmp/msg"
openssl dgst -sha256 -sign rsa1024b.pem -out "$tmp/sig" "$tmp/msg"
openssl pkeyutl -verifyrecover -pubin -inkey rsa1024b.pub.pem -in "$tmp/sig" -out "$tmp/di"
echo "sig rsa1024b CKM_SHA256_RSA_PKCS abc $(hex <"$tmp/sig") $(hex <"$tmp/di")" >>"$out"

# Raw signatures over short data (CKM_RSA_PKCS), with their blocks; pkeyutl
# signs at most 64 bytes.
for key in rsa1024 rsa2048; do
    for length in 1 20 35 64; do
        head -c "$length" /dev/urandom >"$tmp/data"
        openssl pkeyutl -sign -inkey "$key.pem" -in "$tmp/data" -out "$tmp/sig"
        openssl pkeyutl -verifyrecover -pubin -inkey "$key.pub.pem" -in "$tmp/sig" \
            -pkeyopt rsa_padding_mode:none -out "$tmp/block"
        echo "raw $key $(hex <"$tmp/data") $(hex <"$tmp/sig") $(hex <"$tmp/block")" >>"$out"
    done
done

# Malformed blocks of the modulus's length, raised to the private exponent
# with no padding (rsautl: pkeyutl signs at most 64 bytes): what a raw
# verification must refuse.
#   bad KEY NAME SIGNATURE_HEX
ff() { head -c "$1" /dev/zero | tr '\0' '\377'; }
block() {
    case "$1" in
    type02) printf '\000\002'; head -c $((bytes - 23)) /dev/zero | tr '\0' '\125'; printf '\000'; head -c 20 /dev/zero | tr '\0' 'A' ;;
    shortpad) printf '\000\001'; ff 7; printf '\000'; head -c $((bytes - 10)) /dev/zero | tr '\0' 'A' ;;
    notff) printf '\000\001'; ff 50; printf '\376'; ff $((bytes - 74)); printf '\000'; head -c 20 /dev/zero | tr '\0' 'A' ;;
    nosep) printf '\000\001'; ff $((bytes - 2)) ;;
    seplast) printf '\000\001'; ff $((bytes - 3)); printf '\000' ;;
    type00) printf '\000\000'; ff $((bytes - 23)); printf '\000'; head -c 20 /dev/zero | tr '\0' 'A' ;;
    lead01) printf '\001\001'; ff $((bytes - 23)); printf '\000'; head -c 20 /dev/zero | tr '\0' 'A' ;;
    esac
}
for key in rsa1024 rsa2048; do
    bytes=$(($(echo "$key" | tr -dc 0-9) / 8))
    for name in type02 shortpad notff nosep seplast type00 lead01; do
        block "$name" >"$tmp/block"
        openssl rsautl -sign -raw -inkey "$key.pem" -in "$tmp/block" -out "$tmp/sig"
        echo "bad $key $name $(hex <"$tmp/sig")" >>"$out"
    done
done
