#!/usr/bin/env bash
# Starts and stops the card rigs of a CTest run (the `rig` fixture).
#
#   rig-set.sh start|stop STATE_DIR
#
# With QV_RIGS=K (K > 1; scripts/test.sh sets it where namespaces can be
# made) K rigs run side by side, each in mount, network, pid and IPC
# namespaces of its own, kept alive by a holder process (the namespaces'
# init): a private /run/pcscd, /tmp (where its QV_RIG_DIR lies), /dev/shm
# and loopback, so that pcscd, the simulators' ports and whatever the tests
# leave in those places never meet another rig's. Rig N's holder and log are
# in STATE_DIR/N; scripts/rig-enter.sh runs a test inside rig N. Each rig
# holds the cards rig-start.sh --second iso7816-t0 puts in. Without
# QV_RIGS (or with 1) it is the one rig of rig-start.sh in the caller's
# namespaces, as by hand, marked as this STATE_DIR's. stop ends every rig
# it started and their namespaces, whatever the tests left running there;
# a rig it did not start (by hand, or another tree's ctest) stays.
#
# QV_RIG_TMPFS=1 gives each rig a tmpfs /tmp; otherwise its /tmp is a fresh
# folder in STATE_DIR, on the build tree's disk.
set -uo pipefail
source "$(dirname "$0")/rig-common.sh"

action=${1:-}
state=${2:-}
[ -n "$state" ] || rig_die "usage: rig-set.sh start|stop STATE_DIR"
state=$(realpath -m "$state")
rigs=${QV_RIGS:-1}
case $rigs in '' | *[!0-9]* | 0) rig_die "QV_RIGS must be a positive number, not '$rigs'" ;; esac
SCRIPTS=$(cd "$(dirname "$0")" && pwd)
# The rig state inside each rig's own /tmp.
INNER_RIG_DIR=/tmp/qv-rig-$(id -u)

holder_of() { cat "$state/$1/holder.pid" 2>/dev/null; }

# Whether a recorded process id is still ours, the holder or its unshare for
# that folder: a run killed long ago leaves ids that may since be another
# program's.
ours() {
  local pid=$1 dir=$2
  rig_alive "$pid" || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF "rig-set.sh hold $dir "
}

# Ends rig N: its rig scripts' own stop first, then the holder, whose end
# takes every process of its pid namespace with it.
stop_one() {
  local dir=$state/$1 holder outer _
  holder=$(holder_of "$1") || holder=
  outer=$(cat "$dir/unshare.pid" 2>/dev/null) || outer=
  ours "$holder" "$dir" || holder=
  ours "$outer" "$dir" || outer=
  if [ -n "$holder" ]; then
    nsenter --target "$holder" --mount --net --pid --ipc --wd=/ \
      env QV_RIG_DIR="$INNER_RIG_DIR" TMPDIR=/tmp "$SCRIPTS/rig-stop.sh" >/dev/null 2>&1
    # An init of a pid namespace takes no signal from a parent namespace but
    # KILL unless it handles it.
    kill -KILL "$holder" 2>/dev/null
  fi
  for _ in $(seq 1 100); do
    rig_alive "$holder" || rig_alive "$outer" || break
    sleep 0.1
  done
  [ -n "$outer" ] && rig_alive "$outer" && kill -KILL "$outer" 2>/dev/null
  rm -rf "$dir/tmp" "$dir/holder.pid" "$dir/unshare.pid"
}

