import unittest

from cryptography.hazmat.primitives.asymmetric import padding

from cardsim import profiles
from cardsim.profiles.qvapplet import AID, AODF, INFO_DATA, ODF, SO_PIN, TOKEN_INFO, USER_PIN_INITIAL
from cardtest import CardCommands

SELECT_APPLET = "00A4040C0C" + AID.hex()
GET_STATE = "80CA0A0300"


def pin(value):
    return (bytes(value) + bytes(15 - len(value))).hex()


class QvApplet(CardCommands, unittest.TestCase):
    def card(self, name="qvapplet"):
        card = profiles.create(name)
        card.power_on()
        self.assertEqual(self.send(card, SELECT_APPLET), (b"", 0x9000))
        return card

    def read(self, card, fid, length):
        self.assertEqual(self.sw(card, "00A4020C02%04X" % fid), 0x9000)
        data = b""
        while len(data) < length:
            piece, sw = self.send(card, "00B0%04X%02X" % (len(data), min(255, length - len(data)) & 0xFF))
            self.assertEqual(sw, 0x9000)
            data += piece
        return data

    def test_description(self):
        for name, state in (("qvapplet", b"\x01"), ("qvapplet-empty", b"\x00")):
            with self.subTest(profile=name):
                card = self.card(name)
                self.assertEqual(self.send(card, GET_STATE), (state, 0x9000))
                self.assertEqual(self.send(card, "80CA0A0200"), (b"1005", 0x9000))
                self.assertEqual(self.send(card, "80CA0A0600"), (INFO_DATA, 0x9000))

    def test_applet_answers_only_when_selected(self):
        card = profiles.create("qvapplet")
        card.power_on()
        self.assertNotEqual(self.sw(card, GET_STATE), 0x9000)
        plain = profiles.create("javacard")
        plain.power_on()
        self.assertEqual(self.sw(plain, SELECT_APPLET), 0x6A82)

    def test_initialised_layout(self):
        card = self.card()
        self.assertEqual(self.read(card, 0x5031, len(ODF)), ODF)
        self.assertEqual(self.read(card, 0x4003, len(AODF)), AODF)
        self.assertEqual(self.read(card, 0x5032, len(TOKEN_INFO)), TOKEN_INFO)
        # Past the end of the file.
        self.assertEqual(self.sw(card, "00B0014500"), 0x6A86)
        # Password information: reference, length byte, tries, maximum, state.
        self.assertEqual(self.send(card, "80CA0B0400"), (bytes.fromhex("844F030301"), 0x9000))
        self.assertEqual(self.send(card, "80CA0B8500"), (bytes.fromhex("854F000301"), 0x9000))

    def test_rules(self):
        card = self.card()
        # EF.TokenInfo: read free, update under the SO PIN.
        self.assertEqual(self.sw(card, "00A4020C025032"), 0x9000)
        self.assertEqual(self.sw(card, "00D6000001AA"), 0x6982)
        self.assertEqual(self.sw(card, "0020008402" + "3132"), 0x6700)
        self.assertEqual(self.sw(card, "002000840F" + pin(b"0000")), 0x63C2)
        self.assertEqual(self.sw(card, "002000840F" + pin(SO_PIN)), 0x9000)
        self.assertEqual(self.sw(card, "00D6000001AA"), 0x9000)
        self.assertEqual(self.sw(card, "80300084"), 0x9000)
        self.assertEqual(self.sw(card, "00D6000001AA"), 0x6982)
        # No pair for delete: never.
        self.assertEqual(self.sw(card, "00E4020002EF99"), 0x6982)
        # File creation: 0D01..0D80 under a password, 0D81.. free, others free.
        self.assertEqual(self.sw(card, "80E00001060D01001004AA"), 0x6982)
        self.assertEqual(self.sw(card, "80E00001060D810010" "04AA"), 0x9000)
        self.assertEqual(self.sw(card, "80E00001060D810010" "04AA"), 0x6A89)
        self.assertEqual(self.sw(card, "002000840F" + pin(SO_PIN)), 0x9000)
        self.assertEqual(self.sw(card, "80E00001060D01001004AA"), 0x9000)
        # Free delete when the rule list says so.
        self.assertEqual(self.sw(card, "80E0000108C0010010" "01AA04AA"), 0x9000)
        self.assertEqual(self.sw(card, "00E4020002C001"), 0x9000)

    def test_creation_rules_of_one_range_are_alternatives(self):
        # 0D01..0D80 is listed twice, under the SO PIN and under the user
        # PIN: either one lets a file be created there.
        card = self.card()
        self.assertEqual(self.sw(card, "002000840F" + pin(SO_PIN)), 0x9000)
        self.assertEqual(self.sw(card, "002401850F" + pin(b"1234")), 0x9000)
        self.assertEqual(self.sw(card, "80300084"), 0x9000)
        self.assertEqual(self.sw(card, "80E00001060D02001004AA"), 0x6982)
        self.assertEqual(self.sw(card, "002000850F" + pin(b"1234")), 0x9000)
        self.assertEqual(self.sw(card, "80E00001060D02001004AA"), 0x9000)
        self.assertEqual(self.sw(card, "80300085"), 0x9000)
        self.assertEqual(self.sw(card, "80E00001060D03001004AA"), 0x6982)

    def test_passwords(self):
        card = self.card()
        self.assertEqual(self.sw(card, "002000850F" + pin(USER_PIN_INITIAL)), 0x6983)
        # Unblocking the user PIN needs the SO PIN.
        self.assertEqual(self.sw(card, "002401850F" + pin(b"1234")), 0x6982)
        self.assertEqual(self.sw(card, "002000840F" + pin(SO_PIN)), 0x9000)
        self.assertEqual(self.sw(card, "002401850F" + pin(b"1234")), 0x9000)
        self.assertEqual(self.sw(card, "002000850F" + pin(b"1234")), 0x9000)
        self.assertEqual(self.sw(card, "002400851E" + pin(b"1234") + pin(b"5678")), 0x9000)
        self.assertEqual(self.sw(card, "002000850F" + pin(b"1234")), 0x63C2)
        self.assertEqual(self.sw(card, "0020008500"), 0x63C2)

    def test_empty_applet_initialisation_steps(self):
        card = self.card("qvapplet-empty")
        self.assertEqual(self.sw(card, "80A00000" "03844F03"), 0x9000)
        self.assertEqual(self.sw(card, "002401840F" + pin(b"12345678")), 0x9000)
        self.assertEqual(self.sw(card, "80A00000" "05854F030184"), 0x9000)
        self.assertEqual(self.sw(card, "002401850F" + pin(b"7582")), 0x9000)
        self.assertEqual(self.sw(card, "80E80000" "0403840385"), 0x9000)
        self.assertEqual(self.sw(card, "80E60001" "050D010D8084"), 0x9000)
        self.assertEqual(self.sw(card, "80E00001" "06EF99012C06AA"), 0x9000)
        self.assertEqual(self.sw(card, "8002000001" "01"), 0x9000)
        self.assertEqual(self.send(card, GET_STATE), (b"\x01", 0x9000))
        # The SO PIN, once set, changes only after its own verification.
        self.assertEqual(self.sw(card, "002401840F" + pin(b"1111")), 0x6982)

    def test_rules_bind_from_set_state(self):
        card = self.card("qvapplet-empty")
        self.assertEqual(self.sw(card, "80E00001" "065031006404AA"), 0x9000)
        self.assertEqual(self.sw(card, "00A4020C025031"), 0x9000)
        # While being personalised the applet lets a read-only file be filled.
        self.assertEqual(self.sw(card, "00D6000002A006"), 0x9000)
        self.assertEqual(self.sw(card, "8002000001" "01"), 0x9000)
        self.assertEqual(self.sw(card, "00D6000002A006"), 0x6982)

    def test_decipher_with_indicator_81_and_chaining_class_a0(self):
        card = self.card()
        self.assertEqual(self.sw(card, "002000840F" + pin(SO_PIN)), 0x9000)
        self.assertEqual(self.sw(card, "80400001" "05" "810400" "0784"), 0x9000)
        self.assertEqual(self.sw(card, "002241B608" "8403800100890141"), 0x9000)
        self.assertEqual(self.sw(card, "00460000"), 0x9000)
        self.assertEqual(self.sw(card, "80400002" "05" "810400" "07AA"), 0x9000)
        self.assertEqual(self.sw(card, "8050810002EF99"), 0x9000)
        content = self.read(card, 0xEF99, 4 + 128 + 7)
        from cryptography.hazmat.primitives.asymmetric import rsa
        public = rsa.RSAPublicNumbers(65537, int.from_bytes(content[4:132], "big")).public_key()
        cryptogram = b"\x81" + public.encrypt(b"secret", padding.PKCS1v15())
        self.assertEqual(self.sw(card, "A02A808664" + cryptogram[:100].hex() + "00"), 0x9000)
        self.assertEqual(self.send(card, "002A80861D" + cryptogram[100:].hex() + "00"), (b"secret", 0x9000))

    def test_keys(self):
        card = self.card()
        self.assertEqual(self.sw(card, "002000840F" + pin(SO_PIN)), 0x9000)
        self.assertEqual(self.sw(card, "80400001" "05" "810400" "0784"), 0x9000)
        self.assertEqual(self.sw(card, "80400002" "05" "810400" "07AA"), 0x9000)
        self.assertEqual(self.sw(card, "002241B608" "8403800100890141"), 0x9000)
        self.assertEqual(self.sw(card, "00460000"), 0x9000)
        self.assertEqual(self.sw(card, "8050810002EF99"), 0x9000)
        content = self.read(card, 0xEF99, 4 + 128 + 7)
        self.assertEqual(content[:4], bytes.fromhex("81820080"))
        self.assertEqual(content[-7:], bytes.fromhex("82820003010001"))
        modulus = int.from_bytes(content[4:132], "big")
        # Decipher in a chain, then sign.
        from cryptography.hazmat.primitives.asymmetric import rsa
        public = rsa.RSAPublicNumbers(65537, modulus).public_key()
        cryptogram = b"\x00" + public.encrypt(b"secret", padding.PKCS1v15())
        self.assertEqual(self.sw(card, "102A808664" + cryptogram[:100].hex() + "00"), 0x9000)
        self.assertEqual(self.send(card, "002A80861D" + cryptogram[100:].hex() + "00"), (b"secret", 0x9000))
        signature, sw = self.send(card, "008800000301020300")
        self.assertEqual(sw, 0x9000)
        self.assertEqual(pow(int.from_bytes(signature, "big"), 65537, modulus).to_bytes(128, "big")[-4:],
                         bytes.fromhex("00010203"))
        # Without the SO PIN the private key cannot be used.
        self.assertEqual(self.sw(card, "80300084"), 0x9000)
        self.assertEqual(self.sw(card, "008800000301020300"), 0x6982)
        self.assertEqual(len(self.send(card, "0084000008")[0]), 8)
        self.assertEqual(self.sw(card, "80EA00010181"), 0x6982)
        self.assertEqual(self.sw(card, "80EA00020181"), 0x9000)


if __name__ == "__main__":
    unittest.main()
