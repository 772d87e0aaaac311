#!/usr/bin/env bash
# Runs a command in mount and network namespaces of its own, where the card
# rig by hand and the programs that use it meet no other pcscd: one of the
# machine, its socket unit, or another rig. Inside, /run/pcscd is private
# and loopback is its own; files, processes and users are the machine's, so
# the rig scripts and the programs run there as documented.
#
#   rig-ns.sh COMMAND [ARGS...]      e.g. rig-ns.sh bash
#
# The command gets a runtime folder of its own (XDG_RUNTIME_DIR), so the
# cardhub its programs start is its own, not one serving outside; a rig and
# a cardhub it leaves up in there are stopped when it ends: nothing outside
# could reach them. Needs root, unshare and ip.
set -uo pipefail

[ $# -ge 1 ] || { sed -n '2,13p' "$0" >&2; exit 2; }
if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" = 0 ] || { echo "rig-ns: needs root" >&2; exit 1; }
  command -v unshare >/dev/null && command -v ip >/dev/null ||
    { echo "rig-ns: needs unshare and ip" >&2; exit 1; }
  unshare --mount --net --propagation private true 2>/dev/null ||
    { echo "rig-ns: unshare refused to make namespaces here" >&2; exit 1; }
  exec unshare --mount --net --propagation private "$0" --inside "$(readlink /proc/self/ns/mnt)" "$@"
fi
# Only from the line above: in the caller's own mount namespace the mount
# below would hide the machine's /run/pcscd.
outside=${2:-}
own=$(readlink /proc/self/ns/mnt)
if [ $# -lt 3 ] || [ "${outside#mnt:}" = "$outside" ] || [ "$outside" = "$own" ]; then
  echo "rig-ns: --inside is only for rig-ns.sh itself, in the namespaces it makes" >&2
  exit 2
fi
shift 2
source "$(dirname "$0")/rig-common.sh"

mkdir -p /run/pcscd && mount -t tmpfs -o mode=0755 tmpfs /run/pcscd ||
  rig_die "no private /run/pcscd"
ip link set lo up || rig_die "no loopback"
runtime=$(mktemp -d "${TMPDIR:-/tmp}/qv-rig-ns-XXXXXX") || rig_die "no runtime folder"
# The cardhub processes left in these namespaces: whatever runtime folder
# they were started with, they would serve on beside an ended rig. Read with
# builtins: a program run for each process of a busy machine took the scan
# to half a minute.
cardhubs() {
  local d comm
  for d in /proc/[0-9]*; do
    comm=
    read -r comm 2>/dev/null <"$d/comm" || continue
    [ "$comm" = cardhub ] && [ "$(readlink "$d/ns/mnt" 2>/dev/null)" = "$own" ] && echo "${d#/proc/}"
  done
  return 0
}
# The command's end, Ctrl-C included, comes back here for the stops below.
trap : INT TERM
XDG_RUNTIME_DIR=$runtime "$@"
status=$?
for pid in $(cardhubs); do rig_kill "$pid" 2>/dev/null; done
rm -rf "$runtime"
for f in "$RIG_RUN"/*.pid; do
  [ -f "$f" ] || continue
  if [ "$(readlink "/proc/$(cat "$f")/ns/mnt" 2>/dev/null)" = "$own" ]; then
    "$(dirname "$0")/rig-stop.sh" >/dev/null
    break
  fi
done
exit $status
