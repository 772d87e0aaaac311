#!/usr/bin/env bash
# The organizer's long soak on the card rig: 500 removals and insertions of
# a Java card on both readers with random delays, under slot-list, slot,
# session and slot-event threads (see OrganizerSoak.cpp). Run it in a
# sanitizer tree, the AddressSanitizer one (leaks) or the ThreadSanitizer
# one (races), under the rig lock: flock /tmp/qv-rig.lock soak.sh
#
#   soak.sh [BUILD_DIR] [ROUNDS]     (defaults build/asan, 250: 500 changes)
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=$(realpath "${1:-$root/build/asan}")
rounds=${2:-250}
program=$build/bin/tarvopkcs11_organizer_soak
[ -x "$program" ] || { echo "soak: build tarvopkcs11_organizer_soak in $build first" >&2; exit 1; }
cleanup() { "$root/scripts/rig-stop.sh" >/dev/null 2>&1 || true; }
trap cleanup EXIT
"$root/scripts/rig-start.sh" --second iso7816-t0 >/dev/null
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1 suppressions=$root/cmake/tsan.supp}
# About 1 s per change on the rig (500 in about 9 minutes); a hang fails the
# run instead of stalling it.
QV_ORGANIZER_SOAK_ROUNDS=$rounds timeout $((rounds * 8 + 300)) "$program"
