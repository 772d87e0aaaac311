import unittest

from cardsim import profiles
from cardsim.profiles.iso7816 import APP_AID, EF_5001, SERIAL


class IsoProfile(unittest.TestCase):
    def setUp(self):
        self.card = profiles.create("iso7816")
        self.card.power_on()

    def send(self, hexcmd):
        answer = self.card.process(bytes.fromhex(hexcmd))
        return answer[:-2], answer[-2] << 8 | answer[-1]

    def test_status_words(self):
        table = [
            ("00A4040C0AA000000001515649534F", 0x9000),  # SELECT by full name
            ("00A4040C05A000000001", 0x9000),  # by a leading part of the name
            ("00A4040C05A000000002", 0x6A82),
            ("00A4000C023F00", 0x9000),
            ("00A4000C021234", 0x6A82),
            ("00A4000C0112", 0x6700),
            ("00A4000E023F00", 0x6A81),  # next occurrence
            ("00A4050C023F00", 0x6A86),
            ("00B0000008", 0x6986),  # no current EF after selecting the MF
            ("0084000008", 0x9000),
            ("00840001", 0x6A86),
            ("00840000", 0x6700),
            ("00CA010000", 0x6D00),
            ("80A4000C023F00", 0x6E00),
            ("FFCA000000", 0x6E00),
            ("00", 0x6700),
        ]
        for cmd, sw in table:
            with self.subTest(cmd=cmd):
                self.card.reset()
                self.assertEqual(self.send(cmd)[1], sw)

    def test_select_by_file_id_and_read_binary(self):
        self.assertEqual(self.send("00A4000C025000")[1], 0x9000)
        self.assertEqual(self.send("00A4020C025001")[1], 0x9000)
        data, sw = self.send("00B0000010")
        self.assertEqual((data, sw), (EF_5001[:16], 0x9000))
        data, sw = self.send("00B0012000")  # offset 288, Le 256: the rest
        self.assertEqual((data, sw), (EF_5001[288:], 0x9000))
        data, sw = self.send("00B0012010")  # offset 288, Le 16: only 12 left
        self.assertEqual((data, sw), (EF_5001[288:], 0x6282))
        self.assertEqual(self.send("00B0020000")[1], 0x6B00)

    def test_select_path_and_short_file_id(self):
        self.assertEqual(self.send("00A4080C0450005001")[1], 0x9000)
        self.assertEqual(self.send("00B0000004")[0], EF_5001[:4])
        self.card.reset()
        data, sw = self.send("00B09E0000")  # EF.DIR by its short identifier 30
        self.assertEqual((data[:2], sw), (bytes([0x61, 0x14]), 0x9000))
        self.assertEqual(self.send("00A4000C022F02")[1], 0x9000)
        self.assertEqual(self.send("00B0000008"), (SERIAL, 0x9000))

    def test_select_returns_fcp_when_asked(self):
        data, sw = self.send("00A404040AA000000001515649534F00")
        self.assertEqual(sw, 0x9000)
        self.assertEqual(data[0], 0x62)
        self.assertIn(bytes([0x84, len(APP_AID)]) + APP_AID, data)

    def test_get_challenge_is_random(self):
        a, sw = self.send("0084000008")
        b, _ = self.send("0084000008")
        self.assertEqual((len(a), sw), (8, 0x9000))
        self.assertNotEqual(a, b)

    def test_get_challenge_gives_the_length_asked(self):
        table = [
            ("0084000001", 1),
            ("00840000FF", 255),
            ("0084000000", 256),  # Le 00 of a short command
            ("00840000000101", 257),  # extended Le
            ("00840000000000", 65536),  # extended Le 0000 (too long for vpcd's frame)
        ]
        for cmd, n in table:
            with self.subTest(cmd=cmd):
                data, sw = self.send(cmd)
                self.assertEqual((len(data), sw), (n, 0x9000))

    def test_reset_forgets_the_current_file(self):
        self.send("00A4080C0450005001")
        self.card.reset()
        self.assertEqual(self.send("00B0000001")[1], 0x6986)

    def test_profiles_by_name(self):
        self.assertIn("iso7816", profiles.names())
        self.assertEqual(profiles.create("iso7816-t0").atr[:2], bytes([0x3B, 0x0A]))
        with self.assertRaises(ValueError):
            profiles.create("no such card")

    def test_security_domain_df(self):
        card = profiles.create("iso7816-sd")
        card.power_on()
        self.assertEqual(card.process(bytes.fromhex("00A4040C0AA000000001515653444D")), b"\x90\x00")
        self.assertEqual(card.process(bytes.fromhex("00A4040C0AA000000001515649534F")), b"\x90\x00")
        self.assertEqual(self.card.process(bytes.fromhex("00A4040C0AA000000001515653444D")), b"\x6a\x82")


