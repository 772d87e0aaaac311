#!/usr/bin/env bash
# Sets up the machine, builds every test configuration once and runs every
# test: the sanitizer build (all tests, the card rig included), the
# ThreadSanitizer build of the threaded components, the Release build users
# run (every test but the rig's, and on the rig the module's fork, which the
# sanitizer trees skip), Valgrind's memcheck over the tests that
# live in Crypto++ and OpenSSL (in the Release tree), and each fuzz target
# for a fixed amount of processor time. Prints each phase's time, then the
# closing count as its last line. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

# The build writes the tree's own paths into the test programs (data
# folders, rig scripts, the programs they start), so a clone in another
# folder would miss the compiler cache for every such file (about 130 of the
# sanitizer tree's 1,050, several seconds each). As root, the run sees the
# tree at one fixed path in a mount namespace of its own, whatever folder
# the clone is in; elsewhere it builds where the tree lies. In that
# namespace /tmp is a tmpfs of its own, as systemd's tmp.mount makes it on
# many machines, while the tree stays on the disk: every test must pass with
# its temporary folders on another filesystem than the tree
# (QV_TMPFS_TMP=0 keeps the machine's /tmp).
FIXED_TREE=${QV_FIXED_TREE-/var/tmp/quorvane-tree}
if [ -z "${QV_IN_FIXED_TREE:-}" ] && [ -n "$FIXED_TREE" ] && [ "$PWD" != "$FIXED_TREE" ] &&
  [ "$(id -u)" = 0 ] && mkdir -p "$FIXED_TREE" 2>/dev/null &&
  unshare --mount --propagation private true 2>/dev/null; then
  export QV_IN_FIXED_TREE=1
  exec unshare --mount --propagation private bash -c \
    'if mount --bind "$1" "$2"; then cd "$2"; else cd "$1"; fi &&
     if [ "${QV_TMPFS_TMP:-1}" = 1 ] && mount -t tmpfs -o mode=1777 tmpfs /tmp; then
       echo "temporary folder: /tmp is a tmpfs of this run'"'"'s own"
     fi && exec bash scripts/test.sh' fixed-tree \
    "$PWD" "$FIXED_TREE"
fi
ROOT=$PWD

bash scripts/setup.sh

# The rig tests run on several card rigs side by side where namespaces can
# be made: each rig in mount, network, pid and IPC namespaces of its own
# (scripts/rig-set.sh, which the rig fixture runs; QV_RIGS says how many),
# and CTest hands each rig test one of them through the resource spec below
# (the tests ask for RESOURCE_GROUPS rigs:1; scripts/rig-enter.sh enters the
# rig). One rig for every two processors, at least four: on eight busy
# processors the rig tests alone took 818 s on one rig, 220 s on four and
# 120 s on eight, where a test lost a race with the card, and the other
# tests need processors too; on two processors the rig tests mostly wait on
# the card, and four rigs there took the sanitizer tests from 620 s (two
# rigs, two programs at a time, the processors idle 60 % of the time) to
# 294 s. Elsewhere one rig serves one test at a time, as a plain ctest does.
rigs_here() {
  [ "$(id -u)" = 0 ] || { echo "not root"; return; }
  command -v nsenter >/dev/null && command -v ip >/dev/null || { echo "nsenter or ip missing"; return; }
  unshare --mount --net --pid --ipc --fork --mount-proc true 2>/dev/null || echo "unshare refused"
}
rig_obstacle=$(rigs_here)
if [ -z "$rig_obstacle" ]; then
  RIGS=${QV_RIGS:-$(($(nproc) / 2 < 4 ? 4 : $(nproc) / 2))}
  echo "card rigs: $RIGS side by side, each in namespaces of its own"
else
  RIGS=1
  echo "one card rig: namespaces cannot be made here ($rig_obstacle)"
