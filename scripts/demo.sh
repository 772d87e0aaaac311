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
# Then the plain C program hubclientdemo does the same over libhubclient.so
# and the card service cardhub, which the library starts: it prints each
# call and its code (paths, capability records, a connection to a card
# application, its access rules, DIDs, random bytes, the calls the service
# does not serve) and the notifications while a card leaves and comes back.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"

# A configuration of the demo's own, found through APPDATA, naming the
# PC/SC provider.
demo_dir=$(mktemp -d "${TMPDIR:-/tmp}/qv-demo-XXXXXX")
demo_pid=
c_pid=
# The cardhub that hubclientdemo's library started for this demo's runtime
# directory.
demo_service() {
  local f pid
  for f in /proc/[0-9]*/environ; do
    pid=${f#/proc/}
    pid=${pid%/environ}
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$PWD/build/release/lib/cardhub" ] || continue
    tr '\0' '\n' <"$f" 2>/dev/null | grep -qxF "XDG_RUNTIME_DIR=$demo_dir/run" && echo "$pid"
  done
  return 0
}
cleanup() {
  [ -n "$demo_pid" ] && kill -TERM "$demo_pid" 2>/dev/null && wait "$demo_pid" 2>/dev/null || true
  [ -n "$c_pid" ] && kill -TERM "$c_pid" 2>/dev/null && wait "$c_pid" 2>/dev/null || true
  for pid in $(demo_service); do kill -TERM "$pid" 2>/dev/null || true; done
  scripts/rig-stop.sh >/dev/null 2>&1 || true
  rm -rf "$demo_dir"
}
trap cleanup EXIT
export APPDATA=$demo_dir/apps TEMP=$demo_dir/temp XDG_RUNTIME_DIR=$demo_dir/run
mkdir -p "$APPDATA/Tarvo/Veldmark/conf" "$TEMP"
mkdir -m 700 "$XDG_RUNTIME_DIR"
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

echo "demo: the C program hubclientdemo, through libhubclient.so and cardhub"
scripts/rig-card.sh --reader 0 insert rec-brellin-cplc >/dev/null
build/release/bin/hubclientdemo --watch 5 &
c_pid=$!
sleep 4
echo "demo: removing the card from reader 1"
scripts/rig-card.sh --reader 1 remove >/dev/null
sleep 2
echo "demo: inserting a Gemalto card into reader 1"
scripts/rig-card.sh --reader 1 insert rec-gemalto >/dev/null
wait "$c_pid" || echo "demo: hubclientdemo ended with status $?"
c_pid=
for pid in $(demo_service); do
  kill -TERM "$pid" || true
done
