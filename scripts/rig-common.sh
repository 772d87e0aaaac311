# shellcheck shell=bash
# Shared by the rig scripts; sourced, not run.
# The rig: one pcscd with the vpcd driver and one card simulator per
# virtual reader. State lives in $QV_RIG_DIR: logs at the top, process ids
# and control sockets in run/, which exists only while the rig is up and
# doubles as the lock that keeps two rigs apart: pcscd and the simulators'
# ports are one per mount and network namespace (rig-set.sh runs several
# rigs, each in namespaces of its own).

RIG_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
RIG_DIR=${QV_RIG_DIR:-${TMPDIR:-/tmp}/qv-rig-$(id -u)}
RIG_RUN=$RIG_DIR/run
RIG_PYTHON=/usr/bin/python3
RIG_SIM=$RIG_ROOT/tests/rig/sim/cardsim.py
RIG_PCSC_TOOL=$RIG_ROOT/tests/rig/pcsc_tool.py
RIG_PCSCD_SOCKET=/run/pcscd/pcscd.comm
RIG_TIMEOUT=${QV_RIG_TIMEOUT:-20}
export PYTHONDONTWRITEBYTECODE=1

rig_die() {
  echo "rig: $*" >&2
  exit 1
}

rig_reader_name() { echo "Virtual PCD 00 0$1"; }
rig_reader_port() { echo $((35963 + $1)); }

# A process is alive while any of its threads is. One whose main thread has
# ended reads as a zombie in /proc/PID/stat while its other threads, which
# a loaded machine keeps waiting for a processor, still hold its sockets: an
# old pcscd then still held vpcd's ports when the next one started, which
# ran without readers. One that has ended altogether but is not yet reaped
# (its parent is gone and init reaps late) counts as ended. Read with
# builtins: it runs in every wait.
rig_alive() {
  [ -n "${1:-}" ] && kill -0 "$1" 2>/dev/null || return 1
  local stat line
  for stat in /proc/"$1"/task/*/stat; do
    read -r line 2>/dev/null <"$stat" || continue
    line=${line##*) }
    case ${line%% *} in Z | X) ;; *) return 0 ;; esac
  done
  return 1
}

rig_pid() {
  local f=$RIG_RUN/$1.pid
  [ -f "$f" ] && cat "$f"
}

# Ends one process by id: TERM, then KILL after a grace period; waits until
# it has gone so that ports and sockets are free on return. Fails, saying
# so, when it still runs $RIG_TIMEOUT seconds after the KILL.
rig_kill() {
  local pid=$1 _ deadline
  rig_alive "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 50); do
    rig_alive "$pid" || return 0
    sleep 0.1
  done
  echo "rig: process $pid ignored TERM, killing it" >&2
  kill -KILL "$pid" 2>/dev/null || true
  deadline=$((SECONDS + RIG_TIMEOUT))
  while [ $SECONDS -lt $deadline ]; do
    rig_alive "$pid" || return 0
    sleep 0.1
  done
  echo "rig: process $pid still runs ${RIG_TIMEOUT}s after KILL" >&2
  return 1
}

# Its process id stays recorded while it runs.
rig_kill_file() {
  local pid
  pid=$(rig_pid "$1") || true
  if [ -n "$pid" ]; then
    rig_kill "$pid" || return 1
  fi
  rm -f "$RIG_RUN/$1.pid"
}

# Starts a program in its own session, detached from the caller's terminal
# and pipes (CTest waits for the pipes of a fixture test to close), and
# records its process id. It keeps no other inherited descriptor either: a
# daemon holding the descriptor of a lock its caller took (flock on the rig's
# lock file) would keep every other rig user waiting until the rig stops.
rig_spawn() {
  local name=$1 log=$2
  shift 2
  (
    for fd in /proc/self/fd/*; do
      fd=${fd##*/}
      [ "$fd" -gt 2 ] && [ "$fd" -ne 255 ] && eval "exec $fd>&-" 2>/dev/null
    done
    exec setsid "$@" </dev/null >>"$log" 2>&1
  ) &
  echo $! >"$RIG_RUN/$name.pid"
}

