#!/usr/bin/python3
"""The rig scripts for several rigs side by side: the guard against a
second pcscd, which only a pcscd sharing the rig's /run/pcscd (mount
namespace) or loopback ports (network namespace) trips, a pcscd of the
machine left running (the rig by hand refuses beside it, rig-ns.sh runs
the rig apart from it), rig-set.sh's rigs in namespaces of their own,
entered with rig-enter.sh, and scripts/test.sh interrupted while its rigs
run. Needs root, unshare and nsenter; its own rigs live in a folder of the
test's own."""

import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.environ.get("QV_RIG_SCRIPTS", os.path.join(HERE, "..", "..", "scripts"))

# Runs inside mount and network namespaces of its own, so that neither a
# real pcscd elsewhere nor the stand-in ever meets another rig. The stand-in
# is sleep started under the name pcscd, in the namespaces given by $2.
PROBE = r"""
set -u
source "$1/rig-common.sh"
ln -s "$(command -v sleep)" "$3/pcscd"
unshare $2 "$3/pcscd" 60 &
fake=$!
for _ in $(seq 1 100); do
  [ "$(cat /proc/$fake/comm 2>/dev/null)" = pcscd ] && break
  sleep 0.05
done
echo "fake $fake"
if [ "${4:-}" = ends ]; then
  # It ends between the listing and the reading of its namespaces.
  cat >"$3/readlink" <<EOF
#!/bin/bash
case "\$1" in
  /proc/$fake/ns/* | /proc/$fake/task/*/ns/*)
    kill -KILL $fake
    until [ "\$(awk '{print \$3}' /proc/$fake/stat 2>/dev/null || echo Z)" = Z ]; do sleep 0.01; done
    exit 1 ;;
esac
exec "$(command -v readlink)" "\$@"
EOF
  chmod +x "$3/readlink"
  PATH=$3:$PATH
fi
echo "colliding $(rig_pcscd_colliding | tr '\n' ' ')"
kill $fake 2>/dev/null
"""


def namespaces_usable():
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    return subprocess.run(["unshare", "--mount", "--net", "true"], capture_output=True).returncode == 0


@unittest.skipUnless(namespaces_usable(), "needs root and unshare")
class SecondPcscd(unittest.TestCase):
    # The stand-in's namespaces of its own, whether it ends during the
    # check, and whether it collides.
    CASES = [
        ("", "", True),
        ("--net", "", True),  # same /run/pcscd
        ("--mount", "", True),  # same ports
        ("--mount --net", "", False),  # another rig's
        # Another rig's pcscd stopping while a rig starts: an ending
        # process loses its namespaces before it is a zombie.
        ("", "ends", False),
    ]

    def test_only_a_pcscd_in_the_same_mount_or_network_namespace_collides(self):
        for own, ends, collides in self.CASES:
            with self.subTest(own=own or "none", ends=ends), tempfile.TemporaryDirectory() as work:
                out = subprocess.run(
                    ["unshare", "--mount", "--net", "--propagation", "private", "bash", "-c", PROBE, "probe",
                     SCRIPTS, own, work, ends],
                    capture_output=True, text=True, timeout=60)
                lines = dict(line.split(" ", 1) for line in out.stdout.splitlines() if " " in line)
                self.assertIn("fake", lines, out.stdout + out.stderr)
                self.assertEqual(lines["fake"] in lines.get("colliding", "").split(), collides,
                                 out.stdout + out.stderr)


# A machine of the test's own (mount and network namespaces with a private
# /run/pcscd and loopback) where a pcscd of the machine runs, then the rig
# command $4 in it. The stand-ins ($2, one or both): "pcscd", sleep started
# under that name; "socket", a listener on pcscd's socket started under the
# name systemd, as a socket unit holds it before the first client. $1 the
# scripts, $3 a work folder; the rig's state in $3/rig.
MACHINE = r"""
set -u
mkdir -p /run/pcscd && mount -t tmpfs -o mode=0755 tmpfs /run/pcscd && ip link set lo up || exit 90
sock=/run/pcscd/pcscd.comm
listening() { [ -n "$(ss -xlH src "$sock" 2>/dev/null)" ]; }
gone() { [ "$(awk '{print $3}' /proc/$1/stat 2>/dev/null || echo Z)" = Z ]; }
standins=
for kind in $2; do
  case $kind in
    pcscd)
      ln -s "$(command -v sleep)" "$3/pcscd"
      "$3/pcscd" 600 &
      ;;
    socket)
      ln -s /usr/bin/python3 "$3/systemd"
      "$3/systemd" -c 'import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen()
time.sleep(600)' "$sock" &
      ;;
  esac
  pid=$!
  for _ in $(seq 1 100); do
    case $kind in
      pcscd) [ "$(cat /proc/$pid/comm 2>/dev/null)" = pcscd ] && break ;;
      socket) listening && break ;;
    esac
    sleep 0.05
  done
  echo "standin-$kind $pid"
  standins="$standins $pid"
done
export QV_RIG_DIR=$3/rig
bash -c "$4" "$1" >"$3/out" 2>&1
echo "status $?"
n=0
for pid in $standins; do gone $pid || n=$((n + 1)); done
echo "standins-alive $n"
listening && echo "socket yes" || echo "socket no"
cat "$3"/rig/run/*.pid >>"$3/rig-pids" 2>/dev/null
left=
for p in $(cat "$3/rig-pids" 2>/dev/null); do gone $p || left="$left $p"; done
# A rig in a process namespace of its own (rig-ns.sh): whatever is left in
# that namespace.
if [ -s "$3/rig-pid-ns" ]; then
  [ "$(cat "$3/rig-pid-ns")" != "$(readlink /proc/self/ns/pid)" ] || left="$left machine's"
  for d in /proc/[0-9]*; do
    [ "$(readlink $d/ns/pid 2>/dev/null)" = "$(cat "$3/rig-pid-ns")" ] && ! gone ${d#/proc/} && left="$left ${d#/proc/}"
  done
fi
echo "rig-left [$left ]"
kill $standins $left 2>/dev/null
"""

