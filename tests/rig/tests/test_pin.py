import unittest

from cardsim import profiles
from cardsim.profiles.iso7816 import EF_5003

USER = "81"
SO = "82"


def padded(text):
    value = text.encode().hex().upper()
    return value + "FF" * (8 - len(text))


class PinHandling(unittest.TestCase):
    def setUp(self):
        self.card = profiles.create("iso7816")
        self.card.power_on()

    def send(self, hexcmd):
        answer = self.card.process(bytes.fromhex(hexcmd))
        return answer[:-2], answer[-2] << 8 | answer[-1]

    def sw(self, hexcmd):
        return self.send(hexcmd)[1]

    def verify(self, ref, text):
        return self.sw("002000%s08%s" % (ref, padded(text)))

    def test_verify_table(self):
        # Each row runs on a fresh card: (commands, status of the last).
        table = [
            (["00200081"], 0x63C3),  # status: three tries, not verified
            (["0020008108" + padded("1234")], 0x9000),
            (["0020008108" + padded("1234"), "00200081"], 0x9000),
            (["0020008108" + padded("9999")], 0x63C2),
            (["0020008108" + padded("9999"), "00200081"], 0x63C2),
            (["0020008108" + padded("9999")] * 3, 0x63C0),  # the try that blocks
            (["0020008108" + padded("9999")] * 3 + ["0020008108" + padded("1234")], 0x6983),
            (["0020008108" + padded("9999")] * 3 + ["00200081"], 0x6983),
            # A right value restores the tries.
            (["0020008108" + padded("9999"), "0020008108" + padded("1234"), "0020FF81", "00200081"], 0x63C3),
            (["0020008108" + padded("1234"), "0020FF81"], 0x9000),
            (["0020008108" + padded("1234"), "0020FF81", "00200081"], 0x63C3),
            (["0020FF8101AA"], 0x6700),
            (["00200083"], 0x6A88),
            (["00200181"], 0x6A86),
            (["00200081021234"], 0x6700),  # not padded to the stored length
        ]
        for commands, sw in table:
            with self.subTest(commands=commands):
                self.card.reset()
                self.card.pins.pins[0x81].tries = 3
                for command in commands:
                    last = self.sw(command)
                self.assertEqual(last, sw)

    def test_status_lost_on_reset_and_power_off(self):
        for lose in (self.card.reset, lambda: (self.card.power_off(), self.card.power_on())):
            self.assertEqual(self.verify(USER, "1234"), 0x9000)
            lose()
            self.assertEqual(self.sw("00200081"), 0x63C3)

    def test_change_reference_data(self):
        self.assertEqual(self.sw("0024008110" + padded("9999") + padded("4321")), 0x63C2)
        self.assertEqual(self.sw("0024008110" + padded("1234") + padded("4321")), 0x9000)
        self.assertEqual(self.sw("00200081"), 0x9000)  # verified by the change
        self.assertEqual(self.sw("0020FF81"), 0x9000)
        self.assertEqual(self.verify(USER, "1234"), 0x63C2)
        self.assertEqual(self.verify(USER, "4321"), 0x9000)
        # P1 01: the new value only, once verified.
        self.assertEqual(self.sw("0024018108" + padded("5555")), 0x9000)
        self.card.reset()
        self.assertEqual(self.sw("0024018108" + padded("6666")), 0x6982)
        self.assertEqual(self.verify(USER, "5555"), 0x9000)
        self.assertEqual(self.sw("0024008108" + padded("5555")), 0x6700)

    def test_reset_retry_counter_needs_the_officer(self):
        for _ in range(3):
            self.verify(USER, "0000")
        self.assertEqual(self.sw("00200081"), 0x6983)
        self.assertEqual(self.sw("002C028108" + padded("2468")), 0x6982)
        self.assertEqual(self.verify(SO, "87654321"), 0x9000)
        self.assertEqual(self.sw("002C028108" + padded("2468")), 0x9000)
        self.assertEqual(self.sw("00200081"), 0x63C3)
        self.assertEqual(self.verify(USER, "2468"), 0x9000)
        self.verify(USER, "0000")
        self.assertEqual(self.sw("002C0381"), 0x9000)
        self.assertEqual(self.sw("00200081"), 0x63C3)
        self.assertEqual(self.verify(USER, "2468"), 0x9000)
        self.assertEqual(self.sw("002C0081"), 0x6A81)
        self.assertEqual(self.sw("002C0481"), 0x6A86)
        self.assertEqual(self.sw("002C038101AA"), 0x6700)

    def test_guarded_file(self):
        self.assertEqual(self.sw("00A4040C0AA000000001515649534F"), 0x9000)
        self.assertEqual(self.sw("00B0830010"), 0x6982)
        self.assertEqual(self.sw("00D6830002AAAA"), 0x6982)
        self.assertEqual(self.verify(USER, "1234"), 0x9000)
        self.assertEqual(self.send("00B0830010"), (EF_5003, 0x9000))
        self.assertEqual(self.sw("00D6000002AAAA"), 0x9000)
        self.assertEqual(self.send("00B0000002"), (b"\xAA\xAA", 0x9000))
        self.assertEqual(self.sw("00D600000FAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"), 0x9000)
        self.assertEqual(self.sw("00D6000011" + "AA" * 17), 0x6700)
        self.assertEqual(self.sw("0020FF81"), 0x9000)
        self.assertEqual(self.sw("00B0000002"), 0x6982)
        # Files without a PIN stay free.
        self.assertEqual(self.sw("00B0810010"), 0x9000)


if __name__ == "__main__":
    unittest.main()