# The running pcscd processes this rig would collide with, one id a line:
# those in our mount namespace (the same /run/pcscd) or our network namespace
# (the same loopback ports). A pcscd of a rig in namespaces of its own is no
# obstacle; one whose namespaces cannot be read counts as colliding, unless
# it ends meanwhile: an ending process loses its namespaces before it is a
# zombie, and another rig's pcscd that stopped during the check was once
# taken for one in the way. They are read from a thread still running: one
# whose main thread has ended has them only there.
rig_pcscd_colliding() {
  local p t mnt net own_mnt own_net _
  own_mnt=$(readlink /proc/$$/ns/mnt) || own_mnt=
  own_net=$(readlink /proc/$$/ns/net) || own_net=
  for p in $(pgrep -x pcscd || true); do
    for _ in $(seq 1 20); do
      rig_alive "$p" || continue 2
      for t in /proc/"$p"/task/*; do
        mnt=$(readlink "$t/ns/mnt" 2>/dev/null) || mnt=
        net=$(readlink "$t/ns/net" 2>/dev/null) || net=
        [ -n "$mnt" ] && [ -n "$net" ] && break
      done
      [ -n "$mnt" ] && [ -n "$net" ] && break
      sleep 0.1
    done
    rig_alive "$p" || continue
    if [ -z "$mnt" ] || [ -z "$net" ] || [ -z "$own_mnt" ] || [ -z "$own_net" ] ||
      [ "$mnt" = "$own_mnt" ] || [ "$net" = "$own_net" ]; then
      echo "$p"
    fi
  done
}

# The processes that listen on pcscd's socket in our namespaces: a pcscd, or
# systemd for its socket unit before the first client starts pcscd. The rig
# would remove that socket and take the machine's clients over.
rig_pcscd_socket_holders() {
  [ -S "$RIG_PCSCD_SOCKET" ] || return 0
  ss -xlpH src "$RIG_PCSCD_SOCKET" 2>/dev/null | grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -u
}

# What stops a pcscd (or the holder of its socket): systemctl where systemd
# runs it, kill otherwise.
rig_pcscd_stop_hint() {
  local p=$1
  if [ "$(cat "/proc/$p/comm" 2>/dev/null)" = systemd ] ||
    grep -qE '/pcscd\.(service|socket)$' "/proc/$p/cgroup" 2>/dev/null; then
    echo "systemctl stop pcscd.socket pcscd.service"
  else
    echo "kill $p"
  fi
}

# Fails with one line naming whatever pcscd the rig would meet here, the
# command that would stop it, and the way to run the rig beside it; a pcscd
# of the machine is never stopped for the rig.
rig_pcscd_check_alone() {
  local p seen=' ' names='' stops=''
  for p in $(rig_pcscd_colliding) $(rig_pcscd_socket_holders); do
    case $seen in *" $p "*) continue ;; esac
    seen="$seen$p "
    names="$names${names:+, }$(cat "/proc/$p/comm" 2>/dev/null || echo process) (pid $p)"
    case $stops in *"$(rig_pcscd_stop_hint "$p")"*) ;; *) stops="$stops${stops:+; }$(rig_pcscd_stop_hint "$p")" ;; esac
  done
  [ -z "$names" ] && return 0
  rig_die "another pcscd serves here: $names; the rig runs beside it in namespaces of its own" \
    "(scripts/rig-ns.sh COMMAND, as root), or once it is stopped ($stops)"
}

# What listens on the readers' ports here, "name (pid N) on port P" each.
rig_reader_port_holders() {
  local n port
  for n in 0 1; do
    port=$(rig_reader_port $n)
    ss -tlnpH "sport = :$port" 2>/dev/null |
      sed -n "s/.*users:((\"\([^\"]*\)\",pid=\([0-9]*\).*/\1 (pid \2) on port $port/p; t; s/.*/a socket on port $port/p"
  done
}

# vpcd takes the readers' ports when pcscd starts, and pcscd runs on without
# its readers where one is taken: waits, up to $RIG_TIMEOUT seconds, until
# nothing holds them (a process still ending: an earlier pcscd of another
# start, or anything else), and fails naming what does.
rig_reader_ports_free() {
  local deadline=$((SECONDS + RIG_TIMEOUT)) holders
  while holders=$(rig_reader_port_holders) && [ -n "$holders" ]; do
    if [ $SECONDS -ge $deadline ]; then
      echo "rig: the readers' ports are still taken after ${RIG_TIMEOUT}s: ${holders//$'\n'/, }" >&2
      return 1
    fi
    sleep 0.1
  done
}