# The rig in namespaces of its own (rig-ns.sh) beside that pcscd: it starts,
# holds both cards, takes a restart of its pcscd, and whatever it left up
# is stopped with the command's end (no rig-stop.sh here). Its process ids
# are of a namespace of its own, named for the look after.
BESIDE = r"""
"$0/rig-ns.sh" bash -c '
  set -e
  readlink /proc/self/ns/pid >"${QV_RIG_DIR%/rig}/rig-pid-ns"
  "$0/rig-start.sh" --second iso7816-t0
  "$0/rig-pcscd.sh" stop
  "$0/rig-pcscd.sh" start
  "$0/rig-card.sh" status
  "$0/rig-card.sh" --reader 1 status' "$0"
"""


@unittest.skipUnless(namespaces_usable() and shutil.which("ip") and shutil.which("ss"), "needs root, unshare, ip and ss")
class MachinePcscd(unittest.TestCase):
    """A pcscd of the machine is left running: the rig by hand in the
    machine's namespaces refuses, naming it and the command that would stop
    it, and rig-ns.sh runs the rig beside it."""

    def machine(self, standins, command):
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work, True)
        done = subprocess.run(["unshare", "--mount", "--net", "--propagation", "private", "bash", "-c", MACHINE,
                               "machine", SCRIPTS, standins, work, command],
                              capture_output=True, text=True, timeout=200)
        seen = dict(line.split(" ", 1) for line in done.stdout.splitlines() if " " in line)
        self.assertIn("status", seen, done.stdout + done.stderr)
        with open(os.path.join(work, "out")) as f:
            seen["out"] = f.read()
        return seen

    def test_the_rig_by_hand_refuses_and_names_the_pcscd_and_how_to_stop_it(self):
        # The stand-in, and the command that stops it.
        for standin, stop in [("pcscd", "kill %d"), ("socket", "systemctl stop pcscd.socket pcscd.service")]:
            with self.subTest(standin=standin):
                seen = self.machine(standin, '"$0/rig-start.sh"')
                pid = int(seen["standin-" + standin])
                self.assertNotEqual(seen["status"], "0", seen["out"])
                refusal = [line for line in seen["out"].splitlines() if "pid %d" % pid in line]
                self.assertEqual(len(refusal), 1, seen["out"])
                self.assertIn(stop.replace("%d", str(pid)), refusal[0])
                self.assertIn("rig-ns.sh", refusal[0])
                self.assertEqual(seen["standins-alive"], "1")
                self.assertEqual(seen["socket"], "yes" if standin == "socket" else "no")
                self.assertEqual(seen["rig-left"], "[ ]")

    def test_rig_ns_runs_the_rig_beside_it(self):
        seen = self.machine("pcscd socket", BESIDE)
        self.assertEqual(seen["status"], "0", seen["out"])
        self.assertIn("ok inserted iso7816 in\nok inserted iso7816-t0 in\n", seen["out"])
        self.assertEqual(seen["standins-alive"], "2")
        self.assertEqual(seen["socket"], "yes")
        self.assertEqual(seen["rig-left"], "[ ]", seen["out"])


# rig-ns.sh's own clean-up, in a machine of the test's own. The user's
# runtime folder ($2/user-run), where a cardhub of the user's serves (the
# stand-in: sleep started under that name, detached), and the command,
# which reports its runtime folder, leaves a cardhub of its own running
# and an orphan that starts another once rig-ns.sh has looked for them (it
# removes the runtime folder after), as a test process that outlives its
# ctest does, then ends with $3 ("exit 3", or "sleep 600" that the test
# interrupts once it runs, in the pid namespace named in $2/pid-ns).
CARDHUB_APART = r"""
set -u
mkdir -p /run/pcscd && mount -t tmpfs -o mode=0755 tmpfs /run/pcscd || exit 90
ln -s "$(command -v sleep)" "$2/cardhub"
export XDG_RUNTIME_DIR=$2/user-run
mkdir -m 700 "$XDG_RUNTIME_DIR"
setsid "$2/cardhub" 600 </dev/null >/dev/null 2>&1 &
echo "outside $!"
"$1/rig-ns.sh" bash -c '
  echo "runtime $XDG_RUNTIME_DIR"
  stat -c "runtime-owner %a %u" "$XDG_RUNTIME_DIR"
  setsid "$0/cardhub" 600 </dev/null >/dev/null 2>&1 &
  # Left running means running under its name: a fork not yet past its
  # exec when the command ends is no cardhub yet.
  for _ in $(seq 1 200); do
    [ "$(cat /proc/$!/comm 2>/dev/null)" = cardhub ] && break
    sleep 0.05
  done
  setsid bash -c "while [ -d \"\$1\" ]; do sleep 0.05; done; exec \"\$0/cardhub\" 600" "$0" "$XDG_RUNTIME_DIR" \
    </dev/null >/dev/null 2>&1 &
  readlink /proc/self/ns/pid >"$0/pid-ns"
  touch "$0/ready"
  $1' "$2" "$3"
echo "status $?"
"""

