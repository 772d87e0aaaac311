"""Access rules, PIN state and change, and key generation of the Halcyte
profiles, without pcscd."""
import unittest

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa

from cardsim import profiles
from cardsim.profiles import halcyte, halcyte_tree
from cardtest import CardCommands

USER = b"1234"
SO = b"87654321"


def des_record(pin):
    return bytes([len(pin)]) + halcyte_tree.des_self(pin)


class HalcyteAccess(CardCommands, unittest.TestCase):
    def card(self, name="halcyte32"):
        card = profiles.create(name + ":user-pin=1234,so-pin=87654321")
        card.power_on()
        return card

    def verify(self, card, number, pin):
        return self.sw(card, "002000%02X%02X" % (0x80 | number, len(pin)) + pin.hex())

    def change(self, card, number, data):
        return self.sw(card, "002400%02X%02X" % (0x80 | number, len(data)) + data.hex())

    def app(self, card):
        return card.mf.child(0x4000, halcyte.DF)

    def test_rules_of_the_script(self):
        for name in ("halcyte30", "halcyte32"):
            with self.subTest(name=name):
                card = self.card(name)
                steps = [
                    ("00A4000C024000", 0x9000),
                    # EF 0012 (rule 4): never read, updated with the SO PIN.
                    ("00A4020C020012", 0x9000), ("00B2010400", 0x6982),
                    ("00DC010409" + des_record(b"1111").hex(), 0x6982),
                    # EF 0016 (rule 5): read freely, updated with the SO PIN.
                    ("00A4020C020016", 0x9000), ("00B2020400", 0x9000), ("00DC0204020303", 0x6982),
                    # DF02 (rule 1 of DF 4000): creating an EF needs either PIN.
                    ("00A4010C02DF02", 0x9000),
                    ("00E0000015621380020010820141830201018A0105A1038B0102", 0x6982),
                ]
                for cmd, sw in steps:
                    self.assertEqual(self.sw(card, cmd), sw, cmd)
                self.assertEqual(self.sw(card, "00A4030400"), 0x9000)
                self.assertEqual(self.verify(card, 5, USER), 0x9000)
                self.assertEqual(self.sw(card, "00A4010C02DF02"), 0x9000)
                self.assertEqual(self.sw(card, "00E0000015621380020010820141830201018A0105A1038B0102"), 0x9000)
                # Rule 8 of DF02's parent is not DF02's: its own 0030 (three rules) names no 8.
                self.assertEqual(self.sw(card, "00D600000101"), 0x9000)
                self.assertEqual(self.sw(card, "00A4030400"), 0x9000)
                self.assertEqual(self.sw(card, "00A4020C020016"), 0x9000)
                self.assertEqual(self.sw(card, "00DC0204020303"), 0x6982)
                self.assertEqual(self.verify(card, 4, SO), 0x9000)
                self.assertEqual(self.sw(card, "00A4020C020016"), 0x9000)
                self.assertEqual(self.sw(card, "00DC0204020303"), 0x9000)

    def test_data_file_rule_8_reads_with_the_user_pin(self):
        card = self.card()
        self.sw(card, "00A4000C024000")
        self.assertEqual(self.sw(card, "00E0000015621380020010820141830201018A0105A1038B0108"), 0x9000)
        self.assertEqual(self.sw(card, "00B0000001"), 0x6982)
        self.assertEqual(self.sw(card, "00D600000101"), 0x6982)
        self.assertEqual(self.verify(card, 4, SO), 0x9000)
        self.assertEqual(self.sw(card, "00D600000101"), 0x9000)  # either PIN
        self.assertEqual(self.sw(card, "00B0000001"), 0x6982)  # only the user PIN
        self.assertEqual(self.verify(card, 5, USER), 0x9000)
        self.assertEqual(self.send(card, "00B0000001"), (b"\x01", 0x9000))

    def test_key_files_need_a_pin_to_change_and_are_never_read(self):
        card = self.card()
        self.sw(card, "00A4000C024000")
        self.assertEqual(self.sw(card, "00A4020C020F01"), 0x9000)
        self.assertEqual(self.sw(card, "00E2000004" "92810100"), 0x6982)
        self.assertEqual(self.sw(card, "00E40200020F01"), 0x6982)
        self.assertEqual(self.verify(card, 5, USER), 0x9000)
        self.assertEqual(self.sw(card, "00A4020C020F01"), 0x9000)
        self.assertEqual(self.sw(card, "00B2010400"), 0x6982)
        # A full private-key file takes no seventh record.
        self.assertEqual(self.sw(card, "00E2000004" "92810100"), 0x6A84)
        self.assertEqual(self.sw(card, "00E40200020F01"), 0x9000)
        # Public-key files (rule 7) are free.
        self.assertEqual(self.sw(card, "00A4020C020E01"), 0x9000)
        self.assertEqual(self.sw(card, "00B0000004"), 0x9000)
        self.assertEqual(self.sw(card, "00A4000C023F00"), 0x9000)
        self.assertEqual(self.sw(card, "00A4000C024000"), 0x9000)
        self.assertEqual(self.sw(card, "00E40200020E01"), 0x9000)

    def test_mf_rule_wants_secure_messaging_to_delete_the_application(self):
        card = self.card()
        self.sw(card, "00A4000C024000")
        self.assertEqual(self.sw(card, "00A4020C020010"), 0x6A82)
        self.assertEqual(self.sw(card, "00A4000C023F00"), 0x9000)
        self.assertEqual(self.sw(card, "00A4020C020010"), 0x9000)
        self.assertEqual(self.sw(card, "00B2010400"), 0x6982)

    def test_pin_state_lasts_while_the_df_or_one_below_is_current(self):
        card = self.card()
        self.sw(card, "00A4000C024000")
        self.assertEqual(self.verify(card, 5, USER), 0x9000)
        app = id(self.app(card))
        for cmd, kept in (("00A4010C02DF02", True), ("00A4020C020030", True), ("00A4030400", True),
                          ("00A4020C020016", True), ("00A4000C023F00", False)):
            self.sw(card, cmd)
            self.assertEqual((app, 5) in card.verified, kept, cmd)
        # Another channel in the DF keeps it.
        self.sw(card, "00A4000C024000")
        self.assertEqual(self.verify(card, 5, USER), 0x9000)
        self.assertEqual(self.send(card, "0070000001"), (b"\x01", 0x9000))
        self.assertEqual(self.sw(card, "01A4000C024000"), 0x9000)
        self.assertEqual(self.sw(card, "00A4000C023F00"), 0x9000)
        self.assertIn((app, 5), card.verified)
        self.assertEqual(self.sw(card, "01A4000C023F00"), 0x9000)
        self.assertNotIn((app, 5), card.verified)

    def test_change_reference_data(self):
        card = self.card()
        self.sw(card, "00A4000C024000")
        values = self.app(card).child(0x0012, halcyte.RecordEF)
        counters = self.app(card).child(0x0016, halcyte.RecordEF)
        # The scripts store 08: the current value is read as 8 bytes.
        self.assertEqual(self.change(card, 4, SO + b"123456"), 0x9000)
        self.assertEqual(bytes(values.records[0]), des_record(b"123456"))
        self.assertEqual(self.verify(card, 4, SO), 0x63C2)
        self.assertEqual(self.verify(card, 4, b"123456"), 0x9000)
        # Now the length byte is 06: six bytes current, the rest new.
        self.assertEqual(self.change(card, 4, b"123456" + b"9999"), 0x9000)
        self.assertEqual(bytes(values.records[0]), des_record(b"9999"))
        self.assertEqual(bytes(counters.records[0]), b"\x03\x03")
        # A wrong current value costs a try, as VERIFY does.
        self.assertEqual(self.change(card, 4, b"0000" + b"1111"), 0x63C2)
        self.assertEqual(self.change(card, 4, b"9999" + b"1"), 0x9000)
        self.assertEqual(bytes(counters.records[0]), b"\x03\x03")
        for cmd, sw in (("0024018401" "31", 0x6A86), ("0024000401" "31", 0x6A86), ("0024008701" "31", 0x6A88),
                        ("0024008401" "31", 0x6A80)):
            self.assertEqual(self.sw(card, cmd), sw, cmd)

    def test_generate_key_pair(self):
        card = self.card()
        app = self.app(card)
        self.sw(card, "00A4000C024000")
        mse = "002241B608" "8403800700" "890141"
        self.assertEqual(self.sw(card, "00460000"), 0x6985)  # no environment
        self.assertEqual(self.sw(card, mse), 0x9000)
        self.assertEqual(self.sw(card, "00460000"), 0x6982)  # rule 10: either PIN
        self.assertEqual(self.verify(card, 4, SO), 0x9000)
        self.assertEqual(self.sw(card, "00460000"), 0x9000)
        public = bytes(app.child(0x0E07, halcyte.EF).content)
        self.assertEqual(public[:4].hex().upper(), "818200C0")
        self.assertEqual(public[196:].hex().upper(), "8282000400010001")
        n = int.from_bytes(public[4:196], "big")
        self.assertEqual(n.bit_length(), 1536)
        records = app.child(0x0F07, halcyte.RecordEF).records
        self.assertEqual([r[0] for r in records], list(range(0x92, 0x98)))
        key = halcyte.key_from_records(records)
        self.assertEqual(key.public_key().public_numbers().n, n)
        p, q = (int.from_bytes(bytes(r[3:]), "big") for r in records[:2])
        self.assertLess(p, q)
        # The card signs with the new key.
        self.assertEqual(self.verify(card, 5, USER), 0x9000)
        self.assertEqual(self.sw(card, "002241A409" "89022313" "8403800700"), 0x9000)
        data = bytes(range(35))
        signature, sw = self.send(card, "0088000023" + data.hex() + "00")
        self.assertEqual(sw, 0x9000)
        rsa.RSAPublicNumbers(65537, n).public_key().recover_data_from_signature(signature, padding.PKCS1v15(), None)
        # A key without files: 6A82; a key number without a descriptor: 6A88.
        self.assertEqual(self.sw(card, "00E40200020E07"), 0x9000)
        self.assertEqual(self.sw(card, mse), 0x9000)
        self.assertEqual(self.sw(card, "00460000"), 0x6A82)
        self.assertEqual(self.sw(card, "002241B608" "8403805000" "890141"), 0x9000)
        self.assertEqual(self.sw(card, "00460000"), 0x6A88)


if __name__ == "__main__":
    unittest.main()