if __name__ == "__main__":
    unittest.main()


class CreatedFiles(unittest.TestCase):
    """CREATE FILE, ACTIVATE FILE and DELETE FILE in the application's DF."""

    def setUp(self):
        self.card = profiles.create("iso7816")
        self.card.power_on()
        self.assertEqual(self.send("00A4040C0AA000000001515649534F")[1], 0x9000)

    def send(self, hexcmd):
        answer = self.card.process(bytes.fromhex(hexcmd))
        return answer[:-2], answer[-2] << 8 | answer[-1]

    def test_guarded_file_is_free_until_activated(self):
        # 4 bytes at 5101, guarded by the user PIN 81.
        self.assertEqual(self.send("00E0000010620E80020004820101830251018601" + "81")[1], 0x9000)
        self.assertEqual(self.send("00D6000004CAFEBABE")[1], 0x9000)
        self.assertEqual(self.send("0044000002" + "5101")[1], 0x9000)
        self.assertEqual(self.send("00A4020C025101")[1], 0x9000)
        self.assertEqual(self.send("00B0000004")[1], 0x6982)
        self.assertEqual(self.send("00E4000002" + "5101")[1], 0x6982)
        self.assertEqual(self.send("002000810831323334FFFFFFFF")[1], 0x9000)
        self.assertEqual(self.send("00B0000004"), (bytes.fromhex("CAFEBABE"), 0x9000))
        self.assertEqual(self.send("00E4000002" + "5101")[1], 0x9000)
        self.assertEqual(self.send("00A4020C025101")[1], 0x6A82)
        # Its identifier is free again.
        self.assertEqual(self.send("00E000000A62088002000183025101")[1], 0x9000)

    def test_refusals(self):
        table = [
            ("00E000000A62088002000183025001", 0x6A89),  # 5001 exists
            ("00E000000A62088002000183025000", 0x6A89),  # the DF itself
            ("00E0000009620780020001830151", 0x6A80),  # two-byte identifier wanted
            ("00E00000086206800200018301", 0x6A80),  # a field cut short
            ("00E000000662048302510A", 0x6A80),  # no size
            ("00E000000D620B8002000182013883025102", 0x6A80),  # not a transparent EF
            ("00E000000A62088002800183025103", 0x6A84),  # more than the card holds
            ("00E001000A62088002000183025104", 0x6A86),
            ("00E4000002" + "5999", 0x6A82),
            ("0044000002" + "5999", 0x6A82),
            ("00E40000", 0x6986),  # no current EF
        ]
        for cmd, sw in table:
            with self.subTest(cmd=cmd):
                self.assertEqual(self.send(cmd)[1], sw)

    def test_created_files_survive_a_reset(self):
        self.assertEqual(self.send("00E000000A62088002000283025105")[1], 0x9000)
        self.assertEqual(self.send("00D6000002ABCD")[1], 0x9000)
        self.card.reset()
        self.assertEqual(self.send("00A4080C0450005105")[1], 0x9000)
        self.assertEqual(self.send("00B0000002"), (bytes.fromhex("ABCD"), 0x9000))
