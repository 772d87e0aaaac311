"""RSA key objects that card profiles share (ISO/IEC 7816-8 commands).

A KeyStore holds key objects by key reference (01 to FE). An object may hold
a public part (modulus, public exponent) and a private part (the primes and
the CRT values). Signing and deciphering need the PIN that the object's
security condition names (6982 while it is not verified); generation and
import need none. The cryptography is the `cryptography` package's.

  MANAGE SECURITY ENVIRONMENT (22) P1 41, P2 B6 (signature) or B8
    (decipherment), data 84 01 <reference>: the key of the next PSO.
  GENERATE ASYMMETRIC KEY PAIR (46) P2 <reference>: P1 00 generates a pair,
    data the modulus length in bits on two bytes (2048 when absent); P1 01
    reads the public key. Both answer 7F49 { 81 modulus, 82 exponent }.
  PUT DATA (DB) P1 <reference>, P2 a component: 81 modulus, 82 public
    exponent, 92 p, 93 q, 94 the inverse of q modulo p, 95 d mod (p-1),
    96 d mod (q-1), 97 the inverse of p modulo q. The private exponent is
    computed from p, q and the public exponent (65537 until one is put);
    the CRT values that were put must agree with it (6A80 otherwise, when
    the key is used).
  DELETE KEY (E5), the simulator's own command (ISO/IEC 7816 defines no
    key deletion): P1 01 deletes the public part (the modulus; the public
    key reads 6A88 afterwards), P1 02 the private part (p, q and the CRT
    values), P1 03 both; P2 the reference. The exponent stays while either
    part does; an object left with neither goes. 6A88 when the object or the
    part is not there, 6A86 for another P1.
  PERFORM SECURITY OPERATION (2A) 9E 9A: signs the data with PKCS#1 v1.5
    (block type 01): a DigestInfo or any other data of 0 to the modulus
    length minus 11 bytes (6A80 otherwise); 80 86: data 00 and the cipher
    text, answers the PKCS#1 v1.5 plain text.
Data longer than one command comes in a chain (class bit 10); answers
longer than asked come in parts (61xx, then GET RESPONSE C0). A profile
calls install(card) and clear() from its reset_state().
"""

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa, utils

from .apdu import ApduError, response

SW_OK = 0x9000
SW_WRONG_LENGTH = 0x6700
SW_SECURITY_STATUS = 0x6982
SW_CONDITIONS = 0x6985
SW_WRONG_DATA = 0x6A80
SW_REFERENCE_NOT_FOUND = 0x6A88
SW_INCORRECT_P1P2 = 0x6A86
PUBLIC_TAGS = (0x81,)
PRIVATE_TAGS = (0x92, 0x93, 0x94, 0x95, 0x96, 0x97)
SW_LAST_COMMAND_EXPECTED = 0x6883

DEFAULT_EXPONENT = 65537

# DER prefixes of DigestInfo by hash algorithm.
DIGEST_INFOS = {
    bytes.fromhex("3021300906052b0e03021a05000414"): hashes.SHA1(),
    bytes.fromhex("302d300d06096086480165030402040500041c"): hashes.SHA224(),
    bytes.fromhex("3031300d060960864801650304020105000420"): hashes.SHA256(),
    bytes.fromhex("3041300d060960864801650304020205000430"): hashes.SHA384(),
    bytes.fromhex("3051300d060960864801650304020305000440"): hashes.SHA512(),
}


def tlv(tag, value):
    tag = tag.to_bytes(2 if tag > 0xFF else 1, "big")
    n = len(value)
    if n < 0x80:
        length = bytes([n])
    elif n < 0x100:
        length = bytes([0x81, n])
    else:
        length = bytes([0x82]) + n.to_bytes(2, "big")
    return tag + length + bytes(value)


