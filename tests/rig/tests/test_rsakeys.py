"""RSA key objects of the simulator, checked against the openssl command line:
keys made by `openssl genpkey` imported, signatures verified and cipher texts
made by `openssl pkeyutl`, pairs generated on the card."""
import hashlib
import os
import subprocess
import tempfile
import unittest

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

from cardsim import profiles
from cardsim.rsakeys import DIGEST_INFOS

SHA256_PREFIX = next(p for p, a in DIGEST_INFOS.items() if a.name == "sha256")
USER_PIN = "0020008108" + b"1234".hex() + "FF" * 4


def unsigned(value):
    return value.to_bytes((value.bit_length() + 7) // 8, "big")


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], check=True, capture_output=True, input=data).stdout


class RsaKeys(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.key_path = os.path.join(cls.dir.name, "key.pem")
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", cls.key_path)
        cls.pub_path = os.path.join(cls.dir.name, "pub.pem")
        openssl("pkey", "-in", cls.key_path, "-pubout", "-out", cls.pub_path)
        with open(cls.key_path, "rb") as f:
            cls.numbers = serialization.load_pem_private_key(f.read(), None).private_numbers()

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def setUp(self):
        self.card = profiles.create("iso7816")
        self.card.power_on()
        self.log = []

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def transmit(self, raw):
        self.log.append(raw)
        answer = self.card.process(raw)
        return answer[:-2], answer[-2] << 8 | answer[-1]

    def send(self, header, data=b"", le=None):
        """Data in a chain of at most 255 bytes a command; answers in parts
        fetched with GET RESPONSE."""
        cla, ins, p1, p2 = header
        pieces = [data[i:i + 255] for i in range(0, len(data), 255)] or [b""]
        for n, piece in enumerate(pieces):
            last = n + 1 == len(pieces)
            raw = bytes([cla | (0 if last else 0x10), ins, p1, p2])
            if piece:
                raw += bytes([len(piece)]) + piece
            if last and le is not None:
                raw += bytes([le])
            body, sw = self.transmit(raw)
            if not last and sw != 0x9000:
                return body, sw
        while sw >> 8 == 0x61:
            more, sw = self.transmit(bytes([0x00, 0xC0, 0x00, 0x00, sw & 0xFF]))
            body += more
        return body, sw

    def verify_pin(self):
        self.assertEqual(self.transmit(bytes.fromhex(USER_PIN))[1], 0x9000)

    def put(self, reference, tag, value):
        return self.send((0x00, 0xDB, reference, tag), value)[1]

    def import_key(self, reference, numbers=None, parts=(0x81, 0x82, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97)):
        numbers = numbers or self.numbers
        n = numbers.public_numbers
        values = {0x81: n.n, 0x82: n.e, 0x92: numbers.p, 0x93: numbers.q, 0x94: numbers.iqmp, 0x95: numbers.dmp1,
                  0x96: numbers.dmq1, 0x97: pow(numbers.p, -1, numbers.q)}
        for tag in parts:
            self.assertEqual(self.put(reference, tag, unsigned(values[tag])), 0x9000, hex(tag))

    def public_key(self, reference):
        body, sw = self.send((0x00, 0x46, 0x01, reference), le=0)
        self.assertEqual(sw, 0x9000)
        return self.parse_public(body)

    def parse_public(self, body):
        self.assertEqual(body[:3], b"\x7F\x49\x82")
        inner = body[5:]
        values = {}
        while inner:
            tag = inner[0]
            if inner[1] == 0x82:
                length, start = int.from_bytes(inner[2:4], "big"), 4
            elif inner[1] == 0x81:
                length, start = inner[2], 3
            else:
                length, start = inner[1], 2
            values[tag] = int.from_bytes(inner[start:start + length], "big")
            inner = inner[start + length:]
        return rsa.RSAPublicNumbers(values[0x82], values[0x81])

    def select_key(self, template, reference):
        return self.transmit(bytes([0x00, 0x22, 0x41, template, 0x03, 0x84, 0x01, reference]))[1]

    def sign(self, message):
        digest_info = SHA256_PREFIX + hashlib.sha256(message).digest()
        return self.send((0x00, 0x2A, 0x9E, 0x9A), digest_info, le=0)

    def openssl_verifies(self, pub_path, message, signature):
        with open(self.path("digest"), "wb") as f:
            f.write(hashlib.sha256(message).digest())
        with open(self.path("sig"), "wb") as f:
            f.write(signature)
        result = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pub_path, "-in",
                                 self.path("digest"), "-sigfile", self.path("sig"), "-pkeyopt", "digest:sha256"],
                                capture_output=True)
        return result.returncode == 0

    def test_imported_key_signs_and_deciphers_for_openssl(self):
        self.import_key(0x01)
        self.assertEqual(self.public_key(0x01), self.numbers.public_numbers)
        self.assertEqual(self.select_key(0xB6, 0x01), 0x9000)
        message = b"signed on the simulator"
        # Not before the user PIN is verified.
        self.assertEqual(self.sign(message)[1], 0x6982)
        self.verify_pin()
        signature, sw = self.sign(message)
        self.assertEqual(sw, 0x9000)
        self.assertEqual(len(signature), 256)
        self.assertTrue(self.openssl_verifies(self.pub_path, message, signature))
        self.assertFalse(self.openssl_verifies(self.pub_path, message + b"!", signature))

        plain = b"enciphered by openssl"
        cipher = openssl("pkeyutl", "-encrypt", "-pubin", "-inkey", self.pub_path, data=plain)
        self.assertEqual(self.select_key(0xB8, 0x01), 0x9000)
        answer, sw = self.send((0x00, 0x2A, 0x80, 0x86), b"\x00" + cipher, le=0)
        self.assertEqual((answer, sw), (plain, 0x9000))
        # The verification is lost with a reset.
        self.card.reset()
        self.assertEqual(self.select_key(0xB8, 0x01), 0x9000)
        self.assertEqual(self.send((0x00, 0x2A, 0x80, 0x86), b"\x00" + cipher, le=0)[1], 0x6982)

    def test_crt_parts_alone_make_the_key(self):
        # p, q, the inverse of p modulo q, the exponents: no modulus sent.
        self.import_key(0x02, parts=(0x92, 0x93, 0x97, 0x95, 0x96))
        self.assertEqual(self.public_key(0x02), self.numbers.public_numbers)
        self.verify_pin()
        self.assertEqual(self.select_key(0xB6, 0x02), 0x9000)
        signature, sw = self.sign(b"crt")
        self.assertEqual(sw, 0x9000)
        self.assertTrue(self.openssl_verifies(self.pub_path, b"crt", signature))

    def test_pair_generated_on_the_card(self):
        body, sw = self.send((0x00, 0x46, 0x00, 0x05), b"\x08\x00", le=0)
        self.assertEqual(sw, 0x9000)
        numbers = self.parse_public(body)
        self.assertEqual(numbers.n.bit_length(), 2048)
        self.assertEqual(numbers, self.public_key(0x05))
        pub = numbers.public_key().public_bytes(serialization.Encoding.PEM,
                                                serialization.PublicFormat.SubjectPublicKeyInfo)
        with open(self.path("generated.pem"), "wb") as f:
            f.write(pub)
        # One GENERATE ASYMMETRIC KEY PAIR and the GET RESPONSE of its tail.
        self.assertEqual([raw[1] for raw in self.log[:2]], [0x46, 0xC0])
        self.verify_pin()
        self.assertEqual(self.select_key(0xB6, 0x05), 0x9000)
        signature, sw = self.sign(b"generated")
        self.assertEqual(sw, 0x9000)
        self.assertTrue(self.openssl_verifies(self.path("generated.pem"), b"generated", signature))

    def test_any_data_up_to_the_modulus_less_11_bytes_is_signed(self):
        """DigestInfos of digests the card does not know (MD5, RIPEMD-160) and
        raw data are signed as they stand: openssl verifies the digests and
        recovers the data."""
        self.import_key(0x01)
        self.verify_pin()
        self.assertEqual(self.select_key(0xB6, 0x01), 0x9000)
        message = b"signed as given"
        with open(self.path("message"), "wb") as f:
            f.write(message)
        prefixes = {"md5": "3020300c06082a864886f70d020505000410", "ripemd160": "3021300906052b2403020105000414"}
        for name, prefix in prefixes.items():
            digest = hashlib.new(name, message).digest() if name != "ripemd160" else openssl(
                "dgst", "-ripemd160", "-binary", data=message)
            signature, sw = self.send((0x00, 0x2A, 0x9E, 0x9A), bytes.fromhex(prefix) + digest, le=0)
            self.assertEqual(sw, 0x9000, name)
            with open(self.path("sig"), "wb") as f:
                f.write(signature)
            verified = subprocess.run(["openssl", "dgst", "-" + name, "-verify", self.pub_path, "-signature",
                                       self.path("sig"), self.path("message")], capture_output=True)
            self.assertEqual(verified.returncode, 0, name)
        for data in (b"", b"raw", bytes(range(245))):
            signature, sw = self.send((0x00, 0x2A, 0x9E, 0x9A), data, le=0)
            self.assertEqual(sw, 0x9000, len(data))
            with open(self.path("sig"), "wb") as f:
                f.write(signature)
            self.assertEqual(openssl("pkeyutl", "-verifyrecover", "-pubin", "-inkey", self.pub_path, "-in",
                                     self.path("sig")), data)
        self.assertEqual(self.send((0x00, 0x2A, 0x9E, 0x9A), bytes(246), le=0)[1], 0x6A80)
    def test_any_data_up_to_the_modulus_less_eleven_signs(self):
        self.import_key(0x01)
        self.verify_pin()
        self.assertEqual(self.select_key(0xB6, 0x01), 0x9000)
        md2_info = bytes.fromhex("3020300c06082a864886f70d020205000410") + bytes.fromhex(
            "da853b0d3f88d99b30283a69e6ded6bb")  # MD2("abc"), RFC 1319
        for data in (b"x", md2_info, b"\x5a" * 245):
            signature, sw = self.send((0x00, 0x2A, 0x9E, 0x9A), data, le=0)
            self.assertEqual(sw, 0x9000, len(data))
            with open(self.path("raw-sig"), "wb") as f:
                f.write(signature)
            recovered = openssl("pkeyutl", "-verifyrecover", "-pubin", "-inkey", self.pub_path, "-in",
                                self.path("raw-sig"))
            self.assertEqual(recovered, data)
        self.assertEqual(self.send((0x00, 0x2A, 0x9E, 0x9A), b"\x5a" * 246, le=0)[1], 0x6A80)

    def test_refusals(self):
        self.import_key(0x01)
        other = rsa.generate_private_key(public_exponent=65537, key_size=1024).private_numbers()
        self.verify_pin()
        table = [
            # (commands before, the command, status)
            ([], "00224106038401" + "77", 0x6A86),  # neither B6 nor B8
            ([], "002241B603840177", 0x6A88),  # no key 77
            ([], "002241B6028301", 0x6A80),
            ([], "002A9E9A" + "20" + "00" * 32 + "00", 0x6985),  # no key chosen
            # More than the modulus length less 11 bytes (2048-bit key).
            (["002241B6038401" + "01"], "102A9E9A" + "F6" + "01" * 246, 0x9000),
            ([], "002A9E9A" + "00", 0x6A80),
            (["002241B6038401" + "01"], "002A9E9A" + "F6" + "01" * 246 + "00", 0x6A80),  # over 256 - 11 bytes
            (["002241B8038401" + "01"], "002A8086" + "03" + "010203" + "00", 0x6A80),  # no padding byte
            ([], "00460002" + "02" + "0100", 0x6A80),  # 256 bits
            ([], "00460201", 0x6A86),
            ([], "00460100" + "00", 0x6A86),  # reference 00
            ([], "0046010900", 0x6A88),  # nothing at 09
            ([], "00DB0199" + "0101", 0x6A86),
            (["10DB0181" + "0101"], "00DB0182" + "0101", 0x6883),  # chain broken off
        ]
        for before, command, sw in table:
            for raw in before:
                self.assertEqual(self.transmit(bytes.fromhex(raw))[1], 0x9000, raw)
            self.assertEqual(self.transmit(bytes.fromhex(command))[1], sw, command)
        # A CRT value of another key: refused when the key is used.
        self.put(0x01, 0x95, unsigned(other.dmp1))
        self.assertEqual(self.select_key(0xB6, 0x01), 0x9000)
        self.assertEqual(self.sign(b"x")[1], 0x6A80)
        # A modulus that is not p times q.
        self.import_key(0x03)
        self.put(0x03, 0x81, unsigned(other.public_numbers.n))
        self.assertEqual(self.select_key(0xB6, 0x03), 0x9000)
        self.assertEqual(self.sign(b"x")[1], 0x6A80)

    def test_deletion_of_either_part(self):
        # (parts imported, DELETE KEY P1s with their statuses, the public
        # key still read, the private key still signs)
        full = (0x81, 0x82, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97)
        private_only = (0x82, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97)
        table = [
            ("public part of a pair", full, [(0x01, 0x9000), (0x01, 0x6A88)], False, True),
            ("private part of a pair", full, [(0x02, 0x9000), (0x02, 0x6A88)], True, False),
            ("both, one by one", full, [(0x01, 0x9000), (0x02, 0x9000), (0x01, 0x6A88)], False, False),
            ("both at once", full, [(0x03, 0x9000), (0x03, 0x6A88)], False, False),
            ("a public key alone", (0x81, 0x82), [(0x02, 0x6A88), (0x01, 0x9000)], False, False),
            ("a private key without modulus", private_only, [(0x02, 0x9000), (0x01, 0x6A88)], False, False),
            ("nothing there", (), [(0x01, 0x6A88), (0x02, 0x6A88), (0x04, 0x6A86), (0x00, 0x6A86)], False, False),
        ]
        self.verify_pin()
        for n, (what, parts, deletions, public, signs) in enumerate(table):
            with self.subTest(what):
                reference = 0x10 + n
                self.import_key(reference, parts=parts)
                for p1, sw in deletions:
                    self.assertEqual(self.transmit(bytes([0x00, 0xE5, p1, reference]))[1], sw, hex(p1))
                self.assertEqual(self.send((0x00, 0x46, 0x01, reference), le=0)[1], 0x9000 if public else 0x6A88)
                if signs:
                    self.assertEqual(self.select_key(0xB6, reference), 0x9000)
                    signature, sw = self.sign(b"kept")
                    self.assertEqual(sw, 0x9000)
                    self.assertTrue(self.openssl_verifies(self.pub_path, b"kept", signature))
                else:
                    self.assertIn(self.select_key(0xB6, reference), (0x6A88, 0x9000))
                    self.assertNotEqual(self.sign(b"gone")[1], 0x9000)
        self.assertEqual(self.transmit(bytes.fromhex("00E501100101"))[1], 0x6700)
        # A public key put again after its deletion reads again; a key
        # chosen for signing is forgotten with its object.
        self.import_key(0x30)
        self.assertEqual(self.select_key(0xB6, 0x30), 0x9000)
        self.assertEqual(self.transmit(bytes.fromhex("00E50330"))[1], 0x9000)
        self.assertEqual(self.sign(b"x")[1], 0x6985)
        self.import_key(0x31)
        self.assertEqual(self.transmit(bytes.fromhex("00E50131"))[1], 0x9000)
        self.import_key(0x31, parts=(0x81,))
        self.assertEqual(self.public_key(0x31), self.numbers.public_numbers)


if __name__ == "__main__":
    unittest.main()
