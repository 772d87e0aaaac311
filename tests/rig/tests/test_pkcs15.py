import os
import tempfile
import unittest

from cardsim import profiles
from cardsim.profiles.pkcs15 import ODF, P15_AID
from cardtest import CardCommands


class Pkcs15Profile(CardCommands, unittest.TestCase):
    def make(self, *settings):
        if not settings:
            return profiles.create("pkcs15")
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as out:
            out.write("# test settings\n" + "\n".join(settings) + "\n")
        self.addCleanup(os.remove, out.name)
        return profiles.create("pkcs15:" + out.name)

    def test_application_and_card_status(self):
        # The SELECT by identifier, then EF.CardStatus as the plug-in sends it.
        table = [
            ((), 0x9000, 0x9000),
            (("no-cardstatus",), 0x9000, 0x6A82),
            (("cardstatus-sw 6982",), 0x9000, 0x6982),
            (("cardstatus-sw 61FF",), 0x9000, 0x61FF),
            (("refuse-aid",), 0x6A82, None),
        ]
        for settings, aid_sw, status_sw in table:
            with self.subTest(settings=settings):
                card = self.make(*settings)
                card.power_on()
                self.assertEqual(self.send(card, "00A4040C0C" + P15_AID.hex())[1], aid_sw)
                if status_sw is not None:
                    self.assertEqual(self.send(card, "00A4020C029999")[1], status_sw)

    def test_own_atr_and_the_iso7816_files(self):
        card = self.make()
        self.assertNotEqual(card.atr, profiles.create("iso7816").atr)
        card.power_on()
        self.assertEqual(self.send(card, "00A4000C025000")[1], 0x9000)
        # The selected status word applies to EF.CardStatus in the application only.
        card = self.make("cardstatus-sw 6982")
        card.power_on()
        self.assertEqual(self.send(card, "00A4080C0440009999")[1], 0x9000)

    def test_directory_files(self):
        card = self.make()
        card.power_on()
        self.assertEqual(self.send(card, "00A4040C0C" + P15_AID.hex())[1], 0x9000)
        self.assertEqual(self.send(card, "00A4020C025031")[1], 0x9000)
        self.assertEqual(self.send(card, "00B0000064"), (ODF + bytes(60), 0x9000))
        for fid, size in (("4001", 2000), ("4002", 2000), ("4004", 4000), ("4005", 1000), ("4003", 255),
                          ("5032", 400)):
            with self.subTest(fid=fid):
                self.assertEqual(self.send(card, "00A4020C02" + fid)[1], 0x9000)
                self.assertEqual(self.send(card, "00B0%04X00" % (size - 1))[0], bytes(1))
        self.assertEqual(self.send(card, "00A4020C024003")[1], 0x9000)
        aodf = self.send(card, "00B0000002")[0]
        self.assertEqual(aodf, bytes.fromhex("3035"))
        self.assertEqual(self.send(card, "00A4010C02DF02")[1], 0x9000)
        self.assertEqual(self.send(card, "00A4040C07F2D8470031DF02")[1], 0x9000)

    def test_pins_of_the_aodf(self):
        card = self.make()
        card.power_on()
        self.assertEqual(self.send(card, "0020008508" + b"1234".hex() + "00000000")[1], 0x9000)
        self.assertEqual(self.send(card, "0020008408" + b"87654321".hex())[1], 0x9000)

    def test_pin_commands_of_the_test_card_plugin(self):
        # Values as the AODF stores them: 8 bytes, padded with 00.
        card = self.make()
        card.power_on()
        user, officer, new = (bytes(v).ljust(8, b"\0").hex() for v in (b"1234", b"87654321", b"5678"))
        table = [
            ("0020008500", 0x63C3),  # the status: not verified, 3 tries
            ("0020008508" + b"1234".hex() + "FFFFFFFF", 0x63C2),  # FF padding is another value
            ("0020008508" + user, 0x9000),
            ("0020008500", 0x9000),
            ("00200085", 0x9000),
            ("0020FF85", 0x9000),  # verification ended
            ("0020008500", 0x63C3),
            ("0024008510" + user + new, 0x9000),
            ("0020008508" + user, 0x63C2),
            ("002C028508" + user, 0x6982),  # not without the officer
            ("0020008408" + officer, 0x9000),
            ("002C028508" + user, 0x9000),
            ("0020008508" + user, 0x9000),
        ]
        for command, sw in table:
            self.assertEqual(self.send(card, command)[1], sw, command)

    def test_efdir_entry(self):
        for settings, entries in (((), 1), (("efdir-entry",), 2)):
            with self.subTest(settings=settings):
                card = self.make(*settings)
                card.power_on()
                self.assertEqual(self.send(card, "00A4000C023F00")[1], 0x9000)
                self.assertEqual(self.send(card, "00A4020C022F00")[1], 0x9000)
                body, sw = self.send(card, "00B0000000")
                self.assertEqual(sw, 0x9000)
                self.assertEqual(body.count(b"\x61"), entries)
                self.assertEqual(P15_AID in body, entries == 2)

    def test_key_objects_need_the_user_pin(self):
        card = self.make()
        card.power_on()
        self.assertEqual(card.keys.pin, 0x85)
        self.assertEqual(card.keys.key(0x81).pin, 0x85)

    def test_binary_at_offsets(self):
        # EF.ODF, 100 bytes: the statuses at and past its end.
        odf = ODF + bytes(100 - len(ODF))
        table = [
            ("00B0000000", odf, 0x9000),  # Le 00: what there is, 90 00
            ("00B0005A00", odf[90:], 0x9000),
            ("00B0005A0A", odf[90:], 0x9000),
            ("00B0005A14", odf[90:], 0x6282),  # past the end: the bytes there are
            ("00B0006401", b"", 0x6282),  # at the end
            ("00B0006501", b"", 0x6B00),  # beyond it
            ("00D6006202ABCD", b"", 0x9000),  # up to the last byte
            ("00D6006302ABCD", b"", 0x6700),  # past the end
            ("00D6006501AB", b"", 0x6B00),  # beyond it
            ("00B0006202", bytes.fromhex("ABCD"), 0x9000),
        ]
        card = self.make()
        card.power_on()
        self.send(card, "00A4040C0C" + P15_AID.hex())
        self.send(card, "00A4020C025031")
        for command, data, sw in table:
            with self.subTest(command=command):
                self.assertEqual(self.send(card, command), (data, sw))

    def test_refused_update(self):
        # The second UPDATE BINARY is refused and writes nothing; the counting
        # goes on past it.
        card = self.make("refuse-update 2 6581")
        card.power_on()
        self.send(card, "00A4040C0C" + P15_AID.hex())
        self.send(card, "00A4020C024001")
        for command, sw in (("00D6000001AA", 0x9000), ("00D6000101BB", 0x6581), ("00D6000201CC", 0x9000)):
            with self.subTest(command=command):
                self.assertEqual(self.send(card, command)[1], sw)
        self.assertEqual(self.send(card, "00B0000003")[0], bytes.fromhex("AA00CC"))

    def test_memory_limit(self):
        # Created files share the limit; a deleted one gives its room back.
        card = self.make("memory 150")
        card.power_on()
        self.send(card, "00A4040C0C" + P15_AID.hex())
        self.send(card, "00A4010C02DF02")
        table = [
            ("00E000000D620B800200648201018302" "0D81", 0x9000),  # 100 bytes
            ("00E000000D620B800200338201018302" "0D82", 0x6A84),  # 51 more: full
            ("00E000000D620B800200328201018302" "0D82", 0x9000),  # 50: exactly full
            ("00E40000020D81", 0x9000),
            ("00E000000D620B800200648201018302" "0D83", 0x9000),
        ]
        for command, sw in table:
            with self.subTest(command=command):
                self.assertEqual(self.send(card, command)[1], sw)

    def test_files_from_fixtures(self):
        temporary = tempfile.TemporaryDirectory()
        self.addCleanup(temporary.cleanup)
        folder = temporary.name
        for name, content in (("cdf.der", bytes.fromhex("3003040101")), ("cert.der", b"\x30\x02\x05\x00")):
            with open(os.path.join(folder, name), "wb") as out:
                out.write(content)
        settings = os.path.join(folder, "settings")
        with open(settings, "w", encoding="ascii") as out:
            out.write("file 4004 cdf.der\nfile DF020D81 cert.der 10\nfile 4444 cert.der\n")
        card = profiles.create("pkcs15:" + settings)
        card.power_on()
        self.send(card, "00A4040C0C" + P15_AID.hex())
        # An existing EF keeps its size; new ones take the given size or the fixture's.
        table = [
            ("00A4020C024004", "00B00000FF", bytes.fromhex("3003040101") + bytes(250)),
            ("00A4020C024444", "00B0000000", b"\x30\x02\x05\x00"),
            ("00A4090C04DF020D81", "00B0000000", b"\x30\x02\x05\x00" + bytes(6)),
        ]
        for select, read, data in table:
            with self.subTest(select=select):
                self.assertEqual(self.send(card, select)[1], 0x9000)
                self.assertEqual(self.send(card, read), (data, 0x9000))
        # Fixture files are not counted as created: they can be deleted.
        self.assertEqual(self.send(card, "00E40000020D81")[1], 0x9000)
        for text in ("file 40 cdf.der", "file 12340D81 cdf.der", "file 4004", "file 4004 missing.der",
                     "file 4004 cdf.der 3", "file DF020D81 cert.der 2", "memory -1", "memory x"):
            with self.subTest(text=text):
                with open(settings, "w", encoding="ascii") as out:
                    out.write(text + "\n")
                with self.assertRaises(ValueError):
                    profiles.create("pkcs15:" + settings)

    def test_bad_settings(self):
        for text in ("unknown", "cardstatus-sw", "cardstatus-sw zz", "refuse-update 1", "refuse-update 0 6581",
                     "refuse-update 2 10000", "refuse-update x 6581"):
            with self.subTest(text=text):
                with self.assertRaises(ValueError):
                    self.make(text)
        with self.assertRaises(ValueError):
            profiles.create("pkcs15:/nonexistent/settings")


if __name__ == "__main__":
    unittest.main()
