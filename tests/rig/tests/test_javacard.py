import unittest

from cardsim import profiles
from cardsim.profiles.javacard import APPLET_AIDS, CM_AID, CPLC
from cardtest import CardCommands

SELECT_CM = "00A4040007A000000003000000"
GET_CPLC = "80CA9F7F00"


class JavaCardProfiles(CardCommands, unittest.TestCase):
    def card(self, name):
        card = profiles.create(name)
        card.power_on()
        return card

    def test_card_manager_and_cplc(self):
        card = self.card("javacard")
        data, sw = self.send(card, SELECT_CM)
        self.assertEqual(sw, 0x9000)
        self.assertIn(CM_AID, data)
        self.assertEqual(self.send(card, GET_CPLC), (bytes([0x9F, 0x7F, 42]) + CPLC, 0x9000))
        self.assertEqual(self.send(card, "00A4040000")[1], 0x9000)
        self.assertEqual(self.send(card, "00A404000A" + APPLET_AIDS[0].hex() + "00")[1], 0x9000)
        self.assertEqual(self.send(card, "00A4040005A000000009")[1], 0x6A82)

    def test_variants(self):
        table = [
            ("javacard-nocplc", [SELECT_CM], GET_CPLC, 0x6A88),
            ("javacard-cm-empty", [], SELECT_CM, 0x6A82),
            ("javacard-cm-empty", [], "00A4040000", 0x9000),
            ("javacard", ["00A4040000"], "80CA006600", 0x6A88),
        ]
        for name, before, cmd, sw in table:
            with self.subTest(profile=name, cmd=cmd):
                card = self.card(name)
                for c in before:
                    self.send(card, c)
                self.assertEqual(self.send(card, cmd)[1], sw)

    def test_logical_channels(self):
        card = self.card("javacard")
        self.assertEqual(self.send(card, "01A4040000")[1], 0x6881)
        self.assertEqual(self.send(card, "0070000001"), (b"\x01", 0x9000))
        self.assertEqual(self.send(card, "0070000001"), (b"\x02", 0x9000))
        self.assertEqual(self.send(card, "01A4040007A000000003000000")[1], 0x9000)
        self.assertEqual(self.send(card, "81CA9F7F00")[1], 0x9000)
        # Channel 2 has selected nothing yet.
        self.assertEqual(self.send(card, "82CA9F7F00")[1], 0x6985)
        self.assertEqual(self.send(card, "00708001")[1], 0x9000)
        self.assertEqual(self.send(card, "01A4040000")[1], 0x6881)
        self.assertEqual(self.send(card, "00708001")[1], 0x6A86)

    def test_t0_rules(self):
        card = self.card("javacard-t0")
        self.assertEqual(card.atr[1] & 0x80, 0)  # T=0 only
        self.assertEqual(self.send(card, SELECT_CM)[1] >> 8, 0x61)
        self.assertEqual(self.send(card, GET_CPLC), (b"", 0x6C2D))
        whole = bytes([0x9F, 0x7F, 42]) + CPLC
        self.assertEqual(self.send(card, "80CA9F7F2D"), (whole[:16], 0x9F1D))
        self.assertEqual(self.send(card, "00C000001E"), (b"", 0x6C1D))
        self.assertEqual(self.send(card, "00C000001D"), (whole[16:32], 0x610D))
        self.assertEqual(self.send(card, "00C000000D"), (whole[32:], 0x9000))

    def test_t0_endless(self):
        card = self.card("javacard-t0-endless")
        self.send(card, "00A4040000")
        self.assertEqual(self.send(card, GET_CPLC), (b"", 0x6101))
        for _ in range(5):
            self.assertEqual(self.send(card, "00C0000001"), (b"\x00", 0x6101))


if __name__ == "__main__":
    unittest.main()
