#!/usr/bin/python3
"""The rig's card control, checked through pcscd: removal and insertion,
a reset from a second client, the APDU record, and another program that is
first at a card going in. Needs the running rig."""

import os
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.environ.get("QV_RIG_SCRIPTS", os.path.join(HERE, "..", "..", "scripts"))
RIG_DIR = os.environ.get("QV_RIG_DIR", os.path.join(os.environ.get("TMPDIR", "/tmp"), "qv-rig-%d" % os.getuid()))
TOOL = os.path.join(HERE, "pcsc_tool.py")
sys.path.insert(0, HERE)
import pcsc_tool  # noqa: E402  (beside this file)
READER0 = "Virtual PCD 00 00"
READER1 = "Virtual PCD 00 01"
SELECT_APP = "00A4040C0AA000000001515649534F"


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True, timeout=60).stdout


def run_status(*args):
    done = subprocess.run(args, capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout


def card(*args):
    return run(os.path.join(SCRIPTS, "rig-card.sh"), *args).strip()


def tool(*args):
    return run(sys.executable, TOOL, *args).strip()


def racer(reader, times):
    """A card daemon: waits for a card and asks for it exclusively at once,
    again and again until it has it; notes when it got it."""
    ctx = pcsc_tool.establish()
    try:
        state = pcsc_tool.SCARD_STATE_UNAWARE
        deadline = time.monotonic() + 20
        while not state & pcsc_tool.SCARD_STATE_PRESENT and time.monotonic() < deadline:
            state = pcsc_tool.state_of(ctx, reader, state, 100 if state else 0)
        card, proto = pcsc_tool.ctypes.c_long(), pcsc_tool.ctypes.c_ulong()
        while time.monotonic() < deadline:
            rv = pcsc_tool.lib.SCardConnect(ctx, reader.encode(), pcsc_tool.SCARD_SHARE_EXCLUSIVE,
                                            pcsc_tool.SCARD_PROTOCOL_ANY, pcsc_tool.ctypes.byref(card),
                                            pcsc_tool.ctypes.byref(proto))
            if rv == 0:
                times.append(time.monotonic())
                pcsc_tool.lib.SCardDisconnect(card, pcsc_tool.SCARD_LEAVE_CARD)
                return
            time.sleep(0.001)
    finally:
        pcsc_tool.lib.SCardReleaseContext(ctx)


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

    def test_a_holder_first_is_first_at_the_card_going_in(self):
        # However quick a card daemon is, the holder has the card before it:
        # the daemon gets it only after the holder let go, exclusively held
        # or in a transaction beside a shared connection.
        for mode in ("exclusive", "transaction"):
            with self.subTest(mode=mode):
                card("remove")
                with subprocess.Popen([sys.executable, TOOL, "hold", READER0, mode, "0.5", "--first"],
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True) as holder:
                    try:
                        self.assertEqual(holder.stdout.readline().strip(), "ready")
                        got = []
                        daemon = threading.Thread(target=racer, args=(READER0, got))
                        daemon.start()
                        card("insert")
                        held = holder.stdout.readline().strip()
                        held_at = time.monotonic()
                        rest = holder.stdout.read()
                        daemon.join()
                    finally:
                        holder.kill()
                self.assertEqual((held, rest), ("held", "released\n"))
                self.assertTrue(got, "the daemon never had the card")
                self.assertGreater(got[0], held_at, "the daemon had the card before the holder")

    def test_a_holder_first_needs_the_reader_empty(self):
        card("insert")
        self.assertEqual(run_status(sys.executable, TOOL, "hold", READER0, "exclusive", "0", "--first"),
                         (1, "missed: a card is in already\n"))


if __name__ == "__main__":
    unittest.main()
