#!/usr/bin/env bash
# Starts the card rig: pcscd with the vpcd driver and a card simulator in
# reader "Virtual PCD 00 00", then waits until the reader shows the card.
#
#   rig-start.sh [--profile NAME] [--second NAME] [--removed]
#
#   --profile NAME  card profile of reader 00 00 (default iso7816)
#   --second NAME   also put a card with that profile into reader 00 01
#   --removed       start with reader 00 00 empty (rig-card.sh insert later)
#
# Logs and APDU records go to $QV_RIG_DIR (default /tmp/qv-rig-<uid>);
# rig-stop.sh ends everything by process id.
set -euo pipefail
source "$(dirname "$0")/rig-common.sh"

profile=iso7816
second=
removed=
while [ $# -gt 0 ]; do
  case $1 in
    --profile) profile=$2; shift 2 ;;
    --second) second=$2; shift 2 ;;
    --removed) removed=1; shift ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *) rig_die "unknown option $1" ;;
  esac
done

mkdir -p "$RIG_DIR"
# Take the rig: run/ is created atomically. A rig left behind by a killed
# run (no live process) is cleared; a live one makes us wait for its owner.
waited=0
lock_wait=${QV_RIG_LOCK_WAIT:-120}
until mkdir "$RIG_RUN" 2>/dev/null; do
  live=
  for f in "$RIG_RUN"/*.pid; do
    [ -f "$f" ] && rig_alive "$(cat "$f")" && live=1
  done
  if [ -z "$live" ] && [ $waited -ge 2 ]; then
    echo "rig: clearing the state of a rig that is no longer running" >&2
    rm -rf "$RIG_RUN"
    continue
  fi
  if [ $waited -ge "$lock_wait" ]; then
    rig_die "a rig is already running ($RIG_RUN); stop it with scripts/rig-stop.sh"
  fi
  sleep 1
  waited=$((waited + 1))
done

# From here on the rig is ours: any way out before it is up stops what was
# started and gives the rig back.
started=
cleanup_on_error() {
  [ -n "$started" ] && return
  echo "rig: start failed, stopping what was started" >&2
  "$(dirname "$0")/rig-stop.sh" >/dev/null 2>&1 || true
}
trap cleanup_on_error EXIT
# Whose rig it is: rig-set.sh stops the one rig only when its own start
# made it.
[ -z "${QV_RIG_OWNER:-}" ] || echo "$QV_RIG_OWNER" >"$RIG_RUN/owner"

rm -f "$RIG_DIR"/apdu-*.log "$RIG_DIR"/card-*.out
rig_pcscd_start
rig_sim_start 0 "$profile" "$removed"
if [ -n "$second" ]; then
  rig_sim_start 1 "$second"
fi
if [ -z "$removed" ]; then
  rig_wait_card 0 present
fi
if [ -n "$second" ]; then
  rig_wait_card 1 present
fi
started=1
echo "rig: up (pcscd pid $(rig_pid pcscd), state in $RIG_DIR)"