# rig-ns.sh's inner step called in the caller's own namespaces ($2 the
# arguments after --inside): the machine's /run/pcscd (here a tmpfs with a
# file in it) must stay in sight, with no mount over it.
INSIDE_DIRECT = r"""
mkdir -p /run/pcscd && mount -t tmpfs -o mode=0755 tmpfs /run/pcscd && touch /run/pcscd/machine || exit 90
echo "mounts-before $(grep -c ' /run/pcscd ' /proc/self/mountinfo)"
eval "\"\$1/rig-ns.sh\" --inside $2"
echo "status $?"
[ -e /run/pcscd/machine ] && echo "machine yes" || echo "machine no"
echo "mounts $(grep -c ' /run/pcscd ' /proc/self/mountinfo)"
"""


def report(lines):
    return dict(line.split(" ", 1) for line in lines.splitlines() if " " in line)


@unittest.skipUnless(namespaces_usable() and shutil.which("ip"), "needs root, unshare and ip")
class RigNsLeavesNothing(unittest.TestCase):
    """rig-ns.sh gives its command a runtime folder of its own, stops the
    cardhub left in its namespaces and ends whatever else the command left
    running, what its orphans start later included; its inner step never
    mounts in the caller's."""

    # How the command ends, and its status as rig-ns.sh answers it.
    ENDINGS = [("exit 3", None, "3"), ("sleep 600", signal.SIGINT, "130")]

    def test_the_command_has_a_runtime_folder_and_cardhub_of_its_own_and_leaves_nothing(self):
        for ending, interrupt, status in self.ENDINGS:
            with self.subTest(ending=ending):
                work = tempfile.mkdtemp()
                self.addCleanup(shutil.rmtree, work, True)
                self.addCleanup(lambda w=work: end(naming(w)))
                run = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "bash", "-c",
                                        CARDHUB_APART, "apart", SCRIPTS, work, ending], stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True, start_new_session=True)
                if interrupt:
                    # Ctrl-C: to the terminal's process group, once the
                    # command's sleep runs. Sent as soon as the ready mark
                    # was there, it could reach the command's shell while
                    # touch was ending: the shell went on (its child had
                    # not died of it) into a sleep nothing interrupted, and
                    # the run waited out its 120 s on a loaded machine.
                    deadline = time.monotonic() + 60
                    while not sleeping_in(os.path.join(work, "pid-ns")) and run.poll() is None:
                        self.assertLess(time.monotonic(), deadline, "the command did not start")
                        time.sleep(0.05)
                    os.killpg(run.pid, interrupt)
                try:
                    out, err = run.communicate(timeout=120)
                except subprocess.TimeoutExpired:
                    os.killpg(run.pid, signal.SIGKILL)
                    raise
                seen = report(out)
                for key in ("outside", "runtime", "status"):
                    self.assertIn(key, seen, out + err)
                outside = int(seen["outside"])
                self.assertEqual(seen["status"], status, out + err)
                self.assertNotEqual(seen["runtime"], os.path.join(work, "user-run"))
                self.assertEqual(seen["runtime-owner"], "700 %d" % os.geteuid())
                self.assertFalse(os.path.exists(seen["runtime"]))
                # The command's cardhub, its orphan and the cardhub that
                # came late: none outlives rig-ns.sh.
                left = [p for p in naming(work) if p != outside]
                self.assertEqual(left, [], "left running: %s" % [command_line(p) for p in left])
                self.assertFalse(gone(outside), "the user's cardhub was stopped")

    def test_a_session_that_ends_leaves_the_rig_state_of_another_running(self):
        # The first session makes the default state folder and ends while a
        # second one, started after it, keeps its rig's state there; the
        # last one out removes the folder.
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work, True)
        env = dict(os.environ, TMPDIR=work)
        env.pop("QV_RIG_DIR", None)
        wait_for = 'for _ in $(seq 600); do [ -e "$TMPDIR/%s" ] && break; sleep 0.1; done'
        first = subprocess.Popen([os.path.join(SCRIPTS, "rig-ns.sh"), "bash", "-c",
                                  ': >"$TMPDIR/first-in"; ' + wait_for % "second-in"], env=env,
                                 start_new_session=True)
        deadline = time.monotonic() + 60
        while not os.path.exists(os.path.join(work, "first-in")):
            self.assertIsNone(first.poll(), "the first session ended early")
            self.assertLess(time.monotonic(), deadline, "the first session did not start")
            time.sleep(0.05)
        second = subprocess.Popen([os.path.join(SCRIPTS, "rig-ns.sh"), "bash", "-c",
                                   'd=$TMPDIR/qv-rig-$(id -u); echo kept >"$d/mark"; : >"$TMPDIR/second-in"; ' +
                                   wait_for % "first-out" + '; cat "$d/mark"'],
                                  env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                  start_new_session=True)
        try:
            self.assertEqual(first.wait(timeout=120), 0)
            with open(os.path.join(work, "first-out"), "w"):
                pass
            out, _ = second.communicate(timeout=120)
        finally:
            for run in (first, second):
                if run.poll() is None:
                    os.killpg(run.pid, signal.SIGKILL)
                    run.wait()
        self.assertEqual((second.returncode, out), (0, "kept\n"))
        self.assertFalse(os.path.exists(os.path.join(work, "qv-rig-%d" % os.getuid())))

    def test_its_inner_step_refuses_in_the_callers_namespaces(self):
        for args in ["true", "$(readlink /proc/self/ns/mnt) true"]:
            with self.subTest(args=args):
                done = subprocess.run(["unshare", "--mount", "--net", "--propagation", "private", "bash", "-c",
                                       INSIDE_DIRECT, "direct", SCRIPTS, args], capture_output=True, text=True,
                                      timeout=60)
                seen = report(done.stdout)
                self.assertIn("status", seen, done.stdout + done.stderr)
                self.assertEqual(seen["status"], "2", done.stdout + done.stderr)
                self.assertEqual(seen["machine"], "yes")
                self.assertEqual(seen["mounts"], seen["mounts-before"])


