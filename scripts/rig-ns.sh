#!/usr/bin/env bash
# Runs a command in mount, network and process id namespaces of its own,
# where the card rig by hand and the programs that use it meet no other
# pcscd: one of the machine, its socket unit, or another rig. Inside,
# /run/pcscd and the rig's default state folder (/tmp/qv-rig-UID, a tmpfs
# that goes with the command; a QV_RIG_DIR given stays the caller's) are
# private, loopback is its own and /proc shows the command's processes
# only; other files and users are the machine's, so the rig scripts and the
# programs run there as documented.
#
#   rig-ns.sh COMMAND [ARGS...]      e.g. rig-ns.sh bash
#
# The command gets a runtime folder of its own (XDG_RUNTIME_DIR), so the
# cardhub its programs start is its own, not one serving outside. When it
# ends, a rig and a cardhub it leaves up in there are stopped, and whatever
# else it left running, or what its orphans start later, ends with it:
# nothing outside could reach them. Needs root, unshare, setpriv and ip.
set -uo pipefail

[ $# -ge 1 ] || { sed -n '2,15p' "$0" >&2; exit 2; }
if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" = 0 ] || { echo "rig-ns: needs root" >&2; exit 1; }
  command -v unshare >/dev/null && command -v setpriv >/dev/null && command -v ip >/dev/null ||
    { echo "rig-ns: needs unshare, setpriv and ip" >&2; exit 1; }
  unshare --mount --net --pid --fork --propagation private true 2>/dev/null ||
    { echo "rig-ns: unshare refused to make namespaces here" >&2; exit 1; }
  # Without --fork: this script stays the caller's process, with its
  # signals; what it starts from now on is of the new process namespace.
  exec unshare --mount --net --pid --propagation private "$0" --inside "$(readlink /proc/self/ns/mnt)" "$@"
fi
# The first process started here is the namespace's init: orphans come to
# it, and its end ends every process left in the namespace. So it comes
# before anything else (a command substitution is a process too), and goes
# when this script goes, even killed.
setpriv --pdeathsig KILL bash -c 'while :; do sleep 3600 & wait $!; done' </dev/null >/dev/null 2>&1 &
init=$!
# Only from the line above: in the caller's own mount namespace the mounts
# below would hide the machine's /run/pcscd and /proc.
outside=${2:-}
own=$(readlink /proc/self/ns/mnt)
if [ $# -lt 3 ] || [ "${outside#mnt:}" = "$outside" ] || [ "$outside" = "$own" ]; then
  echo "rig-ns: --inside is only for rig-ns.sh itself, in the namespaces it makes" >&2
  kill -KILL $init
  exit 2
fi
shift 2
# Mounted from inside, /proc shows the new namespace: from here on process
# ids are read and signalled only by this script's children, which live
# there, never by the script itself, which does not.
mount -t proc proc /proc || { kill -KILL $init; echo "rig-ns: no /proc of its own" >&2; exit 1; }
source "$(dirname "$0")/rig-common.sh"

mkdir -p /run/pcscd && mount -t tmpfs -o mode=0755 tmpfs /run/pcscd ||
  rig_die "no private /run/pcscd"
ip link set lo up || rig_die "no loopback"
# The rig's state folder too, unless the caller named one: in the shared
# default folder another rig-ns.sh session's rig keeps its process ids,
# which read as dead from this pid namespace, so each took the other's rig
# for a left-over and cleared it. The machine's folder under the mount is
# every session's at once, and removing it takes the mounts on it away in
# every namespace, with the rigs in them: each session holds a shared lock
# on it while it runs, and the last one out removes it if it is empty (a
# rig outside namespaces keeps its state in there). One removed just before
# the lock was had is made again.
state=
if [ -z "${QV_RIG_DIR:-}" ]; then
  for _ in 1 2 3 4 5; do
    mkdir -p "$RIG_DIR" 2>/dev/null
    exec {state}<"$RIG_DIR" 2>/dev/null || { state= && continue; }
    # Read by a child: this script's own /proc/self is not in the /proc
    # mounted here.
    flock -s "$state" &&
      [ "$(stat -c %d:%i "$RIG_DIR" 2>/dev/null)" = "$(stat -L -c %d:%i "/proc/self/fd/$state")" ] && break
    exec {state}<&-
    state=
  done
  [ -n "$state" ] || rig_die "no rig state folder $RIG_DIR"
  mount -t tmpfs -o mode=0700 tmpfs "$RIG_DIR" || rig_die "no private rig state folder"
fi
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
# Whether a process runs in the namespace besides the init, its wait and
# the caller (an ended one waits only for its parent to reap it). Read with
# builtins, as above.
others() {
  local d line comm
  for d in /proc/[0-9]*; do
    [ "${d#/proc/}" = 1 ] || [ "${d#/proc/}" = "$BASHPID" ] && continue
    read -r line 2>/dev/null <"$d/stat" || continue
    comm=${line#*(}
    comm=${comm%)*}
    set -- ${line##*) }
    [ "$1" = Z ] || { [ "$2" = 1 ] && [ "$comm" = sleep ]; } || return 0
  done
  return 1
}
# The command's end, Ctrl-C included, comes back here for the stops below.
trap : INT TERM
if [ -n "$state" ]; then
  XDG_RUNTIME_DIR=$runtime "$@" {state}<&-
else
  XDG_RUNTIME_DIR=$runtime "$@"
fi
status=$?
# In a child, which sees and signals the namespace's processes: the
# cardhubs and the rig stopped in order, then everything else the command
# left (an orphan may have started a cardhub since) asked to end, and what
# is still there after a while ended with the init.
(
  trap : INT TERM
  for pid in $(cardhubs); do rig_kill "$pid" 2>/dev/null; done
  rm -rf "$runtime"
  for f in "$RIG_RUN"/*.pid; do
    [ -f "$f" ] || continue
    if [ "$(readlink "/proc/$(cat "$f")/ns/mnt" 2>/dev/null)" = "$own" ]; then
      "$(dirname "$0")/rig-stop.sh" >/dev/null
      break
    fi
  done
  kill -TERM -1 2>/dev/null
  for _ in $(seq 1 50); do
    others || break
    sleep 0.1
  done
)
# The rig's state folder goes while a process can still be started: after
# the init's end no fork succeeds in its namespace.
if [ -n "$state" ]; then
  umount -l "$RIG_DIR" 2>/dev/null
  ! flock -xn "$state" || rmdir "$RIG_DIR" 2>/dev/null
fi
{
  kill -KILL $init
  wait $init
} 2>/dev/null
exit $status
