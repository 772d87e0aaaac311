import os
import socket
import unittest

from cryptography.hazmat.primitives.asymmetric import padding

from cardsim import profiles, vpcd
from cardsim.profiles import halcyte
from cardsim.simulator import Simulator
from cardtest import CardCommands

NAMES = ("halcyte30", "halcyte31", "halcyte32", "halcyte33")
USER_PIN = b"1234".hex()


def private_key(bits):
    return halcyte.load_key(bits, True).private_key()


class HalcyteProfiles(CardCommands, unittest.TestCase):
    def card(self, name, options="user-pin=1234,so-pin=87654321"):
        card = profiles.create(name + (":" + options if options else ""))
        card.power_on()
        return card

    def objects(self, data):
        found, at = {}, 0
        while at < len(data):
            tag = data[at:at + 2]
            n = data[at + 2]
            found[tag.hex().upper()] = data[at + 3:at + 3 + n]
            at += 3 + n
        return found

    def test_description_sources(self):
        layouts = {}
        for name in NAMES:
            with self.subTest(name=name):
                card = self.card(name)
                historical = card.atr[-11:-1]
                self.assertEqual(historical[:6].hex().upper(), "806251548105")
                data, sw = self.send(card, "00CADF2000")
                if name == "halcyte30":
                    self.assertEqual(sw, 0x6E00)
                    data, sw = self.send(card, "A0CADF2000")
                self.assertEqual(sw, 0x9000)
                objects = self.objects(data)
                self.assertEqual(len(objects["9F68"]), 20)
                layouts[name] = (len(objects["9F6A"]), "9F6C" in objects)
                self.assertEqual(self.send(card, "00A4020C022F02"), (b"", 0x9000))
                data, sw = self.send(card, "00B0000000")
                self.assertEqual(sw, 0x6282)  # 15 bytes where 256 were asked
                self.assertEqual(data[:2], b"\x5a\x08")
                self.assertEqual(data[2:10], card.serial)
        self.assertEqual(layouts, {"halcyte30": (19, False), "halcyte31": (21, False), "halcyte32": (21, False),
                                   "halcyte33": (5, True)})

    def test_personalised_files_answer_the_script_fcp(self):
        card = self.card("halcyte32")
        table = [
            ("00A4040C0CA000000063504B43532D3135", "", 0x9000),
            ("00A40204020030", "621782054441002C0C830200308502" "00E08A0105A1038B0102", 0x9000),
            ("00A40204025031", "621380020064820141830250318A0105A1038B0102", 0x9000),
            ("00A40204020013", "62178205444100532483020013850" "20A088A0105A1038B0102", 0x9000),
            ("00A4010402DF02", "6218820138830" "2DF028407F2D8470031DF028A0105A1038B0101", 0x9000),
            ("00A4030C", "", 0x9000),
            ("00A4030C", "", 0x9000),
            ("00A40104024000", "621D820138830240008" "40CA000000063504B43532D31358A0105A1038B0101",
             0x9000),
        ]
        for cmd, answer, sw in table:
            with self.subTest(cmd=cmd):
                self.assertEqual(self.send(card, cmd), (bytes.fromhex(answer), sw))
        self.assertEqual(self.send(card, "00A4020C020016")[1], 0x9000)
        self.assertEqual(self.send(card, "00B2020400"), (b"\x03\x03", 0x9000))
        self.assertEqual(self.send(card, "00A4020C024003")[1], 0x9000)
        data, sw = self.send(card, "00B0000000")
        self.assertEqual((len(data), sw), (255, 0x6282))
        self.assertEqual(data[:4].hex().upper(), "30353012")
        self.assertEqual(data[109:], bytes(146))

    def test_old_and_new_scripts_differ_in_the_key_file(self):
        for name, length in (("halcyte30", 0x12), ("halcyte33", 0x22)):
            with self.subTest(name=name):
                card = self.card(name)
                self.assertEqual(self.send(card, "00A40204020010")[0][4:9], bytes([0x42, 0x41, 0, length, 1]))

    def test_key_files(self):
        card = self.card("halcyte32")
        self.send(card, "00A40004024000")
        # The layout of the key files that the file operations create.
        self.assertEqual(self.send(card, "00A40204020F0D")[0].hex().upper(),
                         "621782054441008506830" "20F0D8502029F8A0105A1038B0106")
        # A private-key file is never read out: its records as the card holds them.
        self.assertEqual(self.send(card, "00B2010400"), (b"", 0x6982))
        records = card.mf.child(0x4000, halcyte.DF).child(0x0F0D, halcyte.RecordEF).records
        first, second = bytes(records[0]), bytes(records[1])
        self.assertEqual(first[:3].hex().upper(), "928180")
        self.assertLess(int.from_bytes(first[3:], "big"), int.from_bytes(second[3:], "big"))
        self.assertEqual(bytes(records[5]), bytes.fromhex("978103010001"))
        self.send(card, "00A4020C020E01")
        data, sw = self.send(card, "00B0000000")
        n = private_key(1024).public_key().public_numbers().n
        self.assertEqual((data, sw), (bytes.fromhex("81820080") + n.to_bytes(128, "big") + bytes.fromhex("8282000400010001"),
                                      0x6282))
        # A key written with APPEND RECORD is the key the card uses.
        # Writing it needs a PIN (rule 6).
        self.assertEqual(self.send(card, "00A4020C020F07")[1], 0x9000)
        self.assertEqual(self.send(card, "00DC0604" + "06" + "978103000003")[1], 0x6982)
        self.send(card, "00200085" + "04" + USER_PIN)
        self.assertEqual(self.send(card, "00DC0604" + "06" + "978103000003")[1], 0x9000)
        self.send(card, "002241A409" "89022313" "8403800700")
        self.assertEqual(self.send(card, "008800000401020304" "00")[1], 0x6A80)

    def test_binary_and_record_files(self):
        card = self.card("halcyte33")
        self.send(card, "00A40004024000")
        steps = [
            ("00E0000015621380020010820141830250348A0105A1038B0103", b"", 0x9000),
            ("00D600000401020304", b"", 0x9000),
            ("00B0000004", bytes.fromhex("01020304"), 0x9000),
            ("00B000080C", bytes(8), 0x6282),
            ("00B0001001", b"", 0x6B00),
            ("00D6000F020102", b"", 0x6700),
            ("00E00000196217820544410005028302003185020" "00A8A0105A1038B0103", b"", 0x9000),
            ("00E2000003AABBCC", b"", 0x9000),
            ("00E2000001DD", b"", 0x9000),
            ("00E2000001EE", b"", 0x6A84),
            ("00B2010400", bytes.fromhex("AABBCC"), 0x9000),
            ("00DC020402EEFF", b"", 0x9000),
            ("00B2020400", bytes.fromhex("EEFF"), 0x9000),
            ("00B2030400", b"", 0x6A83),
            ("00E4020002AAAA", b"", 0x6A82),
            ("00E40200020031", b"", 0x9000),
            ("00A4020C020031", b"", 0x6A82),
            ("00A4020C025034", b"", 0x9000),
            ("00E0000015621380020010820141830250348A0105A1038B0103", b"", 0x6A89),
        ]
        for cmd, data, sw in steps:
            with self.subTest(cmd=cmd):
                self.assertEqual(self.send(card, cmd), (data, sw))
        # A created file answers the FCP it was created with.
        self.assertEqual(self.send(card, "00A40204025034")[0].hex().upper(),
                         "621380020010820141830250348A0105A1038B0103")

    def test_delete_file_of_the_current_df_and_of_the_mf(self):
        card = self.card("halcyte31")
        self.send(card, "00A40004024000")
        self.assertEqual(self.send(card, "00A4010C02DF02")[1], 0x9000)
        self.assertEqual(self.send(card, "00E40000")[1], 0x9000)
        self.assertEqual(self.send(card, "00A4010C02DF02")[1], 0x6A82)  # DF 4000 is current again
        # The MF goes only under secure messaging (MF 0030 rule 1 guards DF
        # 4000): in plain the card refuses and keeps every file.
        self.assertEqual(self.send(card, "00A4000C023F00")[1], 0x9000)
        self.assertEqual(self.send(card, "00E40000")[1], 0x6982)
        self.assertEqual(self.send(card, "00A4000C024000")[1], 0x9000)
        self.send(card, "00A4000C023F00")
        self.assertEqual(self.send(card, "00A4020C022F02")[1], 0x9000)
        # DF 4000 itself is refused in plain as well.
        self.send(card, "00A4000C024000")
        self.assertEqual(self.send(card, "00E40000")[1], 0x6982)
        self.assertEqual(self.send(card, "00A4000C024000")[1], 0x9000)

    def test_delete_rules(self):
        rule = halcyte.delete_conditions
        # Access mode 40 or command E4 carry the condition; other modes none.
        self.assertEqual(rule(bytes.fromhex("8001408401E4B4058303000101800101" "9000")),
                         [(0xB4, bytes.fromhex("8303000101"))])
        self.assertEqual(rule(bytes.fromhex("8001029000")), [])
        self.assertEqual(rule(bytes.fromhex("8001409700")), [(0x97, b"")])
        card = self.card("halcyte32")
        df = card.mf.child(0x4000, halcyte.DF)
        self.assertFalse(card.may_delete(df))
        card.protected = True
        self.assertTrue(card.may_delete(df))
        card.protected = False
        # A rule that asks for the user PIN holds once it is verified.
        card.mf.child(0x0030).records[0] = bytearray(bytes.fromhex("800140A40795010883028005"))
        self.assertFalse(card.may_delete(df))
        self.send(card, "00A4000C024000")
        self.assertEqual(self.send(card, "0020008504" + USER_PIN)[1], 0x9000)
        self.assertTrue(card.may_delete(df))

    def test_logical_channels_keep_their_own_current_file(self):
        card = self.card("halcyte32")
        self.assertEqual(self.send(card, "0070000001"), (b"\x01", 0x9000))
        self.assertEqual(self.send(card, "01A4000C024000")[1], 0x9000)
        self.assertEqual(self.send(card, "00A4020C022F02")[1], 0x9000)  # channel 0 is still in the MF
        self.assertEqual(self.send(card, "01A4020C022F02")[1], 0x6A82)
        self.assertEqual(self.send(card, "00708001")[1], 0x9000)
        self.assertEqual(self.send(card, "01A4000C023F00")[1], 0x6881)
        self.assertEqual(len(self.send(card, "0084000008")[0]), 8)

    def test_verify_counts_down_and_blocks(self):
        card = self.card("halcyte33")
        self.send(card, "00A40004024000")
        steps = [("0020008503313131", 0x63C2), ("00200085", 0x63C2), ("0020008503313131", 0x63C1),
                 ("002000850431323334", 0x9000), ("00200085", 0x63C3), ("0020008503313131", 0x63C2),
                 ("0020008503313131", 0x63C1), ("0020008503313131", 0x63C0), ("002000850431323334", 0x6983),
                 ("0020008408" + b"87654321".hex(), 0x9000), ("0020008601", 0x6A88)]
        for cmd, sw in steps:
            with self.subTest(cmd=cmd):
                self.assertEqual(self.send(card, cmd)[1], sw)

    def test_default_pins_are_the_scripts(self):
        card = self.card("halcyte32", options=None)
        self.send(card, "00A40004024000")
        self.assertEqual(self.send(card, "0020008503343937")[1], 0x9000)
        with self.assertRaises(ValueError):
            profiles.create("halcyte32:pin=1")

    def test_signature_needs_the_user_pin(self):
        card = self.card("halcyte33")
        data = bytes.fromhex("3021300906052B0E03021A05000414") + bytes(range(20))
        self.send(card, "00A40004024000")
        self.assertEqual(self.send(card, "0088000023" + data.hex() + "00")[1], 0x6985)  # no environment
        for k, bits in ((0x01, 1024), (0x07, 1536), (0x0D, 2048)):
            with self.subTest(bits=bits):
                mse = "002241A409" "89022313" "840380%02X00" % k
                self.assertEqual(self.send(card, mse)[1], 0x9000)
                if bits == 1024:
                    self.assertEqual(self.send(card, "0088000023" + data.hex() + "00")[1], 0x6982)
                    self.assertEqual(self.send(card, "00200085" + "04" + USER_PIN)[1], 0x9000)
                signature, sw = self.send(card, "0088000023" + data.hex() + "00")
                self.assertEqual((len(signature), sw), (bits // 8, 0x9000))
                recovered = private_key(bits).public_key().recover_data_from_signature(
                    signature, padding.PKCS1v15(), None)
                self.assertEqual(recovered, data)
                # Selecting the MF forgets the PIN; a DF below DF 4000 does not.
                self.send(card, "00A4030C")
                self.send(card, "00A40004024000")
                self.assertEqual(self.send(card, "0088000023" + data.hex() + "00")[1], 0x6982)
                self.assertEqual(self.send(card, "00200085" + "04" + USER_PIN)[1], 0x9000)
                self.send(card, "00A4010C02DF02")
                self.send(card, "00A4030C")

    def test_decipher_short_chained_and_extended(self):
        for name, bits, chained in (("halcyte33", 1024, False), ("halcyte33", 2048, False),
                                    ("halcyte31", 2048, True)):
            with self.subTest(name=name, bits=bits):
                card = self.card(name)
                self.send(card, "00A40004024000")
                self.send(card, "00200085" + "04" + USER_PIN)
                k = {1024: 0x01, 2048: 0x0D}[bits]
                self.assertEqual(self.send(card, "002241B809" "89021130" "840380%02X00" % k)[1], 0x9000)
                plain = b"halcyte plaintext"
                data = b"\x81" + private_key(bits).public_key().encrypt(plain, padding.PKCS1v15())
                if bits == 1024:
                    answer = self.send(card, "002A8086%02X" % len(data) + data.hex() + "00")
                elif chained:
                    self.assertEqual(self.send(card, "102A8086FF" + data[:255].hex())[1], 0x9000)
                    answer = self.send(card, "002A808602" + data[255:].hex() + "00")
                else:
                    answer = self.send(card, "002A8086000101" + data.hex() + "0000")
                self.assertEqual(answer, (plain, 0x9000))
                self.assertEqual(self.send(card, "002A808602" + "00AA" + "00")[1], 0x6A80)


    def test_no_key_files_option_leaves_the_script_tree(self):
        # The key files the profile adds for its own tests are left out; the
        # rest of DF 4000 stays, and the files can be created in their place.
        with_keys = self.card("halcyte32")
        card = self.card("halcyte32", "user-pin=1234,no-key-files")
        for fid in ("0F01", "0E01", "0F07", "0E07", "0F0D", "0E0D"):
            self.assertEqual(with_keys.process(bytes.fromhex("00A4000C024000")), b"\x90\x00")
            self.assertEqual(with_keys.process(bytes.fromhex("00A4020C02" + fid)), b"\x90\x00")
            self.assertEqual(card.process(bytes.fromhex("00A4000C024000")), b"\x90\x00")
            self.assertEqual(card.process(bytes.fromhex("00A4020C02" + fid)), b"\x6A\x82")
        self.assertEqual(card.process(bytes.fromhex("00A4020C024001")), b"\x90\x00")
        with self.assertRaises(ValueError):
            self.card("halcyte32", "no-key-files=1")


class ExtendedOverTheReaderLink(unittest.TestCase):
    def test_extended_decipher_passes_the_vpcd_frame(self):
        sim = Simulator("127.0.0.1", 1, "halcyte33:user-pin=1234", inserted=False)
        sim.link, reader = socket.socketpair()
        try:
            sim.card.power_on()

            def exchange(hexcmd):
                vpcd.send(reader, bytes.fromhex(hexcmd))
                sim._serve_reader()
                return vpcd.receive(reader)

            exchange("00A40004024000")
            self.assertEqual(exchange("00200085" + "04" + USER_PIN), b"\x90\x00")
            self.assertEqual(exchange("002241B809" "89021130" "8403800D00"), b"\x90\x00")
            plain = bytes(range(100))
            data = b"\x81" + private_key(2048).public_key().encrypt(plain, padding.PKCS1v15())
            self.assertEqual(exchange("002A8086000101" + data.hex() + "0000"), plain + b"\x90\x00")
        finally:
            sim.close()
            reader.close()


if __name__ == "__main__":
    unittest.main()


def sm_vectors():
    """The host tests' known answers (written by an independent generator)."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                        "../../../src/cardlayer/TarvoCardPlugin/tests/data/halcyte_sm_kat.txt")
    cases, current = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            key, _, value = line.partition("=")
            if key == "name":
                current = cases.setdefault(value, {})
            else:
                current[key] = bytes.fromhex(value)
    return cases


class HalcyteMutualAuthentication(CardCommands, unittest.TestCase):
    """The card side against the host's vectors: halcyte32 holds the key
    pair, halcyte30 the base key of the single-key form."""

    PROFILE = {"pair": "halcyte32", "master": "halcyte30"}

    def card(self, name, v, options=None):
        card = profiles.create(name + (":" + options if options else ""))
        card.power_on()
        draws = [v["rndicc"], v["kicc"]]
        card.random_bytes = lambda n: draws.pop(0) if draws else os.urandom(n)
        return card

    def authenticate(self, card, token, p2="01"):
        self.assertEqual(self.send(card, "0084000008")[1], 0x9000)
        return self.send(card, "008200" + p2 + "48" + token.hex() + "00")

    def test_known_answers(self):
        for form, v in sm_vectors().items():
            with self.subTest(form=form):
                card = self.card(self.PROFILE[form], v)
                data, sw = self.authenticate(card, v["eifd"] + v["mifd"])
                self.assertEqual((data, sw), (v["eicc"] + v["micc"], 0x9000))
                self.assertEqual(card.sm_session, (v["sessionenc"], v["sessionmac"], v["ssc"]))

    def test_tokens_that_do_not_check_out_open_nothing(self):
        v = sm_vectors()["pair"]
        token = v["eifd"] + v["mifd"]
        wrong_mac = token[:71] + bytes([token[71] ^ 1])
        wrong_cipher = bytes([token[0] ^ 1]) + token[1:]
        for name, profile, data in (("mac", "halcyte32", wrong_mac), ("cryptogram", "halcyte32", wrong_cipher),
                                    ("other card's serial", "halcyte33", token),
                                    ("key pair on a 3.0 card", "halcyte30", token)):
            with self.subTest(name=name):
                card = self.card(profile, v)
                self.assertEqual(self.authenticate(card, data), (b"", 0x6300))
                self.assertIsNone(card.sm_session)
        # Another RND.ICC: the challenge is drawn afresh.
        card = self.card("halcyte32", v)
        card.random_bytes = lambda n: bytes(n)
        self.assertEqual(self.authenticate(card, token), (b"", 0x6300))

    def test_challenge_key_reference_and_length(self):
        v = sm_vectors()["pair"]
        card = self.card("halcyte32", v)
        token = (v["eifd"] + v["mifd"]).hex()
        self.assertEqual(self.send(card, "008200014800" + token[2:] + "00")[1], 0x6985)  # no challenge
        self.assertEqual(self.authenticate(card, v["eifd"] + v["mifd"], p2="02")[1], 0x6A88)
        self.assertEqual(self.authenticate(card, v["eifd"])[1], 0x6700)
        # Specific key 1 is the same key; the challenge is used once.
        card = self.card("halcyte32", v)
        self.assertEqual(self.authenticate(card, v["eifd"] + v["mifd"], p2="81")[1], 0x9000)
        self.assertEqual(self.send(card, "0082000148" + token + "00")[1], 0x6985)

    def test_key_record_option(self):
        v = sm_vectors()["master"]
        card = self.card("halcyte30", v, "sm-key=" + "00" * 16)
        self.assertEqual(self.authenticate(card, v["eifd"] + v["mifd"])[1], 0x6300)
        card = self.card("halcyte30", v, "sm-key=" + v["masterkey"].hex())
        self.assertEqual(self.authenticate(card, v["eifd"] + v["mifd"])[1], 0x9000)
        self.assertEqual(self.send(card, "00A4020C020010")[1], 0x9000)
        # The key file is never read out; the record is the option's.
        self.assertEqual(self.send(card, "00B2010400"), (b"", 0x6982))
        key_file = card.mf.child(0x0010, halcyte.RecordEF)
        self.assertEqual(bytes(key_file.records[0]), bytes.fromhex("8110") + v["masterkey"])
        with self.assertRaises(ValueError):
            profiles.create("halcyte32:sm-key=0011")


def host_reference():
    """The host tests' generator, as an independent host side of secure messaging."""
    import importlib.util
    import warnings
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                        "../../../src/cardlayer/TarvoCardPlugin/tests/data/make_halcyte_sm_vectors.py")
    spec = importlib.util.spec_from_file_location("make_halcyte_sm_vectors", path)
    module = importlib.util.module_from_spec(spec)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        spec.loader.exec_module(module)
    return module


class HalcyteSecureMessaging(unittest.TestCase):
    """Protected commands with CLA bits 0C after the "pair" authentication,
    against the generator's host side."""

    def setUp(self):
        self.host = host_reference()
        self.v = sm_vectors()["pair"]

    def open(self, profile="halcyte32", options="user-pin=1234", v=None):
        v = v or self.v
        card = profiles.create(profile + ":" + options)
        card.power_on()
        draws = [v["rndicc"], v["kicc"]]
        card.random_bytes = lambda n: draws.pop(0) if draws else os.urandom(n)
        self.assertEqual(card.process(bytes.fromhex("0084000008"))[-2:], b"\x90\x00")
        answer = card.process(bytes.fromhex("0082000148") + v["eifd"] + v["mifd"] + b"\x00")
        self.assertEqual(answer[-2:], b"\x90\x00")
        session = self.host.Session("mac", int.from_bytes(v["ssc"], "big"))
        session.s_enc, session.s_mac = v["sessionenc"], v["sessionmac"]
        self.assertEqual((session.s_enc, session.s_mac), (v["sessionenc"], v["sessionmac"]))
        return card, session

    def exchange(self, card, session, hexcmd):
        command = self.host.parse(bytes.fromhex(hexcmd))
        return card.process(session.wrap(*command))

    def expect(self, session, answer, first, sw):
        self.assertEqual(answer, session.response(first) + sw)

    def test_commands_answer_protected_and_equal_plain(self):
        card, session = self.open()
        tlv = self.host.tlv
        self.expect(session, self.exchange(card, session, "00A4020C022F02"), tlv(0x99, b"\x90\x00"), b"\x90\x00")
        plain = halcyte.HalcyteCard("halcyte32", "user-pin=1234")
        plain.power_on()
        plain.process(bytes.fromhex("00A4020C022F02"))
        expected = plain.process(bytes.fromhex("00B0000000"))
        answer = self.exchange(card, session, "00B0000000")
        self.expect(session, answer, tlv(0x81, expected[:-2]), expected[-2:])
        # A wrong PIN is a protected failure, the right one succeeds.
        answer = self.exchange(card, session, "00A4000C024000")
        self.expect(session, answer, tlv(0x99, b"\x90\x00"), b"\x90\x00")
        self.expect(session, self.exchange(card, session, "0020008504" + b"0000".hex()), tlv(0x99, b"\x63\xC2"),
                    b"\x63\xC2")
        self.expect(session, self.exchange(card, session, "0020008504" + b"1234".hex()), tlv(0x99, b"\x90\x00"),
                    b"\x90\x00")

    def test_missing_or_wrong_mac_is_answered_6988_in_plain(self):
        card, session = self.open()
        good = session.wrap(*self.host.parse(bytes.fromhex("00A4020C022F02")))
        without_mac = good[:4] + bytes([good[4] - 10]) + good[5:-11] + b"\x00"
        wrong_mac = good[:-2] + bytes([good[-2] ^ 1]) + good[-1:]
        self.assertEqual(card.process(without_mac), b"\x69\x88")
        self.assertEqual(card.process(wrong_mac), b"\x69\x88")
        # Without a session the card knows no secure messaging.
        fresh = profiles.create("halcyte32")
        fresh.power_on()
        self.assertEqual(fresh.process(good), b"\x68\x82")

    def test_plain_errors_option_and_counters_in_step(self):
        card, session = self.open(options="user-pin=1234,sm-plain-errors")
        self.expect(session, self.exchange(card, session, "00A4000C024000"), self.host.tlv(0x99, b"\x90\x00"),
                    b"\x90\x00")
        self.assertEqual(self.exchange(card, session, "0020008504" + b"0000".hex()), b"\x63\xC2")
        # The bare failure moved no response counter on either side.
        self.expect(session, self.exchange(card, session, "0020008504" + b"1234".hex()),
                    self.host.tlv(0x99, b"\x90\x00"), b"\x90\x00")

    def test_protected_delete_of_the_mf_empties_it(self):
        for profile in ("halcyte32", "halcyte30"):
            with self.subTest(profile=profile):
                form = "pair" if profile == "halcyte32" else "master"
                card, session = self.open(profile, v=sm_vectors()[form])
                self.assertEqual(card.process(bytes.fromhex("00A4000C023F00")), b"\x90\x00")
                self.expect(session, self.exchange(card, session, "00E4000000"), self.host.tlv(0x99, b"\x90\x00"),
                            b"\x90\x00")
                self.assertEqual(card.mf.children, [])
                self.assertEqual(card.process(bytes.fromhex("00A4000C024000")), b"\x6A\x82")
                self.assertEqual(card.process(bytes.fromhex("00E0380009620782013883024000")), b"\x90\x00")
                self.assertEqual(card.process(bytes.fromhex("00A4000C024000")), b"\x90\x00")

    def test_nomac_profile_strips_the_mac_object(self):
        card, session = self.open("halcyte32-nomac")
        self.assertEqual(self.exchange(card, session, "00A4020C022F02"), bytes.fromhex("990290009000"))
