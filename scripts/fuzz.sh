#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a fixed time, one per core
# side by side, each starting from (and adding to a copy of) its committed
# corpus. A target that ends early frees its core for the next at once.
# Usage: scripts/fuzz.sh BUILD_DIR SECONDS [JOBS]  (JOBS defaults to the cores)
# FUZZ_SEED fixes libFuzzer's seed (default 1), so that a run can be repeated
# on another machine; FUZZ_SEED=0 lets libFuzzer pick one.
set -uo pipefail
BUILD=${1:-build/fuzz}
SECONDS_EACH=${2:-20}
SEED=${FUZZ_SEED:-1}
LIST=$BUILD/fuzzers.txt
[ -f "$LIST" ] || { echo "fuzz.sh: no fuzz targets listed in $LIST"; exit 0; }
# Each fuzzer runs on one thread: one per core. More at once would only
# share the cores, each target getting less than its time's worth.
PARALLEL=${3:-$(nproc)}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
# Targets that keep a fixture for the whole process never remove its
# folders; they land here and go with the run.
export TMPDIR=$WORK/tmp
mkdir -p "$TMPDIR"
# Inputs that crash are kept beside the build for replay.
ARTIFACTS=$BUILD/fuzz-artifacts
mkdir -p "$ARTIFACTS"

run_one() {
  local name=$1 corpus=$2
  local copy=$WORK/$name
  mkdir -p "$copy"
  [ -d "$corpus" ] && cp -r "$corpus"/. "$copy"/ 2>/dev/null
  if "$BUILD/bin/$name" -max_total_time="$SECONDS_EACH" -seed="$SEED" -rss_limit_mb=2048 -print_final_stats=0 \
       -artifact_prefix="$ARTIFACTS/$name-" "$copy" >"$WORK/$name.log" 2>&1; then
    echo "fuzz: $name ok"
  else
    echo "fuzz: $name FAILED"; tail -n 40 "$WORK/$name.log"; return 1
  fi
}

failed=0
running=0
while IFS='|' read -r name corpus; do
  [ -n "$name" ] || continue
  if [ $running -ge "$PARALLEL" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_one "$name" "$corpus" &
  running=$((running + 1))
done <"$LIST"
while [ $running -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit $failed
