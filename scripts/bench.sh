#!/usr/bin/env bash
# Builds the Release tree with the benchmark programs and runs them (all, or
# those named). The PC/SC, APDU channel and card channel benchmarks need the
# card rig, which they start (the last with a Java card) and stop. Results are
# most meaningful on an otherwise idle machine.
# Usage: scripts/bench.sh [NAME...] (NAME burst: the burst rig test with its
# speed bounds, on a rig in namespaces of its own)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Tests stay on: several benchmarks run the module over the test fake service.
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BENCHMARKS=ON -DQV_TESTS=ON >/dev/null
cmake --build build/bench -j "$(nproc)"

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  mapfile -t names < <(ls build/bench/bench)
  names+=(burst)
fi
export TEMP=$(mktemp -d "${TMPDIR:-/tmp}/qv-bench-XXXXXX")
trap 'rm -rf "$TEMP"' EXIT
for name in "${names[@]}"; do
  echo "== $name"
  # The service that hubclient_call_bench starts waits for pcscd.
  if [ "$name" = burst ]; then
    # The burst rig test with its speed bounds: 25 new clients a processor
    # beside a signing application, on a rig of its own.
    QV_BURST_BENCH=1 scripts/rig-ns.sh bash -c 'scripts/rig-start.sh --removed --second iso7816-t0 >/dev/null &&
      build/bench/bin/tarvopkcs11_burst_rig_tests; status=$?; scripts/rig-stop.sh >/dev/null; exit $status' || true
  elif [ "$name" = pcscplug_bench ] || [ "$name" = isolib_channel_bench ] || [ "$name" = isolib_keypair_bench ] || [ "$name" = tarvo_bnx_bench ] || [ "$name" = tarvo_halcyte_bench ] || [ "$name" = hubclient_call_bench ] || [[ "$name" == *_rig_bench ]]; then
    scripts/rig-start.sh >/dev/null
    "build/bench/bench/$name" || true
    scripts/rig-stop.sh >/dev/null
  elif [ "$name" = cardplugin_channel_bench ] || [ "$name" = tarvocardplugin_recognition_bench ]; then
    scripts/rig-start.sh --profile javacard >/dev/null
    "build/bench/bench/$name" || true
    scripts/rig-stop.sh >/dev/null
  elif [ "$name" = tarvoappletplugin_discovery_bench ] || [ "$name" = tarvoappletplugin_init_bench ]; then
    scripts/rig-start.sh --profile qvapplet >/dev/null
    "build/bench/bench/$name" || true
    scripts/rig-stop.sh >/dev/null
  else
    "build/bench/bench/$name"
  fi
done