def unsigned(value):
    return value.to_bytes((value.bit_length() + 7) // 8 or 1, "big")


class RsaKey:
    def __init__(self, pin=None):
        self.pin = pin
        self.parts = {}
        # False once the public part was deleted while the private part
        # stays: the modulus p * q is then no public key of the object.
        self.public = True

    def has_public(self):
        return self.public and (0x81 in self.parts or self.has_private())

    def has_private(self):
        return any(tag in self.parts for tag in PRIVATE_TAGS)

    @property
    def exponent(self):
        return int.from_bytes(self.parts[0x82], "big") if 0x82 in self.parts else DEFAULT_EXPONENT

    def public_numbers(self):
        if not self.public:
            return None
        if 0x81 in self.parts:
            return rsa.RSAPublicNumbers(self.exponent, int.from_bytes(self.parts[0x81], "big"))
        if 0x92 in self.parts and 0x93 in self.parts:
            p, q = (int.from_bytes(self.parts[t], "big") for t in (0x92, 0x93))
            return rsa.RSAPublicNumbers(self.exponent, p * q)
        return None

    def private_key(self):
        """The private key, or a status word when the object cannot make one."""
        if 0x92 not in self.parts or 0x93 not in self.parts:
            return SW_CONDITIONS
        p, q = (int.from_bytes(self.parts[t], "big") for t in (0x92, 0x93))
        e = self.exponent
        try:
            lcm = (p - 1) * (q - 1) // _gcd(p - 1, q - 1)
            d = pow(e, -1, lcm)
        except (ValueError, ZeroDivisionError):
            return SW_WRONG_DATA
        computed = {0x94: rsa.rsa_crt_iqmp(p, q), 0x95: rsa.rsa_crt_dmp1(d, p), 0x96: rsa.rsa_crt_dmq1(d, q),
                    0x97: pow(p, -1, q)}
        for tag, value in computed.items():
            if tag in self.parts and int.from_bytes(self.parts[tag], "big") != value:
                return SW_WRONG_DATA
        if 0x81 in self.parts and int.from_bytes(self.parts[0x81], "big") != p * q:
            return SW_WRONG_DATA
        try:
            return rsa.RSAPrivateNumbers(p, q, d, computed[0x95], computed[0x96], computed[0x94],
                                         rsa.RSAPublicNumbers(e, p * q)).private_key()
        except ValueError:
            return SW_WRONG_DATA

    def public_template(self):
        numbers = self.public_numbers()
        return tlv(0x7F49, tlv(0x81, unsigned(numbers.n)) + tlv(0x82, unsigned(numbers.e)))


def sign_block(private, data):
    """The PKCS#1 v1.5 signature (block type 01) of data as it stands, for
    DigestInfos of any hash and raw data (the empty message included); None
    when the data is longer than the modulus length minus 11 bytes."""
    numbers = private.private_numbers()
    n = numbers.public_numbers.n
    k = (n.bit_length() + 7) // 8
    if len(data) > k - 11:
        return None
    block = b"\x00\x01" + b"\xff" * (k - 3 - len(data)) + b"\x00" + bytes(data)
    return pow(int.from_bytes(block, "big"), numbers.d, n).to_bytes(k, "big")


def _gcd(a, b):
    while b:
        a, b = b, a % b
    return a


class KeyStore:
    def __init__(self, may_access, pin=None):
        """may_access(pin reference) tells whether that PIN is verified; pin
        is the reference that new key objects' security condition names."""
        self.may_access = may_access
        self.pin = pin
        self.keys = {}
        self.clear()

    def install(self, card):
        card.register(0x22, self.manage_security_environment)
        card.register(0x46, self.generate)
        card.register(0xDB, self.put_data)
        card.register(0x2A, self.perform_security_operation)
        card.register(0xC0, self.get_response)
        card.register(0xE5, self.delete_key)

    def clear(self):
        """Forgets the session: chosen keys, a pending chain or answer."""
        self.environment = {}
        self.chain = None
        self.pending = b""

    def key(self, reference):
        if reference not in self.keys:
            self.keys[reference] = RsaKey(self.pin)
        return self.keys[reference]

    # Chains and long answers ------------------------------------------------
    def collect(self, cmd):
        """The data of a complete chain, or None while the chain goes on."""
        header = (cmd.ins, cmd.p1, cmd.p2)
        if self.chain is not None and self.chain[0] != header:
            self.chain = None
            raise ApduError(SW_LAST_COMMAND_EXPECTED)
        data = (self.chain[1] if self.chain else b"") + cmd.data
        if cmd.cla & 0x10:
            self.chain = (header, data)
            return None
        self.chain = None
        return data

    def answer(self, data, cmd):
        limit = cmd.ne or 256
        if len(data) <= limit:
            return response(SW_OK, data)
        self.pending = data[limit:]
        return response(0x6100 | (len(self.pending) if len(self.pending) < 256 else 0), data[:limit])

    def get_response(self, cmd):
        if not self.pending:
            return response(SW_CONDITIONS)
        return self.answer(self.take_pending(), cmd)

    def take_pending(self):
        data, self.pending = self.pending, b""
        return data

    # Commands -----------------------------------------------------------------
    def manage_security_environment(self, cmd):
        if cmd.p1 != 0x41 or cmd.p2 not in (0xB6, 0xB8):
            return response(SW_INCORRECT_P1P2)
        if len(cmd.data) != 3 or cmd.data[:2] != b"\x84\x01":
            return response(SW_WRONG_DATA)
        reference = cmd.data[2]
        if reference not in self.keys:
            return response(SW_REFERENCE_NOT_FOUND)
        self.environment[cmd.p2] = reference
        return response(SW_OK)

    def generate(self, cmd):
        if not 0x01 <= cmd.p2 <= 0xFE:
            return response(SW_INCORRECT_P1P2)
        if cmd.p1 == 0x01:
            key = self.keys.get(cmd.p2)
            if key is None or key.public_numbers() is None:
                return response(SW_REFERENCE_NOT_FOUND)
            return self.answer(key.public_template(), cmd)
        if cmd.p1 != 0x00:
            return response(SW_INCORRECT_P1P2)
        if cmd.data and len(cmd.data) != 2:
            raise ApduError(SW_WRONG_LENGTH)
        bits = int.from_bytes(cmd.data, "big") if cmd.data else 2048
        if bits < 512 or bits > 4096 or bits % 8:
            return response(SW_WRONG_DATA)
        numbers = rsa.generate_private_key(public_exponent=DEFAULT_EXPONENT, key_size=bits).private_numbers()
        key = self.key(cmd.p2)
        key.public = True
        key.parts = {0x81: unsigned(numbers.public_numbers.n), 0x82: unsigned(numbers.public_numbers.e),
                     0x92: unsigned(numbers.p), 0x93: unsigned(numbers.q)}
        return self.answer(key.public_template(), cmd)

    def put_data(self, cmd):
        data = self.collect(cmd)
        if data is None:
            return response(SW_OK)
        if not 0x01 <= cmd.p1 <= 0xFE or cmd.p2 not in (0x81, 0x82, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97):
            return response(SW_INCORRECT_P1P2)
        if not data:
            raise ApduError(SW_WRONG_LENGTH)
        key = self.key(cmd.p1)
        key.parts[cmd.p2] = bytes(data)
        if cmd.p2 == 0x81:
            key.public = True
        return response(SW_OK)

    def delete_key(self, cmd):
        if cmd.p1 not in (0x01, 0x02, 0x03):
            return response(SW_INCORRECT_P1P2)
        if cmd.data:
            raise ApduError(SW_WRONG_LENGTH)
        key = self.keys.get(cmd.p2)
        if key is None:
            return response(SW_REFERENCE_NOT_FOUND)
        if (cmd.p1 & 0x01 and not key.has_public()) or (cmd.p1 & 0x02 and not key.has_private()):
            return response(SW_REFERENCE_NOT_FOUND)
        if cmd.p1 & 0x02:
            for tag in PRIVATE_TAGS:
                key.parts.pop(tag, None)
        if cmd.p1 & 0x01:
            key.parts.pop(0x81, None)
            key.public = False
        if not key.has_public() and not key.has_private():
            del self.keys[cmd.p2]
            for template, reference in list(self.environment.items()):
                if reference == cmd.p2:
                    del self.environment[template]
        return response(SW_OK)

    def perform_security_operation(self, cmd):
        data = self.collect(cmd)
        if data is None:
            return response(SW_OK)
        if cmd.p1p2 == 0x9E9A:
            template = 0xB6
        elif cmd.p1p2 == 0x8086:
            template = 0xB8
        else:
            return response(SW_INCORRECT_P1P2)
        reference = self.environment.get(template)
        if reference is None:
            return response(SW_CONDITIONS)
        key = self.keys[reference]
        if not self.may_access(key.pin):
            return response(SW_SECURITY_STATUS)
        private = key.private_key()
        if isinstance(private, int):
            return response(private)
        if template == 0xB6:
            for prefix, algorithm in DIGEST_INFOS.items():
                if data.startswith(prefix) and len(data) == len(prefix) + algorithm.digest_size:
                    signature = private.sign(data[len(prefix):], padding.PKCS1v15(), utils.Prehashed(algorithm))
                    return self.answer(signature, cmd)
            signature = sign_block(private, data)
            if signature is None:
                return response(SW_WRONG_DATA)
            return self.answer(signature, cmd)
        if not data or data[0] != 0x00:
            return response(SW_WRONG_DATA)
        try:
            plain = private.decrypt(data[1:], padding.PKCS1v15())
        except ValueError:
            return response(SW_WRONG_DATA)
        return self.answer(plain, cmd)
