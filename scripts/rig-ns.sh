#!/usr/bin/env bash
# Runs a command in mount and network namespaces of its own, where the card
# rig by hand and the programs that use it meet no other pcscd: one of the
# machine, its socket unit, or another rig. Inside, /run/pcscd is private
# and loopback is its own; files, processes and users are the machine's, so
# the rig scripts and the programs run there as documented.
#
#   rig-ns.sh COMMAND [ARGS...]      e.g. rig-ns.sh bash
#
# A rig the command leaves up in there is stopped when it ends: nothing
# outside could reach it. Needs root, unshare and ip.
set -uo pipefail

[ $# -ge 1 ] || { sed -n '2,11p' "$0" >&2; exit 2; }
if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" = 0 ] || { echo "rig-ns: needs root" >&2; exit 1; }
  command -v unshare >/dev/null && command -v ip >/dev/null ||
    { echo "rig-ns: needs unshare and ip" >&2; exit 1; }
  unshare --mount --net --propagation private true 2>/dev/null ||
    { echo "rig-ns: unshare refused to make namespaces here" >&2; exit 1; }
  exec unshare --mount --net --propagation private "$0" --inside "$@"
fi
shift
source "$(dirname "$0")/rig-common.sh"

mkdir -p /run/pcscd && mount -t tmpfs -o mode=0755 tmpfs /run/pcscd ||
  rig_die "no private /run/pcscd"
ip link set lo up || rig_die "no loopback"
# The command's end, Ctrl-C included, comes back here for the stop below.
trap : INT TERM
"$@"
status=$?
own=$(readlink /proc/self/ns/mnt)
for f in "$RIG_RUN"/*.pid; do
  [ -f "$f" ] || continue
  if [ "$(readlink "/proc/$(cat "$f")/ns/mnt" 2>/dev/null)" = "$own" ]; then
    "$(dirname "$0")/rig-stop.sh" >/dev/null
    break
  fi
done
exit $status
