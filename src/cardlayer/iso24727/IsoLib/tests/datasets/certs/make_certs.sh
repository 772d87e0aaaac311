#!/bin/sh
# Makes the test certificates of the data-set tests (DER), with the key
# usages and extended key usages the tests look for.
set -e
cd "$(dirname "$0")"
make() {
    name=$1; shift
    openssl req -x509 -newkey rsa:1024 -nodes -keyout /dev/null -subj "/CN=$name" -days 3650 -outform DER \
        -out "$name.der" "$@" 2>/dev/null
}
make logon -addext keyUsage=digitalSignature -addext extendedKeyUsage=1.3.6.1.4.1.311.20.2.2
make encipher -addext keyUsage=keyEncipherment,dataEncipherment
make anyeku -addext keyUsage=digitalSignature -addext extendedKeyUsage=anyExtendedKeyUsage
make decipheronly -addext keyUsage=keyAgreement,decipherOnly
printf 'no certificate at all' > nocert.der