@unittest.skipUnless(namespaces_usable(), "needs root and unshare")
class RigNsSessionsAtOnce(unittest.TestCase):
    """Two rig-ns.sh sessions at once share the folder beneath their private
    rig state folders: the first one's end leaves the second one's state in
    place, and the last one's end removes the folder the first one made."""

    def test_a_session_that_ends_takes_nothing_from_one_still_running(self):
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work, True)
        env = dict(os.environ, TMPDIR=work)
        env.pop("QV_RIG_DIR", None)
        folder = os.path.join(work, "qv-rig-%d" % os.geteuid())
        state = '"$TMPDIR/qv-rig-$(id -u)"'
        sessions = []

        def session(command):
            run = subprocess.Popen([os.path.join(SCRIPTS, "rig-ns.sh"), "bash", "-c", command], env=env,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   start_new_session=True)
            sessions.append(run)
            self.assertEqual(run.stdout.readline().strip(), "ready")
            return run

        self.addCleanup(lambda: [os.killpg(r.pid, signal.SIGKILL) for r in sessions if r.poll() is None])
        first = session("echo first >%s/mark && echo ready && read _" % state)
        second = session("echo second >%s/mark && echo ready && read _ && cat %s/mark" % (state, state))
        out, err = first.communicate("\n", timeout=60)
        self.assertEqual(first.returncode, 0, out + err)
        self.assertTrue(os.path.isdir(folder))
        out, err = second.communicate("\n", timeout=60)
        self.assertEqual(second.returncode, 0, out + err)
        self.assertEqual(out.strip(), "second", err)
        self.assertFalse(os.path.exists(folder), os.listdir(folder) if os.path.isdir(folder) else "")


def enter(state, rig, command, **kwargs):
    env = dict(os.environ)
    env.pop("CTEST_RESOURCE_GROUP_0_RIGS", None)
    if rig is not None:
        env["CTEST_RESOURCE_GROUP_0_RIGS"] = "id:%d,slots:1" % rig
    return subprocess.run([os.path.join(SCRIPTS, "rig-enter.sh"), state, "bash", "-c", command], env=env,
                          capture_output=True, text=True, timeout=60, **kwargs)


