#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the card rig need.
# Idempotent and quick when everything is already there.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev llvm
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-all-dev libcrypto++-dev libssl-dev openssl zlib1g-dev libminizip-dev uuid-dev asn1c
  pcscd libpcsclite-dev vsmartcard-vpcd pcsc-tools opensc libp11-kit-dev gnutls-bin p11-kit libnss3-tools
  python3 python3-cryptography python3-pycryptodome python3-pykcs11 python3-pyasn1
  procps psmisc iproute2 valgrind mold patchelf
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    SUDO=sudo
  else
    SUDO=
  fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# A pcscd of the machine (or its socket unit) is left as it is: the card
# rigs run beside it in namespaces of their own.
