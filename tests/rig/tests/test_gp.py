import os
import unittest

from cardsim import gpcrypto, profiles
from cardsim.profiles.gp import MASTER_KEY

GET_CPLC = "80CA9F7F00"


class SecureChannelProfiles(unittest.TestCase):
    def handshake(self, name, key_version=0):
        card = profiles.create(name)
        card.power_on()
        host = os.urandom(8)
        answer = card.process(bytes([0x80, 0x50, key_version, 0, 8]) + host + b"\x00")
        self.assertEqual(answer[-2:], b"\x90\x00")
        data = answer[:-2]
        scp = data[11]
        option = data[12] if scp == 3 else (0x05 if scp == 1 else 0x15)
        challenge = data[13:21] if scp == 3 else data[12:20]
        keys = gpcrypto.diversify(MASTER_KEY, data[:10])
        session = gpcrypto.Session(scp, option, keys, challenge, host)
        self.assertEqual(session.card_cryptogram, data[-8:])
        ea = session.wrap(bytes([0x80, 0x82, 0x01, 0x00, 0x08]) + session.host_cryptogram)
        return card, session, ea

    def test_handshake_and_mac_chain(self):
        for name in ("gp-scp01", "gp-scp02", "gp-scp03"):
            with self.subTest(profile=name):
                card, session, ea = self.handshake(name)
                self.assertEqual(card.process(ea), b"\x90\x00")
                self.assertEqual(card.process(session.wrap(bytes.fromhex("00A4040000")))[-2:], b"\x90\x00")
                self.assertEqual(card.process(session.wrap(bytes.fromhex(GET_CPLC)))[-2:], b"\x90\x00")
                # A plain command in the session is refused and ends it.
                self.assertEqual(card.process(bytes.fromhex(GET_CPLC)), b"\x69\x82")
                self.assertFalse(card.authenticated)

    def test_bad_mac_and_cryptogram(self):
        card, session, ea = self.handshake("gp-scp02")
        bad = bytearray(ea)
        bad[-1] ^= 1
        self.assertEqual(card.process(bytes(bad)), b"\x69\x82")
        card, session, ea = self.handshake("gp-scp03")
        self.assertEqual(card.process(ea), b"\x90\x00")
        wrapped = bytearray(session.wrap(bytes.fromhex(GET_CPLC)))
        wrapped[-2] ^= 1
        self.assertEqual(card.process(bytes(wrapped)), b"\x69\x82")

    def test_key_version(self):
        card = profiles.create("gp-scp01")
        card.power_on()
        self.assertEqual(card.process(bytes.fromhex("8050210008" + "00" * 8 + "00"))[-2:], b"\x90\x00")
        self.assertEqual(card.process(bytes.fromhex("8050300008" + "00" * 8 + "00")), b"\x6a\x88")


if __name__ == "__main__":
    unittest.main()
