import os
import socket
import subprocess
import sys
import textwrap
import unittest

from cardsim import vpcd
from cardsim.simulator import Simulator


class ReaderLink(unittest.TestCase):
    """The simulator's side of the vpcd link, over a socket pair."""

    def setUp(self):
        self.sim = Simulator("127.0.0.1", 1, "iso7816", inserted=False)
        self.sim.link, self.reader = socket.socketpair()
        self.sim.card.power_on()

    def tearDown(self):
        self.sim.close()
        self.reader.close()

    def exchange(self, hexcmd):
        vpcd.send(self.reader, bytes.fromhex(hexcmd))
        self.sim._serve_reader()
        return vpcd.receive(self.reader)

    def test_answer_too_long_for_the_frame_is_wrong_length(self):
        # GET CHALLENGE with an extended Le of 65534 or 65535 would need more
        # than the two-byte length prefix can carry.
        for le in ("FFFE", "FFFF"):
            with self.subTest(le=le):
                self.assertEqual(self.exchange("0084000000" + le), b"\x67\x00")
        self.assertIsNotNone(self.sim.link)

    def test_largest_answer_that_fits_passes(self):
        answer = self.exchange("0084000000FFFD")
        self.assertEqual(len(answer), 0xFFFF)
        self.assertEqual(answer[-2:], b"\x90\x00")

    def test_stall_holds_one_answer_of_that_instruction(self):
        import time
        self.assertTrue(self.sim.execute("stall 84 0.5").startswith("ok"))
        # Another instruction passes at once; the stalled one waits, once.
        began = time.monotonic()
        self.assertEqual(self.exchange("00A4040C0AA000000001515649534F")[-2:], b"\x90\x00")
        self.assertLess(time.monotonic() - began, 0.5)
        began = time.monotonic()
        self.assertEqual(self.exchange("0084000008")[-2:], b"\x90\x00")
        self.assertGreaterEqual(time.monotonic() - began, 0.5)
        began = time.monotonic()
        self.exchange("0084000008")
        self.assertLess(time.monotonic() - began, 0.5)
        for bad in ("stall", "stall 84", "stall XY 1", "stall 100 1", "stall 84 0", "stall 84 31"):
            with self.subTest(bad=bad):
                self.assertTrue(self.sim.execute(bad).startswith("error"))


class FileContents(unittest.TestCase):
    """The control's file command: an EF read and written past the card's
    rules (EF.DODF of the initialised applet, the Halcyte card's EF.ODF)."""

    def test_file_read_and_written(self):
        for profile, fid in (("qvapplet", "4005"), ("halcyte32", "5031")):
            with self.subTest(profile=profile):
                sim = Simulator("127.0.0.1", 1, profile, inserted=False)
                try:
                    held = sim.execute("file " + fid)
                    self.assertTrue(held.startswith("ok "), held)
                    size = len(bytes.fromhex(held[3:]))
                    self.assertEqual(sim.execute("file %s 3000" % fid), "ok 3000" + "00" * (size - 2))
                    self.assertTrue(sim.execute("file %s %s" % (fid, "00" * (size + 1))).startswith("error"))
                    for bad in ("file", "file XY", "file 7777", "file %s 0" % fid):
                        self.assertTrue(sim.execute(bad).startswith("error"), bad)
                finally:
                    sim.close()


# Inside a network namespace of its own whose local ports are only the
# reader's port and one more: the simulator tries the reader while nobody
# listens (pcscd restarting), then a reader listens there as vpcd does
# (SO_REUSEADDR, backlog 0) and must get the card.
_OWN_PORT = textwrap.dedent("""
    import socket, subprocess, sys, time
    sys.path.insert(0, sys.argv[1])
    from cardsim import vpcd
    from cardsim.simulator import Simulator
    port = 35964
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as f:
        f.write("%d %d" % (port, port + 2))
    sim = Simulator("127.0.0.1", port, "iso7816")
    deadline = time.monotonic() + 1.0
    while time.monotonic() < deadline and not sim._connect():
        pass
    print("while nobody listens:", "inserted" if sim.link else "removed")
    reader = socket.socket()
    reader.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    for _ in range(50):
        try:
            reader.bind(("0.0.0.0", port))
            break
        except OSError as err:
            failed = err
            time.sleep(0.02)
    else:
        print("reader cannot listen:", failed)
        sys.exit(0)
    reader.listen(0)
    deadline = time.monotonic() + 3.0
    while time.monotonic() < deadline and not sim._connect():
        time.sleep(0.05)
    reader.settimeout(1.0)
    link, _ = reader.accept()
    vpcd.send(link, bytes([vpcd.CTRL_ATR]))
    sim._serve_reader()
    print("reader got the ATR:", vpcd.receive(link).hex().upper() == sim.card.atr.hex().upper())
""")


class OwnPort(unittest.TestCase):
    """The reader's port is in the kernel's range for local ports: a connect
    while nobody listens may pick it as its own source port."""

    def test_link_to_itself_is_no_card(self):
        try:
            usable = subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode == 0
        except OSError:
            usable = False
        if not usable:
            self.skipTest("network namespaces cannot be made here")
        sim_dir = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "sim")
        run = subprocess.run(["unshare", "--net", sys.executable, "-B", "-c", _OWN_PORT, sim_dir],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.splitlines(),
                         ["while nobody listens: removed", "reader got the ATR: True"], run.stdout)


if __name__ == "__main__":
    unittest.main()
