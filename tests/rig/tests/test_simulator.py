import socket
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


if __name__ == "__main__":
    unittest.main()
