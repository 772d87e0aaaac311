#!/usr/bin/env bash
# Sets up the machine, builds every test configuration once and runs every
# test: the sanitizer build (all tests, the card rig included), the
# ThreadSanitizer build of the threaded components, the Release build users
# run (every test but the rig's), Valgrind's memcheck over the tests that
# live in Crypto++ and OpenSSL (in the Release tree), and each fuzz target
# for a fixed time. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

bash scripts/setup.sh

JOBS=$(nproc)
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# Paths under the tree are hashed relative to it, so a fresh clone in another
# folder still finds what an earlier build left in the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
FUZZ_SECONDS=${FUZZ_SECONDS:-20}
# Line tables are all the sanitizers need for their reports; full debug
# information would double the build time.
DEBUG_FLAGS=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)
status=0
started=$(date +%s)
phase() { echo "== $1 (at $(( $(date +%s) - started ))s)"; }
# QV_PRUNE_BUILDS=1 (CI sets it) removes each build tree once its tests have
# run: one sanitizer tree alone takes several gigabytes, and a clean clone
# needs no tree for a later incremental build.
prune() { [ "${QV_PRUNE_BUILDS:-0}" = 1 ] && rm -rf "$1"; return 0; }

phase "sanitizer build (address, undefined)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug "${DEBUG_FLAGS[@]}" -DQV_SANITIZE=ON -DQV_TESTS=ON >/dev/null
cmake --build build/asan -j "$JOBS"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Tests labelled release (descriptor exhaustion) run in the Release tree only.
(cd build/asan && ctest -j "$JOBS" -LE release --output-on-failure) 2>&1 | tee build/asan-ctest.log || status=1
prune build/asan

phase "ThreadSanitizer build"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug "${DEBUG_FLAGS[@]}" -DQV_TSAN=ON -DQV_TESTS=ON >/dev/null
cmake --build build/tsan -j "$JOBS"
# The card rig serves one test at a time, so its tests set the pace. Under
# ThreadSanitizer only those whose threads span processes or follow the
# readers' events run on the rig; the sanitizer tree above runs them all.
TSAN_RIG='isolib_nodemanager_rig_tests|isoservice_hub_rig_tests|isoservice_hub_notify_rig_tests|hubclient_capi_rig_tests|rig_start|rig_stop'
tsan_skip=$(cd build/tsan && ctest -N -L rig | sed -nE 's/^ *Test +#[0-9]+: ([^ ]+)$/\1/p' | grep -vxE "$TSAN_RIG" | paste -sd'|' || true)
(cd build/tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$ROOT/cmake/tsan.supp" ctest -j "$JOBS" -LE release --output-on-failure \
  ${tsan_skip:+-E "^($tsan_skip)\$"}) 2>&1 | tee build/tsan-ctest.log || status=1
prune build/tsan

phase "Release build"
# Line tables only, for the memory checker's reports.
RELEASE_FLAGS=(-DCMAKE_C_FLAGS_RELEASE="-O3 -DNDEBUG -g1" -DCMAKE_CXX_FLAGS_RELEASE="-O3 -DNDEBUG -g1")
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release "${RELEASE_FLAGS[@]}" -DQV_TESTS=ON >/dev/null
cmake --build build/release -j "$JOBS"
(cd build/release && ctest -j "$JOBS" -LE rig --output-on-failure) 2>&1 | tee build/release-ctest.log || status=1

phase "memory checker (valgrind) over the Release tree"
bash scripts/memcheck.sh build/release "$JOBS" 2>&1 | tee build/memcheck-run.log || status=1
prune build/release

phase "fuzz targets (${FUZZ_SECONDS}s each)"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DQV_FUZZ=ON -DQV_SANITIZE=ON -DQV_TESTS=OFF >/dev/null
# Only the fuzz programs and what they link: nothing else runs in this tree.
cmake --build build/fuzz -j "$JOBS" --target $(cut -d'|' -f1 build/fuzz/fuzzers.txt)
bash scripts/fuzz.sh build/fuzz "$FUZZ_SECONDS" 2>&1 | tee build/fuzz-run.log || status=1
prune build/fuzz

phase "done"
# One closing count over every configuration: CTest programs, memcheck
# programs and fuzz runs.
passed=0
failed=0
for log in build/asan-ctest.log build/tsan-ctest.log build/release-ctest.log; do
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -z "$line" ]; then
    failed=$((failed + 1))
    continue
  fi
  f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  t=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
  passed=$((passed + t - f))
  failed=$((failed + f))
done
passed=$((passed + $(grep -cE '^memcheck: [^ ]+ ok' build/memcheck-run.log || true)))
failed=$((failed + $(grep -cE '^memcheck: [^ ]+ FAILED' build/memcheck-run.log || true)))
passed=$((passed + $(grep -c '^fuzz: .* ok$' build/fuzz-run.log || true)))
failed=$((failed + $(grep -c '^fuzz: .* FAILED$' build/fuzz-run.log || true)))
[ $status -eq 0 ] && [ $failed -gt 0 ] && status=1
[ $status -ne 0 ] && [ $failed -eq 0 ] && failed=1
echo "test.sh: $passed passed, $failed failed"
exit $status