# rig_pcscd_start [empty]: with "empty" pcscd reads an empty driver
# configuration and so shows no reader at all. A pcscd that does not come up
# with its readers is stopped: running, it would answer the next start as a
# rig that is up.
rig_pcscd_start() {
  local empty=${1:-}
  rig_pcscd_check_alone
  command -v pcscd >/dev/null || rig_die "pcscd is not installed (scripts/setup.sh installs it)"
  [ -f /usr/lib/pcsc/drivers/serial/libifdvpcd.so ] || rig_die "the vpcd driver is not installed (package vsmartcard-vpcd)"
  [ -n "$empty" ] || rig_reader_ports_free || return 1
  # pcscd refuses to start while a stale socket from a killed instance remains.
  rm -f "$RIG_PCSCD_SOCKET"
  : >"$RIG_DIR/pcscd.log"
  local pid
  if [ -n "$empty" ]; then
    mkdir -p "$RIG_RUN/no-readers"
    rig_spawn pcscd "$RIG_DIR/pcscd.log" pcscd -f -a -c "$RIG_RUN/no-readers"
    echo empty >"$RIG_RUN/pcscd.mode"
    pid=$(rig_pid pcscd)
    "$RIG_PYTHON" "$RIG_PCSC_TOOL" service --timeout "$RIG_TIMEOUT" && return 0
  else
    rig_spawn pcscd "$RIG_DIR/pcscd.log" pcscd -f -a
    echo readers >"$RIG_RUN/pcscd.mode"
    pid=$(rig_pid pcscd)
    "$RIG_PYTHON" "$RIG_PCSC_TOOL" wait "$(rig_reader_name 0)" reader --timeout "$RIG_TIMEOUT" && return 0
  fi
  if ! rig_alive "$pid"; then
    echo "rig: pcscd exited at start; its output:" >&2
  else
    echo "rig: pcscd (pid $pid) not ready after ${RIG_TIMEOUT}s, stopped; its output:" >&2
  fi
  tail -n 30 "$RIG_DIR/pcscd.log" >&2
  rig_pcscd_stop
  return 1
}

rig_pcscd_stop() {
  rig_kill_file pcscd
}

# Sends one line to a simulator's control socket and prints the answer.
rig_control() {
  local reader=$1
  shift
  "$RIG_PYTHON" - "$RIG_RUN/card-$reader.sock" "$*" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(10)
try:
    s.connect(sys.argv[1])
except OSError as err:
    print("error no simulator on that reader (%s)" % err)
    sys.exit(1)
s.sendall((sys.argv[2] + "\n").encode())
reply = b""
while not reply.endswith(b"\n"):
    chunk = s.recv(4096)
    if not chunk:
        break
    reply += chunk
text = reply.decode().strip()
print(text)
sys.exit(0 if text.startswith("ok") else 1)
PY
}

rig_sim_start() {
  local reader=$1 profile=$2 removed=${3:-}
  local args=(--port "$(rig_reader_port "$reader")" --profile "$profile"
    --log "$RIG_DIR/apdu-$reader.log" --control "$RIG_RUN/card-$reader.sock")
  [ -n "$removed" ] && args+=(--removed)
  rig_spawn "card-$reader" "$RIG_DIR/card-$reader.out" "$RIG_PYTHON" "$RIG_SIM" "${args[@]}"
  local _
  for _ in $(seq 1 50); do
    [ -S "$RIG_RUN/card-$reader.sock" ] && return 0
    rig_alive "$(rig_pid "card-$reader")" || break
    sleep 0.1
  done
  echo "rig: the card simulator for reader $reader did not start; its output:" >&2
  tail -n 20 "$RIG_DIR/card-$reader.out" >&2
  return 1
}

# rig_card READER insert [PROFILE] | rig_card READER remove: the card out
# (and in again), each step seen by pcscd, in one Python process.
rig_card() {
  local reader=$1
  shift
  "$RIG_PYTHON" "$RIG_PCSC_TOOL" card "$RIG_RUN/card-$reader.sock" "$(rig_reader_name "$reader")" "$@" \
    --timeout "$RIG_TIMEOUT"
}

rig_wait_card() {
  "$RIG_PYTHON" "$RIG_PCSC_TOOL" wait "$(rig_reader_name "$1")" "$2" --timeout "$RIG_TIMEOUT"
}
