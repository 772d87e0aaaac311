import os
import unittest

from cardsim import gpcrypto, profiles
from cardsim.profiles.gp import MASTER_KEY

PACKAGE = bytes.fromhex("A000000623010101")
SD = bytes.fromhex("A000000003000000")


def lv(data):
    return bytes([len(data)]) + data


class BrellinProfiles(unittest.TestCase):
    def open_session(self, name):
        card = profiles.create(name)
        card.power_on()
        host = os.urandom(8)
        answer = card.process(bytes([0x80, 0x50, 0, 0, 8]) + host + b"\x00")[:-2]
        scp = answer[11]
        option = answer[12] if scp == 3 else 0x15
        challenge = answer[13:21] if scp == 3 else answer[12:20]
        session = gpcrypto.Session(scp, option, gpcrypto.diversify(MASTER_KEY, answer[:10]), challenge, host)
        ea = session.wrap(bytes([0x80, 0x82, 0x01, 0x00, 0x08]) + session.host_cryptogram)
        self.assertEqual(card.process(ea), b"\x90\x00")
        return card, session

    def send(self, card, session, command):
        return card.process(session.wrap(bytes.fromhex(command) if isinstance(command, str) else command))

    def install_for_load(self, card, session):
        data = lv(PACKAGE) + lv(SD) + b"\x00\x00\x00"
        return self.send(card, session, bytes([0x80, 0xE6, 0x02, 0x00, len(data)]) + data + b"\x00")

    def load(self, card, session, p1, block, data):
        return self.send(card, session, bytes([0x80, 0xE8, p1, block, len(data)]) + data + b"\x00")

    def test_load_reassembles_and_checks_block_numbers(self):
        for name in ("brellin", "brellin-scp03"):
            with self.subTest(profile=name):
                card, session = self.open_session(name)
                self.assertEqual(self.install_for_load(card, session), b"\x00\x90\x00")
                blocks = [bytes([n % 256]) * 10 for n in range(300)]
                for n, block in enumerate(blocks):
                    last = n == len(blocks) - 1
                    self.assertEqual(self.load(card, session, 0x80 if last else 0, n % 256, block)[-2:], b"\x90\x00")
                self.assertEqual(card.last_load, b"".join(blocks))
                self.assertIn(PACKAGE, card.packages)
                # A block out of order ends the load.
                self.install_for_load(card, session)
                self.assertEqual(self.load(card, session, 0, 1, b"x"), b"\x6a\x86")
                self.assertEqual(self.load(card, session, 0, 0, b"x"), b"\x69\x85")

    def test_install_and_delete(self):
        card, session = self.open_session("brellin")
        instance = PACKAGE + b"\x01"
        params = lv(b"\xc9\x00")
        install = lv(PACKAGE) + lv(instance) + lv(instance) + b"\x01\x00" + params + b"\x00"
        self.assertEqual(self.send(card, session, bytes([0x80, 0xE6, 0x0C, 0, len(install)]) + install)[-2:],
                         b"\x6a\x88")
        self.install_for_load(card, session)
        self.load(card, session, 0x80, 0, b"block")
        self.assertEqual(self.send(card, session, bytes([0x80, 0xE6, 0x0C, 0, len(install)]) + install),
                         b"\x90\x00")
        delete = b"\x4f" + lv(instance)
        self.assertEqual(self.send(card, session, bytes([0x80, 0xE4, 0, 0, len(delete)]) + delete), b"\x90\x00")
        self.assertEqual(self.send(card, session, bytes([0x80, 0xE4, 0, 0, len(delete)]) + delete), b"\x6a\x88")
        delete = b"\x4f" + lv(PACKAGE)
        self.assertEqual(self.send(card, session, bytes([0x80, 0xE4, 0, 0x80, len(delete)]) + delete), b"\x90\x00")

    def test_outside_the_secure_channel(self):
        card = profiles.create("brellin")
        card.power_on()
        self.assertEqual(card.process(bytes.fromhex("80E40000054F03A00000")), b"\x69\x82")
        self.assertEqual(card.process(bytes.fromhex("80CA00C600")), bytes.fromhex("C60201F49000"))

    def test_nocheck_and_64k(self):
        card, session = self.open_session("brellin-nocheck")
        self.assertEqual(self.load(card, session, 0x00, 7, b"x"), b"\x90\x00")
        self.assertEqual(card.process(bytes.fromhex("84E8000009AABBCCDDEEFF00112200")), b"\x90\x00")
        card = profiles.create("brellin64k")
        self.assertTrue(card.atr.endswith(bytes.fromhex("8073002113574A544861314B00") + card.atr[-1:]))

    def test_token_applet(self):
        card, session = self.open_session("brellin-token-applet")
        instance = bytes.fromhex("A000000063504B43532D3135")
        # The applet and its package are on the card; the PINs answer.
        delete = b"\x4f" + lv(instance)
        self.assertEqual(self.send(card, session, bytes([0x80, 0xE4, 0, 0, len(delete)]) + delete), b"\x90\x00")
        package = b"\x4f" + lv(bytes.fromhex("F2D8470019AA0403040103"))
        self.assertEqual(self.send(card, session, bytes([0x80, 0xE4, 0, 0, len(package)]) + package), b"\x90\x00")
        # A plain SELECT ends the session and is answered; the instance is gone.
        self.assertEqual(card.process(bytes([0, 0xA4, 4, 0, len(instance)]) + instance), b"\x6a\x82")
        self.assertFalse(card.authenticated)
        self.assertEqual(card.process(bytes.fromhex("00A4040008A000000003000000")[:5] + SD)[-2:], b"\x90\x00")
        self.assertEqual(card.process(bytes.fromhex("0020008208") + b"87654321"), b"\x90\x00")
        self.assertEqual(card.process(bytes.fromhex("0020008108") + b"0000" + b"\xff" * 4), b"\x63\xc2")
        card = profiles.create("brellin-token-applet")
        card.power_on()
        self.assertEqual(card.process(bytes([0, 0xA4, 4, 0, len(instance)]) + instance), b"\x90\x00")


if __name__ == "__main__":
    unittest.main()