@unittest.skipUnless(namespaces_usable() and shutil.which("nsenter"), "needs root, unshare and nsenter")
class TwoRigs(unittest.TestCase):
    """Two rigs of rig-set.sh: what one test leaves in its rig's private
    places, the test on the other rig never meets."""

    @classmethod
    def setUpClass(cls):
        # Not a TemporaryDirectory: on Ctrl-C its finalizer would remove the
        # rigs' records before the watcher below could stop them.
        cls.work = tempfile.mkdtemp()
        cls.state = os.path.join(cls.work, "rigs")
        env = dict(os.environ, QV_RIGS="2")
        # The rigs' holders, the class's and its tests' own, run in sessions
        # of their own: should this program end without its clean-up (killed
        # by CTest at its time-out, stopped by Ctrl-C), a watcher stops them
        # once it has gone.
        subprocess.Popen(["sh", "-c", 'while kill -0 "$0" 2>/dev/null; do sleep 1; done; '
                          'for d in "$2"/*/; do "$1/rig-set.sh" stop "$d" >/dev/null 2>&1; done; rm -rf "$2"',
                          str(os.getpid()), SCRIPTS, cls.work],
                         env=env, start_new_session=True, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started = subprocess.run([os.path.join(SCRIPTS, "rig-set.sh"), "start", cls.state], env=env,
                                 capture_output=True, text=True, timeout=200)
        if started.returncode != 0:
            subprocess.run([os.path.join(SCRIPTS, "rig-set.sh"), "stop", cls.state], env=env, timeout=60)
            raise AssertionError("rig-set.sh start: " + started.stdout + started.stderr)

    @classmethod
    def tearDownClass(cls):
        subprocess.run([os.path.join(SCRIPTS, "rig-set.sh"), "stop", cls.state], env=dict(os.environ, QV_RIGS="2"),
                       capture_output=True, timeout=60)
        shutil.rmtree(cls.work, True)

    def test_each_rig_has_namespaces_of_its_own(self):
        kinds = ["mnt", "net", "pid", "ipc"]
        command = "for k in %s; do readlink /proc/self/ns/$k; done" % " ".join(kinds)
        seen = [enter(self.state, n, command).stdout.split() for n in (0, 1)]
        own = [os.readlink("/proc/self/ns/" + k) for k in kinds]
        for n in (0, 1):
            self.assertEqual(len(seen[n]), len(kinds))
        for at, kind in enumerate(kinds):
            with self.subTest(kind=kind):
                self.assertEqual(len({seen[0][at], seen[1][at], own[at]}), 3)

    def test_files_a_test_leaves_stay_in_its_rig(self):
        # The test programs name shared memory and files after their process
        # id, and each rig's ids start from 1.
        for place in ["/tmp", "/dev/shm", "/run/pcscd"]:
            with self.subTest(place=place):
                mark = "%s/qv-rig-scripts-test-%s" % (place, uuid.uuid4().hex)
                self.assertEqual(enter(self.state, 0, "echo 0 >" + mark).returncode, 0)
                self.assertEqual(enter(self.state, 1, "cat %s 2>/dev/null || echo none" % mark).stdout, "none\n")
                self.assertFalse(os.path.exists(mark))
                enter(self.state, 0, "rm -f " + mark)

    def test_both_rigs_hold_their_cards(self):
        for n in (0, 1):
            with self.subTest(rig=n):
                status = enter(self.state, n, "'%s/rig-card.sh' status; '%s/rig-card.sh' --reader 1 status" %
                               (SCRIPTS, SCRIPTS))
                self.assertEqual(status.stdout.splitlines(), ["ok inserted iso7816 in", "ok inserted iso7816-t0 in"],
                                 status.stderr)

    def test_a_cardhub_a_test_left_is_gone_when_the_next_test_enters(self):
        # As one that CTest killed at its time-out leaves the service it
        # started: it would act on every card the next test puts in. The
        # stand-in is sleep started under the name cardhub, detached, from
        # the rig's own /tmp.
        leave = ("mkdir -p /tmp/standin; ln -sf \"$(command -v sleep)\" /tmp/standin/cardhub; "
                 "setsid /tmp/standin/cardhub 600 </dev/null >/dev/null 2>&1 &")
        for n in (1, 0):
            self.assertEqual(enter(self.state, n, leave).returncode, 0)
        for _ in range(100):
            if [len(self.cardhubs_in(n)) for n in (0, 1)] == [1, 1]:
                break
            time.sleep(0.05)
        self.assertEqual([len(self.cardhubs_in(n)) for n in (0, 1)], [1, 1])
        listed = "for d in /proc/[0-9]*; do [ \"$(cat $d/comm 2>/dev/null)\" = cardhub ] && echo ${d#/proc/}; done"
        self.assertEqual(enter(self.state, 0, listed).stdout, "")
        # The other rig's is left to the next test there.
        self.assertEqual([len(self.cardhubs_in(n)) for n in (0, 1)], [0, 1])
        self.assertEqual(enter(self.state, 1, listed).stdout, "")
        self.assertEqual(self.cardhubs_in(1), [])

    def cardhubs_in(self, rig):
        with open(os.path.join(self.state, str(rig), "holder.pid")) as f:
            space = os.readlink("/proc/%d/ns/pid" % int(f.read()))
        found = []
        for entry in os.listdir("/proc"):
            try:
                with open("/proc/%s/comm" % entry) as f:
                    if (f.read().strip() == "cardhub" and os.readlink("/proc/%s/ns/pid" % entry) == space and
                            self.alive(int(entry))):
                        found.append(int(entry))
            except (OSError, ValueError):
                pass
        return found

    def test_a_test_without_one_of_the_rigs_is_refused(self):
        # Run in the caller's namespaces instead, it would meet another rig.
        for rig, why in [(None, "CTest named none"), (2, "did not start")]:
            with self.subTest(rig=rig):
                refused = enter(self.state, rig, "true")
                self.assertNotEqual(refused.returncode, 0)
                self.assertIn(why, refused.stderr)

    def test_stop_leaves_no_process_of_the_rigs_behind(self):
        env = dict(os.environ, QV_RIGS="2")
        state = os.path.join(self.work, "stopped")
        subprocess.run([os.path.join(SCRIPTS, "rig-set.sh"), "start", state], env=env, check=True,
                       capture_output=True, timeout=200)
        holders = []
        for n in (0, 1):
            with open(os.path.join(state, str(n), "holder.pid")) as f:
                holders.append(int(f.read()))
        # A daemon a test leaves behind, detached from it.
        self.assertEqual(enter(state, 0, "setsid sleep 600 </dev/null >/dev/null 2>&1 &").returncode, 0)
        members = self.members_of(holders)
        self.assertGreater(len(members), 2)
        subprocess.run([os.path.join(SCRIPTS, "rig-set.sh"), "stop", state], env=env, check=True,
                       capture_output=True, timeout=60)
        self.assertEqual([p for p in members if self.alive(p)], [])
        self.assertEqual(sorted(os.listdir(state)), [])

    @staticmethod
    def alive(pid):
        try:
            with open("/proc/%d/stat" % pid) as f:
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except OSError:
            return False

    @staticmethod
    def members_of(holders):
        """The processes in the holders' pid namespaces, the holders too."""
        spaces = {os.readlink("/proc/%d/ns/pid" % h) for h in holders}
        members = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if os.readlink("/proc/%s/ns/pid" % entry) in spaces or int(entry) in holders:
                        members.append(int(entry))
                except OSError:
                    pass
        return members


# The tree of an interrupted test.sh: the scripts, the build files and the
# rig, whose fixture starts two rigs and whose one test holds its rig until
# it is stopped, marking the tree when it runs.
HOLD_TESTS = r"""
qv_tree_runs(any_rig_tests rig tsan)
if(NOT QV_TESTS OR NOT any_rig_tests)
  return()
endif()
add_test(NAME rig_start COMMAND ${QV_RIG_SCRIPTS}/rig-set.sh start ${QV_RIG_STATE})
set_tests_properties(rig_start PROPERTIES FIXTURES_SETUP rig LABELS rig TIMEOUT 200)
add_test(NAME rig_stop COMMAND ${QV_RIG_SCRIPTS}/rig-set.sh stop ${QV_RIG_STATE})
set_tests_properties(rig_stop PROPERTIES FIXTURES_CLEANUP rig LABELS rig TIMEOUT 60)
add_test(NAME rig_hold COMMAND ${QV_RIG_SCRIPTS}/rig-enter.sh ${QV_RIG_STATE}
  sh -c "touch ${CMAKE_SOURCE_DIR}/held; exec sleep 600")
set_tests_properties(rig_hold PROPERTIES FIXTURES_REQUIRED rig RESOURCE_GROUPS rigs:1 LABELS rig TIMEOUT 900)
"""


def sleeping_in(marker):
    """Whether a "sleep 600" runs in the pid namespace the file marker names."""
    try:
        space = read(marker).strip()
    except OSError:
        return False
    for entry in glob.glob("/proc/[0-9]*"):
        try:
            with open(entry + "/cmdline", "rb") as f:
                if f.read() != b"sleep\x00600\x00":
                    continue
            if os.readlink(entry + "/ns/pid") == space:
                return True
        except OSError:
            pass
    return False


def read(path):
    with open(path) as f:
        return f.read()


def gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def naming(text):
    """The running processes whose command line holds text."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                if text.encode() in f.read() and not gone(int(entry)):
                    found.append(int(entry))
        except (OSError, ValueError):
            pass
    return found


def command_line(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return ""


def end(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


# test.sh in a machine of its own (mount and network namespaces with a
# private /run/pcscd, /tmp and loopback), the same process all along. $1 the
# scripts, $2 the state folder of a plain ctest's one rig started first in
# these namespaces (none when empty), $3 where its process ids go.
RUN_APART = r"""
mkdir -p /run/pcscd && mount -t tmpfs -o mode=0755 tmpfs /run/pcscd && mount -t tmpfs -o mode=1777 tmpfs /tmp &&
  ip link set lo up || exit 90
if [ -n "$2" ]; then
  env -u QV_RIGS "$1/rig-set.sh" start "$2" >"$3.log" 2>&1 || exit 91
  cat /tmp/qv-rig-$(id -u)/run/*.pid >"$3"
fi
exec env --default-signal=INT bash scripts/test.sh
"""


@unittest.skipUnless(namespaces_usable() and shutil.which("nsenter"), "needs root, unshare and nsenter")
class InterruptedSuite(unittest.TestCase):
    """scripts/test.sh stopped while a rig test runs on its rigs, whose
    holders and daemons run in sessions of their own: its rigs go with it,
    and every other rig stays."""

    # The signal, whether it goes to the run's process group (Ctrl-C at a
    # terminal) or to the script alone (a CI time-out), and the rig beside
    # the run that is not its own: "plain", a plain ctest's one rig of the
    # same tree in the run's namespaces; "tree", two isolated rigs of
    # another tree of the same clone.
    # "name": every process of the run named as the script (as pkill -f or
    # killall send it), the step's own shells among them, so that a test
    # run's parent shell goes before the script can end what runs below it.
    CASES = [(signal.SIGINT, "group", "plain"), (signal.SIGTERM, "script", "tree"), (signal.SIGTERM, "name", "tree")]

    def mini_tree(self):
        root = os.path.dirname(os.path.abspath(SCRIPTS))
        # Not below /tmp: a rig has a /tmp of its own, where the tree would
        # be out of its sight.
        work = tempfile.mkdtemp(prefix="interrupted-", dir=os.getcwd())
        self.assertFalse(work.startswith("/tmp/"), "run it from a folder outside /tmp")
        self.addCleanup(shutil.rmtree, work, True)
        tree = os.path.join(work, "tree")
        skip = shutil.ignore_patterns("__pycache__")
        for part in ["cmake", "scripts", "tests/rig"]:
            shutil.copytree(os.path.join(root, part), os.path.join(tree, part), ignore=skip)
        shutil.copy(os.path.join(root, "CMakeLists.txt"), tree)
        with open(os.path.join(tree, "cmake", "QvInstall.cmake"), "w"):
            pass
        with open(os.path.join(tree, "tests", "rig", "CMakeLists.txt"), "w") as f:
            f.write(HOLD_TESTS)
        bin_dir = os.path.join(work, "bin")
        os.mkdir(bin_dir)
        with open(os.path.join(bin_dir, "dpkg-query"), "w") as f:
            f.write("#!/bin/sh\nprintf 'install ok installed'\n")
        os.chmod(os.path.join(bin_dir, "dpkg-query"), 0o755)
        return work, tree, bin_dir

    def test_its_rigs_stop_with_the_run_and_no_other(self):
        for sig, group, other in self.CASES:
            with self.subTest(signal=sig.name, to=group, other=other):
                work, tree, bin_dir = self.mini_tree()
                env = {k: v for k, v in os.environ.items() if not k.startswith(("CTEST_", "QV_"))}
                env.update(PATH=bin_dir + ":" + env["PATH"], QV_FIXED_TREE="", QV_RIGS="2",
                           QV_OVERLAP_BUILDS="0")
                rig_set = os.path.join(tree, "scripts", "rig-set.sh")
                state = os.path.join(tree, "build", "test-asan", "rigs")
                plain = state if other == "plain" else ""
                plain_pids = os.path.join(work, "plain-pids")
                theirs = []  # processes of the rigs that are not the run's
                if other == "tree":
                    dev = os.path.join(tree, "build", "dev", "rigs")
                    subprocess.run([rig_set, "start", dev], env=env, check=True, capture_output=True, timeout=200)
                    self.addCleanup(subprocess.run, [rig_set, "stop", dev], env=env, capture_output=True,
                                    timeout=120)
                    theirs = TwoRigs.members_of([int(read(os.path.join(dev, n, "holder.pid")))
                                                 for n in os.listdir(dev)])
                    theirs += [int(read(os.path.join(dev, n, "unshare.pid"))) for n in os.listdir(dev)]
                with open(os.path.join(work, "out"), "w") as out:
                    run = subprocess.Popen(["unshare", "--mount", "--net", "--propagation", "private", "bash", "-c",
                                            RUN_APART, "apart", os.path.join(tree, "scripts"), plain, plain_pids],
                                           cwd=tree, env=env, stdout=out, stderr=subprocess.STDOUT,
                                           start_new_session=True)
                self.addCleanup(subprocess.run, [rig_set, "stop", state], env=env, capture_output=True,
                                timeout=120)
                deadline = time.monotonic() + 200
                while not os.path.exists(os.path.join(tree, "held")) and run.poll() is None:
                    self.assertLess(time.monotonic(), deadline, "the rig test did not start")
                    time.sleep(0.2)
                self.assertIsNone(run.poll(), read(os.path.join(work, "out")))
                if plain:
                    theirs = [int(p) for p in read(plain_pids).split()]
                    self.assertEqual(len(theirs), 3)
                    # Later stops in the run's namespaces; the last one the
                    # plain ctest's own.
                    apart = ["nsenter", "--target", str(theirs[0]), "--mount", "--net"]
                    self.addCleanup(subprocess.run, apart + ["env", "-u", "QV_RIGS", rig_set, "stop", state],
                                    env=env, capture_output=True, timeout=120)
                holders = [int(read(os.path.join(state, n, "holder.pid"))) for n in os.listdir(state)]
                self.assertEqual(len(holders), 2)
                if group == "group":
                    os.killpg(run.pid, sig)
                elif group == "script":
                    os.kill(run.pid, sig)
                else:
                    named = []
                    for entry in os.listdir("/proc"):
                        try:
                            with open("/proc/%s/cmdline" % entry, "rb") as f:
                                line = f.read()
                            if b"scripts/test.sh" in line and os.getsid(int(entry)) == run.pid:
                                named.append(int(entry))
                        except (OSError, ValueError):
                            pass
                    self.assertGreater(len(named), 1, "the step's shell was not found")
                    for pid in named:
                        try:
                            os.kill(pid, sig)
                        except ProcessLookupError:
                            pass
                try:
                    status = run.wait(timeout=90)
                except subprocess.TimeoutExpired:
                    os.killpg(run.pid, signal.SIGKILL)
                    raise
                log = read(os.path.join(work, "out"))
                self.assertEqual([h for h in holders if not gone(h)], [], log)
                left = []
                for entry in os.listdir("/proc"):
                    try:
                        with open("/proc/%s/cmdline" % entry, "rb") as f:
                            if tree.encode() in f.read() and not gone(int(entry)) and int(entry) not in theirs:
                                left.append(entry)
                    except (OSError, ValueError):
                        pass
                self.assertEqual(left, [], log)
                self.assertEqual(status, 128 + sig, log)
                self.assertEqual([p for p in theirs if gone(p)], [], log)
                if plain:
                    # A second stop of the run's rigs (the clean-up of this
                    # test, a rig_stop after the run) and another tree's
                    # plain rig_stop leave it too; its own ctest's ends it.
                    for stop_env, stop_state in [(["env", "QV_RIGS=2"], state),
                                                 (["env", "-u", "QV_RIGS"], os.path.join(tree, "build", "dev", "rigs"))]:
                        subprocess.run(apart + stop_env + [rig_set, "stop", stop_state], env=env, check=True,
                                       capture_output=True, timeout=120)
                        self.assertEqual([p for p in theirs if gone(p)], [], stop_env + [stop_state])
                    subprocess.run(apart + ["env", "-u", "QV_RIGS", rig_set, "stop", state], env=env, check=True,
                                   capture_output=True, timeout=120)
                    self.assertEqual([p for p in theirs if not gone(p)], [])

    def test_a_rig_program_stopped_by_ctrl_c_leaves_no_rig(self):
        # Ctrl-C at a terminal reaches the whole foreground group: the test
        # program and the rig start it is waiting for. Its rigs' holders
        # run in sessions of their own and see no signal.
        work = tempfile.mkdtemp(prefix="ctrl-c-", dir=os.getcwd())
        self.addCleanup(shutil.rmtree, work, True)

        def stop_left():
            for state in glob.glob(os.path.join(work, "*", "rigs")):
                subprocess.run([os.path.join(SCRIPTS, "rig-set.sh"), "stop", state], env=dict(os.environ, QV_RIGS="2"),
                               capture_output=True, timeout=120)

        self.addCleanup(stop_left)
        env = dict(os.environ, TMPDIR=work)
        with open(os.path.join(work, "out"), "w") as out:
            run = subprocess.Popen([sys.executable, "-B", os.path.abspath(__file__),
                                    "TwoRigs.test_each_rig_has_namespaces_of_its_own"], env=env, stdout=out,
                                   stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 200
        while len(glob.glob(os.path.join(work, "*", "rigs", "*", "holder.pid"))) < 2 and run.poll() is None:
            self.assertLess(time.monotonic(), deadline, "the program's rigs did not start")
            time.sleep(0.1)
        self.assertIsNone(run.poll(), read(os.path.join(work, "out")))
        os.killpg(run.pid, signal.SIGINT)
        try:
            run.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(run.pid, signal.SIGKILL)
            raise
        # What the program leaves to its watcher ends within the watcher's
        # stop of the rigs.
        deadline = time.monotonic() + 60
        while naming(work) and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(naming(work), [], read(os.path.join(work, "out")))


# The README's commands in one clone, in turn: the demo, the test command,
# the demo again, the install steps' configure and the test command again,
# after a Release tree that an earlier test command made at its fixed path.
# The clone lies under /tmp, which the test command hides under a tmpfs of
# its own, as a clone made by mktemp -d does. The scripts run on a tree of
# the build files alone, with stand-ins for the package check and for the
# demo's rig (the demo ends once its tree is built).
DEMO_RIG_NS = """#!/bin/sh
[ "$1" = true ] && exit 0
echo "demo: (the rig's part is not run here)"
"""
EMPTY_TESTS = "return()\n"
# Where the test command's Release configure and build passed.
RELEASE_TESTS = "== Release tests"


@unittest.skipUnless(namespaces_usable(), "needs root and unshare")
class CommandTrees(unittest.TestCase):
    """Each of the README's commands finds a build tree it can use, whichever
    ran before it in the clone, and however often."""

    def test_each_command_after_the_others(self):
        root = os.path.dirname(os.path.abspath(SCRIPTS))
        # The fixed path must lie outside /tmp, which the command hides.
        work = tempfile.mkdtemp(prefix="trees-", dir=os.getcwd())
        self.assertFalse(work.startswith("/tmp/"), "run it from a folder outside /tmp")
        self.addCleanup(shutil.rmtree, work, True)
        clone = tempfile.mkdtemp(prefix="clone-", dir="/tmp")
        self.addCleanup(shutil.rmtree, clone, True)
        skip = shutil.ignore_patterns("__pycache__")
        for part in ["cmake", "scripts", "tests/rig"]:
            shutil.copytree(os.path.join(root, part), os.path.join(clone, part), ignore=skip)
        shutil.copy(os.path.join(root, "CMakeLists.txt"), clone)
        for path, text, mode in [("cmake/QvInstall.cmake", "", 0o644), ("tests/rig/CMakeLists.txt", EMPTY_TESTS, 0o644),
                                 ("scripts/rig-ns.sh", DEMO_RIG_NS, 0o755)]:
            with open(os.path.join(clone, path), "w") as f:
                f.write(text)
            os.chmod(os.path.join(clone, path), mode)
        bin_dir = os.path.join(work, "bin")
        os.mkdir(bin_dir)
        with open(os.path.join(bin_dir, "dpkg-query"), "w") as f:
            f.write("#!/bin/sh\nprintf 'install ok installed'\n")
        os.chmod(os.path.join(bin_dir, "dpkg-query"), 0o755)
        fixed = os.path.join(work, "fixed")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("CTEST_", "QV_"))}
        env.update(PATH=bin_dir + ":" + env["PATH"], QV_FIXED_TREE=fixed, QV_OVERLAP_BUILDS="0", QV_RIGS="1")
        release = ["cmake", "-S", ".", "-B", "build/release", "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"]
        # The step, its command and the text its output must hold.
        steps = [
            ("a Release tree of the test command at its fixed path",
             ["unshare", "--mount", "--propagation", "private", "sh", "-c",
              'mkdir -p "$2" && mount --bind "$1" "$2" && cd "$2" && shift 2 && exec "$@"', "old", clone, fixed] +
             release + ["-DQV_TESTS=OFF"], ""),
            ("demo", ["bash", "scripts/demo.sh"], "the rig's part is not run here"),
            ("test command", ["bash", "scripts/test.sh"], RELEASE_TESTS),
            ("demo again", ["bash", "scripts/demo.sh"], "the rig's part is not run here"),
            ("install configure", release + ["-DQV_TESTS=OFF"], "Build files have been written"),
            ("test command again", ["bash", "scripts/test.sh"], RELEASE_TESTS),
        ]
        for name, command, expected in steps:
            done = subprocess.run(command, cwd=clone, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True, timeout=240)
            if command[1] != "scripts/test.sh":
                # The test command's run fails on a tree without tests.
                self.assertEqual(done.returncode, 0, "%s:\n%s" % (name, done.stdout))
            self.assertIn(expected, done.stdout, name)
            self.assertNotIn("CMakeCache.txt directory", done.stdout, name)
            self.assertNotIn("demo: stopped", done.stdout, name)


# CTest's SKIP_RETURN_CODE for this program: where namespaces cannot be
# made it tests nothing, and says so rather than passing.
SKIPPED = 77

if __name__ == "__main__":
    if not (namespaces_usable() and shutil.which("nsenter")):
        print("rig_scripts_test: skipped: needs root, unshare and nsenter")
        sys.exit(SKIPPED)
    unittest.main()
