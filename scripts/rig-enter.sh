#!/usr/bin/env bash
# Runs a rig test on the rig CTest gave it: every rig test's command starts
# with it.
#
#   rig-enter.sh STATE_DIR PROGRAM [ARGS...]
#
# CTest names the rig in CTEST_RESOURCE_GROUP_0_RIGS ("id:N,slots:1"; the
# tests ask for RESOURCE_GROUPS rigs:1). When rig-set.sh started rig N in
# namespaces of its own (STATE_DIR/N), the program runs in them, with that
# rig's QV_RIG_DIR and its /tmp as TMPDIR; otherwise (one rig, in the
# caller's namespaces) it runs as it is.
set -uo pipefail

[ $# -ge 2 ] || { echo "usage: rig-enter.sh STATE_DIR PROGRAM [ARGS...]" >&2; exit 2; }
state=$1
shift
id=${CTEST_RESOURCE_GROUP_0_RIGS:-}
id=${id#id:}
id=${id%%,*}
if [ -n "$id" ] && [ -d "$state/$id" ]; then
  holder=$(cat "$state/$id/holder.pid" 2>/dev/null) || holder=
  if [ -z "$holder" ] || ! kill -0 "$holder" 2>/dev/null; then
    echo "rig-enter: rig $id is not running (its holder is gone); see $state/$id" >&2
    exit 1
  fi
  # A cardhub left in the rig by an earlier test (one that CTest killed at
  # its time-out cannot stop the service it started) would act on every
  # card this test puts in, moving its current file; one test runs in a rig
  # at a time, so whatever cardhub is in there now is nobody's. Read with
  # builtins: a program per process of a busy machine is slow.
  source "$(dirname "$0")/rig-common.sh"
  space=$(readlink "/proc/$holder/ns/pid")
  for d in /proc/[0-9]*; do
    comm=
    read -r comm 2>/dev/null <"$d/comm" || continue
    if [ "$comm" = cardhub ] && [ "$(readlink "$d/ns/pid" 2>/dev/null)" = "$space" ]; then
      rig_kill "${d#/proc/}" 2>/dev/null
    fi
  done
  # nsenter stays as the program's parent outside; when CTest kills it (a
  # time-out), the program goes too instead of running on in the rig.
  exec nsenter --target "$holder" --mount --net --pid --ipc --wd="$PWD" \
    setpriv --pdeathsig KILL env QV_RIG_DIR="/tmp/qv-rig-$(id -u)" TMPDIR=/tmp "$@"
fi
if compgen -G "$state/[0-9]*" >/dev/null; then
  if [ -z "$id" ]; then
    echo "rig-enter: the rigs run in namespaces of their own, but CTest named none;" \
      "give it the resource spec file" >&2
  else
    echo "rig-enter: CTest named rig $id, which rig-set.sh did not start" \
      "(QV_RIGS and the resource spec file must agree)" >&2
  fi
  exit 1
fi
# One rig for every test: CTest serialises them by the tree's spec of one
# rig, but a ctest without it (run in a folder below the tree's top) would
# not; the lock does. -o keeps the lock's descriptor from the services the
# test leaves running.
mkdir -p "$state"
exec flock -o "$state/one-rig.lock" "$@"
