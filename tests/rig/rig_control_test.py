#!/usr/bin/python3
"""The rig's card control, checked through pcscd: removal and insertion,
a reset from a second client, and the APDU record. Needs the running rig."""

import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.environ.get("QV_RIG_SCRIPTS", os.path.join(HERE, "..", "..", "scripts"))
RIG_DIR = os.environ.get("QV_RIG_DIR", os.path.join(os.environ.get("TMPDIR", "/tmp"), "qv-rig-%d" % os.getuid()))
TOOL = os.path.join(HERE, "pcsc_tool.py")
READER0 = "Virtual PCD 00 00"
READER1 = "Virtual PCD 00 01"
SELECT_APP = "00A4040C0AA000000001515649534F"


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True, timeout=60).stdout


def card(*args):
    return run(os.path.join(SCRIPTS, "rig-card.sh"), *args).strip()


def tool(*args):
    return run(sys.executable, TOOL, *args).strip()


def log_lines(reader=0):
    with open(os.path.join(RIG_DIR, "apdu-%d.log" % reader)) as f:
        return f.read().splitlines()


class RigControl(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Other rig tests leave their own cards behind: start from the rig's
        # default cards.
        card("insert", "iso7816")
        card("--reader", "1", "insert", "iso7816-t0")

    def test_both_readers_hold_cards(self):
        self.assertEqual(tool("list").splitlines(), [READER0, READER1])
        self.assertEqual(card("status"), "ok inserted iso7816 in")
        self.assertEqual(card("--reader", "1", "status"), "ok inserted iso7816-t0 in")

    def test_every_apdu_is_recorded(self):
        before = int(card("count").split()[1])
        answers = tool("transmit", READER0, SELECT_APP, "00B0810004").splitlines()
        self.assertEqual(answers, ["9000", "000102039000"])
        self.assertEqual(int(card("count").split()[1]), before + 2)
        # pcscd may power the idle card off at any moment; that event line
        # is no APDU.
        apdus = [line for line in log_lines() if not line.startswith("#")]
        self.assertEqual(apdus[-4:], ["> " + SELECT_APP, "< 9000", "> 00B0810004", "< 000102039000"])

    def test_remove_and_insert(self):
        card("remove")
        self.assertIn("removed", card("status"))
        with self.assertRaises(subprocess.CalledProcessError):
            tool("transmit", READER0, SELECT_APP)
        card("insert")
        self.assertEqual(tool("transmit", READER0, SELECT_APP), "9000")

    def test_reset_from_a_second_client(self):
        mark = len(log_lines())
        card("reset")
        events = [line for line in log_lines()[mark:] if line.startswith("#")]
        self.assertTrue(any(e in ("# reset", "# power on") for e in events), events)


if __name__ == "__main__":
    unittest.main()
