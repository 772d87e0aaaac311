#!/bin/bash
# A short soak of cardhub under AddressSanitizer: 16 client processes call at
# random while clients are killed with kill -9 at random, and the service is
# stopped with SIGTERM and started again each round. Afterwards the service's
# descriptor count is back at its baseline, its process has no children
# (no zombies), and the service's own sanitizer reports fail the run.
# Usage: soak.sh [BUILD_DIR] [ROUNDS]   (an AddressSanitizer tree with tests)
set -euo pipefail
build=$(realpath "${1:-build/asan}")
rounds=${2:-5}
program=$build/lib/cardhub
client=$build/bin/cardhub_testclient
runtime=$(mktemp -d /tmp/cardhub-soak-XXXXXX)
chmod 700 "$runtime"
export XDG_RUNTIME_DIR=$runtime
# The service's standard streams may go nowhere: its reports go to files.
export ASAN_OPTIONS="detect_leaks=1:log_path=$runtime/sanitizer"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$runtime/sanitizer"
cleanup() {
    for p in $(pgrep -fx "$program"); do kill -9 "$p" 2>/dev/null || true; done
    rm -rf "$runtime"
}
trap cleanup EXIT
fail=0
descriptors() { ls "/proc/$1/fd" | wc -l; }
# Ended: gone, or a zombie of whoever adopted it.
gone() { while [ -e "/proc/$1" ] && [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ]; do sleep 0.05; done; }

for round in $(seq "$rounds"); do
    "$program"
    "$client" probe
    pid=$(pgrep -fx "$program")
    baseline=$(descriptors "$pid")
    pids=()
    for i in $(seq 16); do
        "$client" calls 3 & pids+=($!)
    done
    for i in $(seq 6); do
        sleep 0.$((RANDOM % 5))
        victim=${pids[$((RANDOM % 16))]}
        kill -9 "$victim" 2>/dev/null || true
    done
    for p in "${pids[@]}"; do
        s=0; wait "$p" || s=$?
        # 0: all answers right; 137: killed here. Anything else is a fault.
        if [ "$s" != 0 ] && [ "$s" != 137 ]; then echo "round $round: client exit $s"; fail=1; fi
    done
    sleep 0.3
    now=$(descriptors "$pid")
    [ "$now" = "$baseline" ] || { echo "round $round: $now descriptors, baseline $baseline"; fail=1; }
    if [ -n "$(cat /proc/$pid/task/*/children 2>/dev/null)" ]; then
        echo "round $round: the service has children"; fail=1
    fi
    kill -TERM "$pid"
    gone "$pid"
done
if ls "$runtime"/sanitizer* > /dev/null 2>&1; then
    cat "$runtime"/sanitizer*; fail=1
fi
[ $fail = 0 ] && echo "soak: $rounds rounds, no fault"
exit $fail
