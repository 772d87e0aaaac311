#!/usr/bin/env bash
# Sets up, builds, and runs the main job of the highest layer built so far:
# the ISO 24727 framework in process, over the reader layer's PC/SC
# provider. Starts the card rig, runs isoframeworkdemo while cards are
# inserted into and removed from the rig's readers, then stops the rig.
# isoframeworkdemo registers itself as a client, prints every
# card-application path with a summary of its capability record, and
# prints the notifications as cards come and go; for the card-management
# application of each recognised card it opens a connection, prints
# CardApplicationList and the decoded access rules, and closes it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"

# A configuration of the demo's own, found through APPDATA, naming the
# PC/SC provider.
demo_dir=$(mktemp -d "${TMPDIR:-/tmp}/qv-demo-XXXXXX")
demo_pid=
cleanup() {
  [ -n "$demo_pid" ] && kill -TERM "$demo_pid" 2>/dev/null && wait "$demo_pid" 2>/dev/null || true
  scripts/rig-stop.sh >/dev/null 2>&1 || true
  rm -rf "$demo_dir"
}
trap cleanup EXIT
export APPDATA=$demo_dir/apps TEMP=$demo_dir/temp
mkdir -p "$APPDATA/Tarvo/Veldmark/conf" "$TEMP"
cat >"$APPDATA/Tarvo/Veldmark/conf/Quorvane.conf" <<'CONF'
IFD
{
  Provider
  {
    pcscplug ""
  }
  ProviderMonitoringInterval 1
}
CONF

scripts/rig-start.sh --removed >/dev/null
build/release/bin/isoframeworkdemo &
demo_pid=$!
sleep 2
echo "demo: inserting a Brellin card into reader 0"
scripts/rig-card.sh --reader 0 insert rec-brellin-cplc >/dev/null
sleep 2
echo "demo: inserting a Gemalto card into reader 1"
scripts/rig-card.sh --reader 1 insert rec-gemalto >/dev/null
sleep 2
echo "demo: removing the card from reader 0"
scripts/rig-card.sh --reader 0 remove >/dev/null
sleep 2
echo "demo: stopping the reader service"
scripts/rig-pcscd.sh stop >/dev/null
sleep 3
echo "demo: starting the reader service again"
scripts/rig-pcscd.sh start >/dev/null
sleep 3
kill -TERM "$demo_pid"
wait "$demo_pid" || true
demo_pid=
