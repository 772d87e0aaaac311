#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a fixed amount of processor
# time, one per core side by side, each starting from (and adding to a copy
# of) its committed corpus. A target that ends early frees its core for the
# next at once.
# Usage: scripts/fuzz.sh BUILD_DIR SECONDS [JOBS]  (JOBS defaults to the cores)
# Each target runs until it has had SECONDS of processor time and SECONDS
# have passed, so that it does as much work beside other programs (or at a
# low priority) as alone; one that sleeps ends after 30 times SECONDS.
# FUZZ_SEED fixes libFuzzer's seed, so that a run can be repeated on another
# machine; FUZZ_SEED=0 lets libFuzzer pick one. By default it follows the
# tree's commit: one seed for every run of a tree, and another for the next
# commit, whose run then tries inputs the earlier runs did not (with one
# seed for all, each run tried again exactly what the one before had tried;
# the committed corpus is replayed by the CTest programs either way).
# FUZZ_SKIP names a file of "fuzz: NAME ..." lines (an earlier run's output):
# the targets named there are not run again. FUZZ_HOLD names a file whose
# existence stops the start of further targets; those running finish.
set -uo pipefail
BUILD=${1:-build/fuzz}
SECONDS_EACH=${2:-20}
commit_seed() {
  local head
  head=$(git rev-parse --short=7 HEAD 2>/dev/null) || head=
  [ -n "$head" ] && [ $((16#$head)) -ne 0 ] && echo $((16#$head)) || echo 1
}
SEED=${FUZZ_SEED:-$(commit_seed)}
SKIP=${FUZZ_SKIP:-}
HOLD=${FUZZ_HOLD:-}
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
TICKS=$(getconf CLK_TCK)
# A run that has had its time is killed outright: libFuzzer's own interrupt
# handler allocates, and deadlocks when the signal lands inside the
# allocator. Nothing of the run is lost: its corpus copy is thrown away and
# a crashing input is written when it crashes. It is stopped first, so that
# a crash report already begun is seen and left to finish.
KILLED=$((128 + 9))
REPORT='^==[0-9]+== ?ERROR|runtime error:|^SUMMARY: |^ERROR: '

# Processor time of a running process in clock ticks, with that of the
# children it has reaped: the leak checker scans from a task of its own,
# which some targets start for most inputs. Fails once the process has
# ended (a zombie counts as ended).
cpu_ticks() {
  local stat state rest
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  # Past the command name, which is in parentheses: state is the first
  # field, user and system time the 12th and 13th, the reaped children's
  # the 14th and 15th.
  read -r state _ _ _ _ _ _ _ _ _ _ utime stime cutime cstime rest <<<"${stat##*) }"
  [ "$state" != Z ] || return 1
  echo $((utime + stime + cutime + cstime))
}

run_one() {
  local name=$1 corpus=$2
  local copy=$WORK/$name pid began ticks ours=0 rc
  mkdir -p "$copy"
  [ -d "$corpus" ] && cp -r "$corpus"/. "$copy"/ 2>/dev/null
  "$BUILD/bin/$name" -max_total_time=$((SECONDS_EACH * 30)) -seed="$SEED" -rss_limit_mb=2048 -print_final_stats=0 \
    -artifact_prefix="$ARTIFACTS/$name-" "$copy" >"$WORK/$name.log" 2>&1 &
  pid=$!
  began=$SECONDS
  while ticks=$(cpu_ticks "$pid"); do
    if [ $((SECONDS - began)) -ge "$SECONDS_EACH" ] && [ "$ticks" -ge $((SECONDS_EACH * TICKS)) ]; then
      kill -STOP "$pid" 2>/dev/null
      if grep -qE "$REPORT" "$WORK/$name.log"; then
        kill -CONT "$pid" 2>/dev/null
      else
        ours=1
        kill -KILL "$pid" 2>/dev/null
      fi
      break
    fi
    sleep 0.5
  done
  wait "$pid" 2>/dev/null
  rc=$?
  if [ $rc -eq 0 ] || { [ $ours = 1 ] && [ $rc -eq $KILLED ]; }; then
    echo "fuzz: $name ok"
  else
    echo "fuzz: $name FAILED"
    # A target that found a hang prints its threads' stacks before it ends:
    # those, with the crash report after them, tell more than the tail.
    local at
    at=$(grep -n -m 1 '^--- threads of ' "$WORK/$name.log" | cut -d: -f1)
    if [ -n "$at" ]; then
      # From the line before, which says what did not end.
      tail -n +$((at > 1 ? at - 1 : 1)) "$WORK/$name.log" | head -n 400
    else
      tail -n 40 "$WORK/$name.log"
    fi
    return 1
  fi
}

echo "fuzz seed $SEED (FUZZ_SEED=$SEED repeats these runs)"

held() { [ -n "$HOLD" ] && [ -e "$HOLD" ]; }

failed=0
running=0
while IFS='|' read -r name corpus; do
  [ -n "$name" ] || continue
  if [ -n "$SKIP" ] && grep -qE "^fuzz: $name (ok|FAILED)$" "$SKIP" 2>/dev/null; then continue; fi
  if [ $running -ge "$PARALLEL" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  held && break
  run_one "$name" "$corpus" &
  running=$((running + 1))
done <"$LIST"
while [ $running -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit $failed
