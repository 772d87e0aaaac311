#!/bin/bash
# Measures cardhub: the time from its start until its socket serves, the
# time a second start takes to exit, and the CPU the service uses over 10 s
# while 20 clients are connected and idle and one of them waits in
# CardApplicationNotify without limit (the test host, whose Notify waits).
# Usage: measure.sh [BUILD_DIR]   (a tree built with -DQV_TESTS=ON)
set -euo pipefail
build=$(realpath "${1:-build/asan}")
program=$build/lib/cardhub
host=$build/bin/cardhub_testhost
client=$build/bin/cardhub_testclient
runtime=$(mktemp -d /tmp/cardhub-measure-XXXXXX)
chmod 700 "$runtime"
export XDG_RUNTIME_DIR=$runtime
clients=()
cleanup() {
    for c in "${clients[@]}"; do kill -9 "$c" 2>/dev/null || true; done
    for p in $(pgrep -fx "$program") $(pgrep -fx "$host"); do kill "$p" 2>/dev/null || true; done
    rm -rf "$runtime"
}
trap cleanup EXIT
ms() { date +%s%N; }
# Ended: gone, or a zombie of whoever adopted it.
gone() { while [ -e "/proc/$1" ] && [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ]; do sleep 0.05; done; }

t0=$(ms)
"$program"
until "$client" probe 2>/dev/null; do sleep 0.005; done
t1=$(ms)
echo "start until the socket serves: $(((t1 - t0) / 1000000)) ms"
t0=$(ms)
status=0
"$program" || status=$?
t1=$(ms)
echo "second start: exit status $status after $(((t1 - t0) / 1000000)) ms"
first=$(pgrep -fx "$program")
kill "$first"
gone "$first"

"$host"
pid=$(pgrep -fx "$host")
for i in $(seq 20); do
    "$client" idle & clients+=($!)
done
"$client" notify & clients+=($!)
# Settled: every key agreement done, 21 busy workers and one idle.
workers() { grep -lx cardhub-worker /proc/$pid/task/*/comm 2>/dev/null | wc -l; }
until [ "$(workers)" = 22 ]; do sleep 0.1; done
sleep 2
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
before=$(ticks)
sleep 10
after=$(ticks)
echo "idle with 21 connections, one in Notify: $(((after - before) * 1000 / hz)) ms of CPU in 10 s" \
     "($(awk "BEGIN{printf \"%.2f\", ($after - $before) * 100 / ($hz * 10)}")% of one core)," \
     "$(ls /proc/$pid/task | wc -l) threads"
