#!/usr/bin/python3
"""rig-pcscd.sh start beside what still holds the readers' ports: a pcscd
of an earlier start slow to end, another process for a while or for good.
The rig runs in namespaces of its own (rig-ns.sh); needs root, unshare, ip
and ss, and reports itself skipped where namespaces cannot be made."""

import shutil
import subprocess
import sys
import tempfile
import unittest

from rig_scripts_test import SCRIPTS, SKIPPED, namespaces_usable, report

# A process on the readers' ports, as pcscd's vpcd driver holds them, that
# a loaded machine is slow to end: ports ("35963,35964"), seconds it stays
# after its start (none: until ended), seconds the rest of it keeps the
# ports after TERM ends its main thread, as a group exit does when the
# other threads wait for a processor. Its main thread gone, it reads as a
# zombie in /proc/PID/stat.
SLOW_PORTS = r"""
import ctypes, signal, socket, sys, threading, time
held = []
for port in sys.argv[1].split(","):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", int(port)))
    s.listen()
    held.append(s)
def ending(*_):
    threading.Thread(target=time.sleep, args=(float(sys.argv[3]),)).start()
    ctypes.CDLL(None).pthread_exit(None)
signal.signal(signal.SIGTERM, ending)
print("ready", flush=True)
time.sleep(float(sys.argv[2] or 3600))
"""

# One rig in namespaces of its own (rig-ns.sh), its pcscd restarted beside
# what $2 names ($1 the scripts, $3 a work folder, $4 the stand-in's code):
#   ending   the rig's pcscd replaced by a stand-in that ends slowly
#   while    a port of reader 1 held for a few seconds by another process
#   on       a port of reader 1 held until the start has given up (a short
#            bound), then freed: the next start brings the rig up
# The rig's readers and cards are reported after the last start.
RESTART = r"""
"$1/rig-ns.sh" bash -c '
  scripts=$0 case=$1 work=$2 code=$3
  export QV_RIG_DIR=$work/rig
  "$scripts/rig-start.sh" --second iso7816-t0 >/dev/null || { echo "up 1"; exit 0; }
  "$scripts/rig-pcscd.sh" stop
  slow() {
    "$work/$1" -c "$code" "$2" "$3" "$4" >"$work/$1.out" &
    for _ in $(seq 1 600); do grep -q ready "$work/$1.out" && break; sleep 0.05; done
  }
  ln -s /usr/bin/python3 "$work/pcscd"
  ln -s /usr/bin/python3 "$work/holder"
  case $case in
    ending)
      slow pcscd 35963,35964 "" 4
      echo $! >"$QV_RIG_DIR/run/pcscd.pid"
      "$scripts/rig-pcscd.sh" stop
      echo "stop $?" ;;
    while) slow holder 35964 4 0 ;;
    on)
      slow holder 35964 "" 0
      echo "first $(QV_RIG_TIMEOUT=3 "$scripts/rig-pcscd.sh" start 2>&1 | tr "\n" " "; echo "${PIPESTATUS[0]}")"
      kill $! ;;
  esac
  echo "start $("$scripts/rig-pcscd.sh" start 2>&1 | tr "\n" " "; echo "${PIPESTATUS[0]}")"
  echo "readers $(/usr/bin/python3 "$scripts/../tests/rig/pcsc_tool.py" list | tr "\n" ",")"
  echo "cards $("$scripts/rig-card.sh" status),$("$scripts/rig-card.sh" --reader 1 status)"
' "$1" "$2" "$3" "$4"
"""


@unittest.skipUnless(namespaces_usable() and shutil.which("ip") and shutil.which("ss"), "needs root, unshare, ip and ss")
class PcscdRestart(unittest.TestCase):
    """rig-pcscd.sh start brings the rig's readers back beside what is slow
    to free their ports, or says why not and leaves no pcscd without them."""

    def test_the_readers_come_back_once_their_ports_are_free(self):
        for case in ["ending", "while", "on"]:
            with self.subTest(case=case):
                work = tempfile.mkdtemp()
                self.addCleanup(shutil.rmtree, work, True)
                done = subprocess.run(["bash", "-c", RESTART, "restart", SCRIPTS, case, work, SLOW_PORTS],
                                      capture_output=True, text=True, timeout=240)
                seen = report(done.stdout)
                log = done.stdout + done.stderr
                self.assertNotIn("up", seen, log)
                if case == "ending":
                    self.assertEqual(seen["stop"], "0", log)
                if case == "on":
                    # Refused with the port and what holds it, after the bound.
                    self.assertEqual(seen["first"].split()[-1], "1", log)
                    self.assertIn("35964", seen["first"])
                    self.assertIn("holder", seen["first"])
                self.assertEqual(seen["start"].split()[-1], "0", log)
                self.assertEqual(seen["readers"], "Virtual PCD 00 00,Virtual PCD 00 01,", log)
                self.assertEqual(seen["cards"], "ok inserted iso7816 in,ok inserted iso7816-t0 in", log)


if __name__ == "__main__":
    if not (namespaces_usable() and shutil.which("ip") and shutil.which("ss")):
        print("rig_restart_test: skipped: needs root, unshare, ip and ss")
        sys.exit(SKIPPED)
    unittest.main()