fi
export QV_RIGS=$RIGS
# Each rig's /tmp is a tmpfs too.
export QV_RIG_TMPFS=${QV_RIG_TMPFS:-1}
mkdir -p build
RIG_SPEC=$ROOT/build/rig-spec.json
{
  printf '{"version": {"major": 1, "minor": 0}, "local": [{"rigs": ['
  for n in $(seq 0 $((RIGS - 1))); do
    [ "$n" = 0 ] || printf ', '
    printf '{"id": "%s", "slots": 1}' "$n"
  done
  printf ']}]}\n'
} >"$RIG_SPEC"

JOBS=$(nproc)
# CTest runs more programs than there are processors in the Release tree,
# where many programs wait on time-outs or on the processes they start (eleven
# of the longest programs held to two processors: 49 s at -j4, 55 s at -j6,
# 67 s at -j3, 87 to 104 s at -j2). The sanitizer and ThreadSanitizer trees
# run one per processor, but at least two besides one on each rig: a rig
# test mostly waits on the card (see above). More than one per processor
# once slowed their programs on two processors, when the rig tests ran one
# after another with the builds beside them.
TEST_JOBS=${QV_TEST_JOBS:-$((JOBS + 2))}
SANITIZER_JOBS=$((JOBS < RIGS + 2 ? RIGS + 2 : JOBS))
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# Paths under the tree are hashed relative to it, so a fresh clone in another
# folder still finds what an earlier build left in the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
# Each fuzz target's processor time: 5 s per processor, at most 20. On two
# processors, once the tests ran several programs at a time, the targets'
# 20 s each (1,200 processor seconds) set the run's length: the fuzz phase
# took 440 s. Every tree fuzzes with a seed of its own (scripts/fuzz.sh),
# so runs add up rather than repeat.
FUZZ_SECONDS=${FUZZ_SECONDS:-$((JOBS * 5 < 20 ? JOBS * 5 : 20))}
status=0
started=$(date +%s)
# Each phase's time, printed before the closing count.
times=()
phase_name=
phase_start=$started
phase() {
  local now
  now=$(date +%s)
  [ -n "$phase_name" ] && times+=("$(printf '%6ss  %s' $((now - phase_start)) "$phase_name")")
  phase_name=$1
  phase_start=$now
  echo "== $1 (at $((now - started))s)"
}
# QV_PRUNE_BUILDS=1 (CI sets it) removes each build tree once its tests have
# run: one sanitizer tree alone takes several gigabytes, and a clean clone
# needs no tree for a later incremental build.
# The tree is moved aside at once and removed beside the next phases, at the
# lowest input/output priority: removing a sanitizer tree took up to 110 s
# on a busy disk. The run waits for the removals before its summary.
pruning=()
prune() {
  [ "${QV_PRUNE_BUILDS:-0}" = 1 ] || return 0
  local gone=$1.pruned.$$
  if mv "$1" "$gone" 2>/dev/null; then
    ionice -c 3 rm -rf "$gone" &
    pruning+=($!)
  else
    rm -rf "$1"
  fi
  return 0
}
# Trees an interrupted run left half removed.
for gone in build/*.pruned.*; do
  [ -d "$gone" ] || continue
  ionice -c 3 rm -rf "$gone" &
  pruning+=($!)
done
# The later trees run the same tests: with the sanitizer tree's times CTest
# starts the longest first, so that no long test is left to run alone at
# the end while the other cores idle.
# A fresh sanitizer tree starts from the times of an earlier run
# (scripts/ctest-costs.txt, two processors, four rigs): without them its
# longest rig test started last and ran alone for a minute and a half.
COSTS=build/ctest-costs.txt
take_costs() { cp "$1/Testing/Temporary/CTestCostData.txt" "$COSTS" 2>/dev/null || true; }
give_costs() {
  local from=${2:-$COSTS}
  [ -f "$from" ] || return 0
  mkdir -p "$1/Testing/Temporary"
  [ -f "$1/Testing/Temporary/CTestCostData.txt" ] || cp "$from" "$1/Testing/Temporary/CTestCostData.txt"
}

# The command's own trees, apart from the trees a user configures by hand
# or the demo builds (build/release among them): those lie at the clone's
# own path, these at the fixed one, and CMake takes a tree only at the path
# it was made at. The same depth as build/release, so that the compiler
# cache serves the demo's Release tree from this one's.
tree_dir() { echo "build/test-$1"; }
source scripts/tree-common.sh
# Each tree's configure and build. Each tree builds only what it runs
# (qv_tree_runs in cmake/QvProject.cmake): the Release tree no rig test, the
# ThreadSanitizer tree only the rig tests labelled tsan, the fuzz tree only
# the fuzz programs.
configure_tree() {
  # Line tables are all the sanitizers need for their reports; full debug
  # information would double the build time.
  local debug=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1) dir
  dir=$(tree_dir "$1")
  # A tree of a run outside the fixed path (not as root, or another
  # QV_FIXED_TREE).
  tree_fit "$dir"
  case $1 in
    asan) cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug "${debug[@]}" -DQV_SANITIZE=ON -DQV_TESTS=ON ;;
    tsan) cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug "${debug[@]}" -DQV_TSAN=ON -DQV_TESTS=ON ;;
    # Line tables only, for the memory checker's reports. Of the rig's
    # tests only those that fork beside the module's threads, which neither
    # sanitizer runtime follows (label release-rig).
    release) cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_C_FLAGS_RELEASE="-O3 -DNDEBUG -g1" -DCMAKE_CXX_FLAGS_RELEASE="-O3 -DNDEBUG -g1" \
      -DQV_TESTS=ON -DQV_RIG_TESTS=OFF -DQV_RELEASE_RIG_TESTS=ON ;;
    fuzz) CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
      -DQV_FUZZ=ON -DQV_SANITIZE=ON -DQV_TESTS=OFF ;;
  esac >/dev/null
}
make_tree() {
  if [ "$1" = fuzz ]; then
    # Only the fuzz programs and what they link: nothing else runs there.
    cmake --build build/test-fuzz -j "$JOBS" --target $(cut -d'|' -f1 build/test-fuzz/fuzzers.txt)
  else
    cmake --build "$(tree_dir "$1")" -j "$JOBS"
  fi
}
# The later trees build beside the earlier trees' tests, one after the
# other: the rig's tests mostly wait on readers and the card simulator, which
# leaves cores idle. The builds run at the
# lowest priority, so they take only what the tests leave. Each
# tree's build phase then waits for its build, shows its output and builds
# whatever is left at full speed (all of it with QV_OVERLAP_BUILDS=0).
OVERLAP=${QV_OVERLAP_BUILDS:-1}
ahead_pid=
start_ahead() {
  [ "$OVERLAP" = 1 ] || return 0
  rm -f build/*-ahead.done
  export JOBS FUZZ_SECONDS
  export -f tree_dir tree_fit configure_tree make_tree
  # Its own session, so that an early exit stops the whole build. With the
  # kernel's automatic grouping (sched_autogroup) a new session is a group
  # of its own that shares the processors equally with the tests' group,
  # whatever the nice value inside it: the group itself is made nice too.
  # The kernel refuses rapid changes (EAGAIN), hence the retries.
  setsid -w nice -n 19 ionice -c 2 -n 7 bash -c '
    if [ -w /proc/self/autogroup ]; then
      for try in 1 2 3 4 5 6 7 8 9 10; do
        echo 19 2>/dev/null >/proc/self/autogroup && break
        sleep 0.2
      done
    fi
    for tree in "$@"; do
      began=$SECONDS
      { configure_tree "$tree" && make_tree "$tree"; } >"build/$tree-ahead.log" 2>&1 &&
        built=1 || built=0
      echo "(configured and built beside the tests in $((SECONDS - began))s)" >>"build/$tree-ahead.log"
      touch "build/$tree-ahead.done"
    done
    # Then the fuzz targets take what the tests leave (the ThreadSanitizer
    # and Release tests leave about half of the processors idle, the rig
    # tests more), until the Release tests end; the fuzz phase runs the
    # rest.
    if [ "$built" = 1 ] && [ "$tree" = fuzz ]; then
      FUZZ_HOLD=build/fuzz-hold bash scripts/fuzz.sh build/test-fuzz "$FUZZ_SECONDS" "$JOBS" >build/fuzz-ahead-run.log 2>&1
    fi
    touch build/fuzz-ahead-run.done' ahead "$@" &
  ahead_pid=$!
}
# Ends the fuzzing begun beside the tests: no further target starts, and
# those running finish their time before the memory checker begins.
hold_ahead_fuzz() {
  [ -n "$ahead_pid" ] || return 0
  touch build/fuzz-hold
  if [ -e build/fuzz-ahead.done ]; then
    while [ ! -e build/fuzz-ahead-run.done ] && kill -0 "$ahead_pid" 2>/dev/null; do sleep 1; done
  fi
  return 0
}
# Under errexit a failing kill (the group is usually gone by now) would
# turn the script's exit status into 1.
stop_ahead() {
  if [ -n "$ahead_pid" ]; then kill -- -"$ahead_pid" 2>/dev/null || true; fi
}
# The long steps (builds, test runs, memory checker, fuzzing) run in the
# background while the script waits for them: a signal to the script alone
# (a CI time-out) runs its trap at once rather than after the step, and the
# trap ends the step.
# Each step is a process group of its own (job control on for its start):
# a signal that reaches the step's own shell first (a TERM to every process
# named as this script, as pkill -f or killall send it) leaves what runs
# below it (ctest and its tests) in that group, where the stop finds it.
step_pid=
step() {
  set -m
  ( "$@" ) &
  step_pid=$!
  set +m
  local rc=0
  wait "$step_pid" || rc=$?
  step_pid=
  return "$rc"
}
# Ends a process and everything below it. The whole tree is listed first:
# a parent's end hands its children to init.
end_tree() {
  local pids=("$1") alive=() at=0 p _
  while [ "$at" -lt ${#pids[@]} ]; do
    for p in $(pgrep -P "${pids[$at]}"); do pids+=("$p"); done
    at=$((at + 1))
  done
  kill -TERM "${pids[@]}" 2>/dev/null
  for _ in $(seq 1 50); do
    alive=()
    for p in "${pids[@]}"; do
      # Ended but not yet reaped counts as gone.
      [ "$(awk '{print $3}' "/proc/$p/stat" 2>/dev/null || echo Z)" = Z ] || alive+=("$p")
    done
    [ ${#alive[@]} -gt 0 ] || return 0
    sleep 0.1
  done
  kill -KILL "${alive[@]}" 2>/dev/null
  return 0
}
# The trees whose tests this run began: only their rigs are this run's. A
# rig of another tree (a developer's ctest beside the run) is not, nor one
# in this run's namespaces that the tree's own start did not make
# (rig-set.sh tells them apart).
rig_trees=()
# Every way out (the end, a failure, Ctrl-C, a CI time-out's signal) stops
# what the run started: the step under way, the builds and fuzzing begun
# beside the tests, the tree removals, and the card rigs of the trees it
# tested. The rigs' holders and daemons run in sessions of their own, so a
# signal to the run's process group leaves them running.
finish() {
  # Nothing here may end it early: a kill of a process already gone fails.
  set +e
  trap - EXIT
  trap '' INT TERM HUP
  stop_ahead
  if [ -n "$step_pid" ]; then
    end_tree "$step_pid"
    kill -TERM -- -"$step_pid" 2>/dev/null
    sleep 0.5
    kill -KILL -- -"$step_pid" 2>/dev/null
  fi
  [ ${#pruning[@]} -eq 0 ] || kill "${pruning[@]}" 2>/dev/null
  local tree
  for tree in "${rig_trees[@]}"; do
    [ -d "$tree/rigs" ] && scripts/rig-set.sh stop "$tree/rigs" >/dev/null 2>&1
  done
  return 0
}
interrupted() {
  echo "test.sh: $1; stopping the builds, tests and card rigs it started" >&2
  exit "$2"
}
trap finish EXIT
trap 'interrupted interrupted 130' INT
trap 'interrupted terminated 143' TERM
trap 'interrupted "hung up" 129' HUP
build_tree() {
  if [ -n "$ahead_pid" ]; then
    while [ ! -e "build/$1-ahead.done" ] && kill -0 "$ahead_pid" 2>/dev/null; do sleep 1; done
    cat "build/$1-ahead.log" 2>/dev/null || true
  else
    configure_tree "$1"
  fi
  make_tree "$1"
}
# A test that fails, then passes when run again alone, is reported by name at
# the end but does not fail the run: the rig and the timing tests share one
# machine with the builds beside them. A test that fails twice fails the run.
test_tree() {
  rig_trees+=("$1")
  step run_ctest "$@"
}
run_ctest() {
  local tree=$1 log=$2 jobs=$3
  shift 3
  (cd "$tree" && ctest -j "$jobs" --resource-spec-file "$RIG_SPEC" --output-on-failure "$@") 2>&1 | tee "$log" &&
    return 0
  grep -q 'The following tests FAILED' "$log" || return 1
  echo "== running the failed tests of $tree again, one at a time"
  (cd "$tree" && ctest --rerun-failed --resource-spec-file "$RIG_SPEC" --output-on-failure "$@") 2>&1 |
    tee "$log.again" || return 1
  return 0
}
# The names under CTest's "The following tests FAILED:" in a log.
failed_names() {
  [ -f "$1" ] || return 0
  sed -n '/The following tests FAILED:/,/^[^ \t]/p' "$1" | grep -E '^[[:space:]]+[0-9]+ - ' |
    sed -E 's/^[[:space:]]+[0-9]+ - ([^ ]+).*/\1/'
}
# A few telling lines of a failed test's output in a CTest log: the end of
# the run is what a CI summary keeps, and the full log may be gone.
failure_excerpt() {
  local log=$1 name=$2 lines=${3:-8} out
  out=$(awk -v name="$name" '
    $0 ~ ("Test +#[0-9]+: " name " ") { on = 1; next }
    on && ($0 ~ /^ *Start +[0-9]+: / || $0 ~ /^ *[0-9]+\/[0-9]+ Test +#/ || $0 ~ /tests passed/) { on = 0 }
    on { print }' "$log")
  { grep -E 'FAULT|Failure|FAILED|Expected|Which is|Value of|Actual:|ERROR|Sanitizer|SUMMARY|terminate|Timeout' <<<"$out" ||
      tail -n 6 <<<"$out"; } | head -n "$lines" | cut -c1-200 | sed 's/^/    | /'
}
memcheck_run() { bash scripts/memcheck.sh build/test-release "$JOBS" 2>&1 | tee build/memcheck-run.log; }
fuzz_run() {
  { cat build/fuzz-ahead-run.log
    FUZZ_SKIP=build/fuzz-ahead-run.log bash scripts/fuzz.sh build/test-fuzz "$FUZZ_SECONDS" "$JOBS"; } 2>&1 |
    tee build/fuzz-run.log
}
ahead_note=
[ "$OVERLAP" = 1 ] && ahead_note=" (what is left; begun beside the earlier tests)"

phase "sanitizer build (address, undefined)"
mkdir -p build
# An earlier run's fuzzing must not count for this one.
rm -f build/fuzz-ahead-run.* build/fuzz-ahead-count build/fuzz-hold
step build_tree asan
phase "sanitizer tests"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
start_ahead tsan release fuzz
give_costs build/test-asan scripts/ctest-costs.txt
test_tree build/test-asan build/asan-ctest.log "$SANITIZER_JOBS" || status=1
take_costs build/test-asan
prune build/test-asan

phase "ThreadSanitizer build$ahead_note"
step build_tree tsan
phase "ThreadSanitizer tests"
give_costs build/test-tsan
TSAN_OPTIONS="halt_on_error=1 suppressions=$ROOT/cmake/tsan.supp" test_tree build/test-tsan build/tsan-ctest.log "$SANITIZER_JOBS" || status=1
prune build/test-tsan

phase "Release build$ahead_note"
step build_tree release
phase "Release tests"
give_costs build/test-release
test_tree build/test-release build/release-ctest.log "$TEST_JOBS" || status=1
hold_ahead_fuzz

phase "memory checker (valgrind) over the Release tree"
step memcheck_run || status=1
prune build/test-release

phase "fuzz build$ahead_note"
step build_tree fuzz
# Targets already run beside the tests are not run again.
touch build/fuzz-ahead-run.log
grep -cE '^fuzz: [^ ]+ (ok|FAILED)$' build/fuzz-ahead-run.log >build/fuzz-ahead-count || true
phase "fuzz targets (${FUZZ_SECONDS}s of processor time each, $JOBS at a time; $(cat build/fuzz-ahead-count) run beside the tests)"
step fuzz_run || status=1
prune build/test-fuzz

[ ${#pruning[@]} -eq 0 ] || wait "${pruning[@]}" || true
phase "done"
# One closing count over every configuration: CTest programs, memcheck
# programs and fuzz runs.
passed=0
failed=0
flaky=()
broken=()
for log in build/asan-ctest.log build/tsan-ctest.log build/release-ctest.log; do
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -z "$line" ]; then
    failed=$((failed + 1))
    continue
  fi
  f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  t=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
  # What failed once and passed alone counts as passed, and is named below.
  if [ "$f" -gt 0 ] && [ -f "$log.again" ]; then
    again=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log.again" | tail -n 1 || true)
    if [ -n "$again" ]; then
      f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$again")
      for name in $(failed_names "$log"); do
        grep -qE "^[[:space:]]+[0-9]+ - $name " <<<"$(sed -n '/The following tests FAILED:/,$p' "$log.again")" ||
          flaky+=("$name (${log#build/})")
      done
    fi
  fi
  for name in $(failed_names "$log.again"); do broken+=("$name (${log#build/})"); done
  [ -f "$log.again" ] || for name in $(failed_names "$log"); do broken+=("$name (${log#build/})"); done
  passed=$((passed + t - f))
  failed=$((failed + f))
done
passed=$((passed + $(grep -cE '^memcheck: [^ ]+ ok' build/memcheck-run.log || true)))
failed=$((failed + $(grep -cE '^memcheck: [^ ]+ FAILED' build/memcheck-run.log || true)))
passed=$((passed + $(grep -c '^fuzz: .* ok$' build/fuzz-run.log || true)))
failed=$((failed + $(grep -c '^fuzz: .* FAILED$' build/fuzz-run.log || true)))
[ $status -eq 0 ] && [ $failed -gt 0 ] && status=1
[ $status -ne 0 ] && [ $failed -eq 0 ] && failed=1
echo "== phase times (total $(($(date +%s) - started))s)"
printf '%s\n' "${times[@]}"
for name in "${flaky[@]}"; do
  echo "failed once, passed when run again: $name"
  log=build/${name##*(}
  failure_excerpt "${log%)}" "${name%% *}" 4 || true
done
for name in "${broken[@]}"; do
  echo "FAILED: $name"
  log=build/${name##*(}
  log=${log%)}
  [ -f "$log.again" ] && log=$log.again
  failure_excerpt "$log" "${name%% *}" || true
done
grep -E '^(memcheck|fuzz): .* FAILED' build/memcheck-run.log build/fuzz-run.log 2>/dev/null | sed 's/^[^:]*://' || true
echo "test.sh: $passed passed, $failed failed"
exit $status