stop_all() {
  local dir pids=()
  for dir in "$state"/[0-9]*; do
    [ -d "$dir" ] || continue
    stop_one "${dir##*/}" &
    pids+=($!)
  done
  [ ${#pids[@]} -eq 0 ] || wait "${pids[@]}"
}

# The one rig in the caller's namespaces, when this STATE_DIR's start made it
# (rig-start.sh notes QV_RIG_OWNER in its run folder).
own_rig() { [ "$(cat "$RIG_RUN/owner" 2>/dev/null)" = "$state" ]; }

# Starts rig N's holder and, inside its namespaces, the rig.
start_one() {
  local n=$1 dir=$state/$1 outer holder= _
  rm -rf "$dir"
  mkdir -p "$dir/tmp"
  # The holder reports on descriptor 3 once its mounts are in place: after
  # them the state folder may no longer be in sight (a build tree under
  # /tmp).
  (
    exec setsid unshare --mount --net --pid --ipc --fork --mount-proc --propagation private \
      "$SCRIPTS/rig-set.sh" hold "$dir" </dev/null >"$dir/holder.log" 2>&1
  ) &
  outer=$!
  echo "$outer" >"$dir/unshare.pid"
  for _ in $(seq 1 100); do
    [ -s "$dir/ready" ] && holder=$(pgrep -P "$outer" | head -n 1) && [ -n "$holder" ] && break
    rig_alive "$outer" || break
    sleep 0.1
  done
  if [ -z "$holder" ] || ! [ -s "$dir/ready" ]; then
    echo "rig $n: its namespaces could not be made; holder's output:" >&2
    cat "$dir/holder.log" >&2
    return 1
  fi
  echo "$holder" >"$dir/holder.pid"
  nsenter --target "$holder" --mount --net --pid --ipc --wd=/ \
    env QV_RIG_DIR="$INNER_RIG_DIR" TMPDIR=/tmp "$SCRIPTS/rig-start.sh" --second iso7816-t0 >"$dir/start.log" 2>&1
  local status=$?
  if [ $status -ne 0 ]; then
    echo "rig $n: rig-start.sh failed; its output:" >&2
    cat "$dir/start.log" >&2
  fi
  return $status
}

# The holder, as the init of the new namespaces: their private mounts and
# loopback, then it reaps what the tests leave behind (daemons whose parent
# has ended) until stop kills it.
hold() {
  local dir=$1
  exec 3>"$dir/ready"
  mkdir -p /run/pcscd && mount -t tmpfs -o mode=0755 tmpfs /run/pcscd || exit 1
  if [ "${QV_RIG_TMPFS:-0}" = 1 ]; then
    mount -t tmpfs -o mode=1777 tmpfs /tmp || exit 1
  else
    mount --bind "$dir/tmp" /tmp && chmod 1777 /tmp || exit 1
  fi
  mount -t tmpfs -o mode=1777 tmpfs /dev/shm || exit 1
  if [ -d /dev/mqueue ]; then mount -t mqueue mqueue /dev/mqueue || exit 1; fi
  ip link set lo up || exit 1
  echo up >&3
  exec 3>&-
  while :; do
    sleep 3600 &
    wait $!
  done
}

case $action in
  hold) hold "$state" ;;
  start)
    mkdir -p "$state"
    # A run killed before its rig_stop leaves its rigs running.
    stop_all
    rm -rf "$state"/[0-9]*
    if [ "$rigs" = 1 ]; then
      QV_RIG_OWNER=$state exec "$SCRIPTS/rig-start.sh" --second iso7816-t0
    fi
    pids=()
    for n in $(seq 0 $((rigs - 1))); do
      start_one "$n" &
      pids+=($!)
    done
    failed=0
    for p in "${pids[@]}"; do wait "$p" || failed=1; done
    if [ $failed -ne 0 ]; then
      stop_all
      exit 1
    fi
    echo "rig: $rigs rigs up, each in namespaces of its own (state in $state)"
    ;;
  stop)
    if compgen -G "$state/[0-9]*" >/dev/null; then
      stop_all
      rm -rf "$state"/[0-9]*
      echo "rig: every rig stopped"
    fi
    # The one rig, in the caller's namespaces, only when this STATE_DIR's
    # start made it: with isolated rigs, or when another start made it (a
    # rig by hand, another tree's ctest, a plain ctest of this tree beside
    # a run of isolated rigs), it is someone else's and stays.
    if [ "$rigs" = 1 ] && [ -d "$RIG_RUN" ]; then
      if own_rig; then
        exec "$SCRIPTS/rig-stop.sh"
      fi
      echo "rig: the rig in $RIG_DIR was not started for $state; left running"
    fi
    ;;
  *) rig_die "usage: rig-set.sh start|stop STATE_DIR" ;;
esac
