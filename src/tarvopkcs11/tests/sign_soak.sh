#!/usr/bin/env bash
# The long signing soak on the card rig: 4 threads make 1,000 signatures
# each while the other reader's card comes and goes (see SignSoak.cpp). Run
# it in a sanitizer tree, the AddressSanitizer one (leaks) or the
# ThreadSanitizer one (races), under the rig lock:
#   flock /tmp/qv-rig.lock sign_soak.sh
#
#   sign_soak.sh [BUILD_DIR] [SIGNATURES] [THREADS]   (defaults build/asan, 1000, 4)
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=$(realpath "${1:-$root/build/asan}")
program=$build/bin/tarvopkcs11_sign_soak
[ -x "$program" ] || { echo "sign_soak: build tarvopkcs11_sign_soak in $build first" >&2; exit 1; }
cleanup() { "$root/scripts/rig-stop.sh" >/dev/null 2>&1 || true; }
trap cleanup EXIT
"$root/scripts/rig-start.sh" --second iso7816-t0 >/dev/null
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1 suppressions=$root/cmake/tsan.supp}
# A hang fails the run instead of stalling it.
QV_SIGN_SOAK_SIGNATURES=${2:-1000} QV_SIGN_SOAK_THREADS=${3:-4} timeout 3600 "$program"
