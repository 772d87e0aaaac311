#!/usr/bin/env bash
# Soak run of the framework facade over the card rig (FrameworkRigTest.Soak):
# three clients Initialize, register and read notifications, connect to
# applications, query capability records and algorithms, close and
# Terminate, while ROUNDS random card insertions and removals go on in both
# readers. Fails when a client's card-added and card-removed entries do not
# alternate or differ in number from the card nodes the event bus carried,
# when a client is left registered, or when the run hangs; in a sanitizer
# build LeakSanitizer reports leaks at exit, in a ThreadSanitizer build races
# and lock-order inversions fail it. The rig is one per machine: run it under
# `flock /tmp/qv-rig.lock`.
#
#   soak.sh [BUILD_DIR] [ROUNDS]     (defaults build/asan, 200)
set -euo pipefail
root=$(cd "$(dirname "$0")/../../../../../.." && pwd)
build=${1:-$root/build/asan}
rounds=${2:-200}
program=$build/bin/isolib_framework_rig_tests
[ -x "$program" ] || { echo "soak: build isolib_framework_rig_tests in $build first" >&2; exit 1; }
scripts=$root/scripts
trap '"$scripts/rig-stop.sh" >/dev/null 2>&1 || true' EXIT
"$scripts/rig-start.sh" --second iso7816-t0 >/dev/null
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1 detect_deadlocks=1 suppressions=$root/cmake/tsan.supp}
QV_SOAK_ROUNDS=$rounds timeout $((rounds * 15 + 120)) "$program" --gtest_filter=FrameworkRigTest.Soak
