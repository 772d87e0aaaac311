#!/usr/bin/env bash
# Soak run of the node manager over the card rig: ROUNDS random insertions,
# resets and removals of cards in both readers with random pauses while a
# thread queries the tree (NodeManagerRigTest.Soak). Fails when an announced
# card node is not announced removed exactly once, an event names a node
# never announced, or the run hangs; in a sanitizer build LeakSanitizer
# reports leaks at exit. The rig is one per machine: run it under
# `flock /tmp/qv-rig.lock`.
#
#   soak.sh [BUILD_DIR] [ROUNDS]     (defaults build/asan, 200)
set -euo pipefail
root=$(cd "$(dirname "$0")/../../../../../.." && pwd)
build=${1:-$root/build/asan}
rounds=${2:-200}
program=$build/bin/isolib_nodemanager_rig_tests
[ -x "$program" ] || { echo "soak: build isolib_nodemanager_rig_tests in $build first" >&2; exit 1; }
scripts=$root/scripts
trap '"$scripts/rig-stop.sh" >/dev/null 2>&1 || true' EXIT
"$scripts/rig-start.sh" --second iso7816-t0 >/dev/null
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Each card move takes a few seconds on the rig; a hang fails the run.
QV_SOAK_ROUNDS=$rounds timeout $((rounds * 15 + 120)) "$program" --gtest_filter=NodeManagerRigTest.Soak
