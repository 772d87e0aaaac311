#!/usr/bin/env bash
# The long soaks of the client library with the card rig: 8 processes of 8
# threads over the stub methods, then 4 processes of 4 threads over the C
# interface, each for SECONDS, with clients killed and the service stopped
# and started again; then the long-connection case, 8 threads that keep
# their connections for SECONDS and must have every call answered (see
# Soak.cpp). Run it in a sanitizer tree, the
# AddressSanitizer one or the ThreadSanitizer one; the service's reports
# fail the run. Take the rig lock around it: flock /tmp/qv-rig.lock soak.sh
#
#   soak.sh [BUILD_DIR] [SECONDS]     (defaults build/asan, 180)
set -euo pipefail
root=$(cd "$(dirname "$0")/../../../.." && pwd)
build=$(realpath "${1:-$root/build/asan}")
seconds=${2:-180}
for p in hubclient_soak hubclient_capi_soak; do
  [ -x "$build/bin/$p" ] || { echo "soak: build $p in $build first" >&2; exit 1; }
done
cleanup() { "$root/scripts/rig-stop.sh" >/dev/null 2>&1 || true; }
trap cleanup EXIT
"$root/scripts/rig-start.sh" --second iso7816-t0 >/dev/null
status=0
# A hang fails the run instead of stalling it.
timeout $((seconds + 300)) "$build/bin/hubclient_soak" drive 8 8 "$seconds" rig || status=1
timeout $((seconds + 300)) "$build/bin/hubclient_capi_soak" drive 4 4 "$seconds" rig || status=1
timeout $((seconds + 300)) "$build/bin/hubclient_soak" long 8 "$seconds" rig || status=1
exit $status
