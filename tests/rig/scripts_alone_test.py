#!/usr/bin/python3
"""The scripts with stand-ins for the tools they call, on PATH: needs
neither root nor a rig. scripts/setup.sh leaves the machine's services
alone (every package reported installed, pcscd's units reported active: it
installs nothing and asks systemd only questions), the rig scripts' own
tests report themselves skipped where namespaces cannot be made, and
pcsc_tool's card swap, with a stand-in for pcscd's answers, waits for
pcscd's own look at the reader."""

import os
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import pcsc_tool  # noqa: E402  (beside this file)
SCRIPTS = os.environ.get("QV_RIG_SCRIPTS", os.path.join(HERE, "..", "..", "scripts"))

# Each stand-in notes its arguments, one call a line, in $CALLS.
NOTE = '#!/bin/sh\necho "$(basename "$0") $*" >>"$CALLS"\n'
STAND_INS = {
    "dpkg-query": NOTE + "printf 'install ok installed'\n",
    # is-active answers for the units named in $ACTIVE; every other call
    # succeeds, as systemctl does for a unit it may change.
    "systemctl": NOTE + 'if [ "$1" = is-active ]; then\n'
                        '  for u in "$@"; do case " $ACTIVE " in *" $u "*) exit 0 ;; esac; done\n'
                        '  exit 3\nfi\nexit 0\n',
    "apt-get": NOTE + "exit 1\n",
    "sudo": NOTE + "exit 1\n",
}
# What systemctl may be asked: nothing that changes a unit.
QUERIES = {"is-active", "is-enabled", "is-failed", "status", "show", "list-units", "list-sockets", "cat"}


class SetupLeavesServicesAlone(unittest.TestCase):
    CASES = ["pcscd.socket", "pcscd.socket pcscd.service"]

    def test_pcscd_active_or_not_setup_changes_no_service_and_installs_nothing(self):
        for active in self.CASES:
            with self.subTest(active=active), tempfile.TemporaryDirectory() as work:
                for name, text in STAND_INS.items():
                    stand_in(work, name, text)
                calls = os.path.join(work, "calls")
                env = dict(os.environ, PATH=work + ":" + os.environ["PATH"], CALLS=calls, ACTIVE=active)
                done = subprocess.run(["bash", os.path.join(SCRIPTS, "setup.sh")], env=env, capture_output=True,
                                      text=True, timeout=60)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                noted = open(calls).read().splitlines() if os.path.exists(calls) else []
                self.assertTrue([c for c in noted if c.startswith("dpkg-query ")], noted)
                for call in noted:
                    tool, *args = call.split()
                    self.assertIn(tool, ("dpkg-query", "systemctl"), call)
                    if tool == "systemctl":
                        verb = next((a for a in args if not a.startswith("-")), "")
                        self.assertIn(verb, QUERIES, call)


def stand_in(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


class RigScriptsTestWithoutNamespaces(unittest.TestCase):
    def test_it_reports_skipped_to_ctest(self):
        for program in ["rig_scripts_test.py", "rig_restart_test.py"]:
            # An unshare that refuses, as in a container without the rights.
            with self.subTest(program=program), tempfile.TemporaryDirectory() as work:
                stand_in(work, "unshare", "#!/bin/sh\nexit 1\n")
                env = dict(os.environ, PATH=work + ":" + os.environ["PATH"])
                done = subprocess.run([sys.executable, "-B", os.path.join(HERE, program)], env=env,
                                      capture_output=True, text=True, timeout=60)
                # SKIP_RETURN_CODE of rig_scripts_tests and rig_restart_tests.
                self.assertEqual(done.returncode, 77, done.stdout + done.stderr)


class CardSwapWaitsForPcscdsOwnLook(unittest.TestCase):
    """pcscd marks a reader empty on its own when a reset fails as the card
    goes, without its poll of the reader having seen the card go; a card put
    in before the poll's next look then reads as the old one still there,
    is never powered up, and the reader shows empty for good. A removal
    counts once the reader's event count (the state's high half), which
    the poll moves, has moved, if pcscd showed a card before it."""

    READER = "Virtual PCD 00 00"
    PRESENT = pcsc_tool.SCARD_STATE_PRESENT
    EMPTY = pcsc_tool.SCARD_STATE_EMPTY

    def swap(self, shown):
        """pcsc_tool card insert against pcscd answering the states shown,
        one a call (the last one from then on): the calls it made."""
        calls = []
        answers = iter(shown)

        def state_of(_ctx, _reader, _known=0, _wait_ms=0):
            state = next(answers, shown[-1])
            calls.append("state 0x%X" % state)
            return state

        def control(_path, line):
            calls.append(line)
            return "ok"

        with mock.patch.object(pcsc_tool, "state_of", state_of), \
                mock.patch.object(pcsc_tool, "control", control), \
                mock.patch.object(pcsc_tool, "establish", lambda: 1), \
                mock.patch.object(pcsc_tool, "readers", lambda _ctx: [self.READER]), \
                mock.patch.object(pcsc_tool, "lib", mock.Mock()):
            self.assertTrue(pcsc_tool.card("socket", self.READER, "insert", None, 5), calls)
        return calls

    def test_a_removal_counts_once_pcscds_poll_saw_it(self):
        # Before the removal: a card, event 1. Empty at event 1 is pcscd's
        # own mark after a failed reset; event 2 is its poll's.
        calls = self.swap([0x10000 | self.PRESENT, 0x10000 | self.EMPTY, 0x10000 | self.EMPTY,
                           0x20000 | self.EMPTY, 0x30000 | self.PRESENT])
        self.assertEqual(calls[calls.index("remove") + 1:calls.index("insert")],
                         ["state 0x10010", "state 0x10010", "state 0x20010"])

    def test_a_reader_empty_before_needs_no_further_look(self):
        calls = self.swap([0x20000 | self.EMPTY, 0x20000 | self.EMPTY, 0x30000 | self.PRESENT])
        self.assertEqual(calls[calls.index("remove") + 1:calls.index("insert")], ["state 0x20010"])


if __name__ == "__main__":
    unittest.main()
