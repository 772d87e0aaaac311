"""The maker's Halcyte 3.0 to 3.3 cards: profiles halcyte30 to halcyte33.

Each card starts personalised (halcyte_tree.py: the file tree of the 3.2/3.3
script, or of the 3.0/3.1 variant) with RSA test keys in the files that the
key descriptors name, in DF 4000, for k = 01 (1024 bits), 07 (1536 bits) and
0D (2048 bits): key k private in 0F0k (linear variable, six records 92 to 96
with the CRT values, the smaller prime first, and 97 with the public
exponent), public in 0E0k (transparent, 81 82 h l modulus, 82 82 00 04
exponent). Private-key operations read the key from the records, so keys
written later with APPEND RECORD count as well. The PEM fixtures in
halcyte_keys/ are made by halcyte_keys/make_keys.sh (openssl genpkey).

Options after a colon, separated by commas: so-pin=<text>, user-pin=<text>
(ASCII; defaults 12345678 and the script's default user PIN 497), sm-key=<hex>
(the value of the authentication key record, 32 bytes on 3.2/3.3, 16 on
3.0/3.1; defaults below), for instance "halcyte32:user-pin=1234".

ATR (T=1): historical bytes 80 6n <n bytes of compact data> 81 05 (life
cycle: operational) and the profile name. GET DATA DF20 (CLA 00, or A0)
answers the identification data:
  halcyte30  9F6A of 19 bytes, type B001 (refuses CLA 00 with 6E00)
  halcyte31  9F6A of 21 bytes, type B101
  halcyte32  9F6A of 21 bytes, type B200
  halcyte33  9F6A of 5 bytes, type B300, serial in 9F6C
each with 9F68 of 20 bytes.

Commands (CLA 00 with the logical channel in its low two bits; 10 chains):
  SELECT (A4) P1 00 to 04, P2 04 (FCP) or 0C; READ BINARY (B0): 6282 with
  the rest when fewer bytes remain than asked, 6B00 at or beyond the end;
  UPDATE BINARY (D6); READ RECORD (B2), UPDATE RECORD (DC), APPEND RECORD
  (E2) on the current record EF; CREATE FILE (E0) from an FCP 62 { 80, 82,
  83, 84, 85, 88, 8A, A1 { 8B } }, the new file made current; DELETE FILE
  (E4): no data deletes the current DF (the MF: every file), an identifier
  an EF of the current DF; a DF goes only when its delete rule and that of
  every DF below it allow it (6982 otherwise): the rule is the record of
  the parent's EF 0030 that the DF's FCP names, its condition the one after
  access mode 40 or command E4 (none there: allowed), and B4, B6 or B8
  there means secure messaging, so that the MF goes only under secure
  messaging (MF 0030 rule 1 guards DF 4000); ACTIVATE FILE (44); GET CHALLENGE (84) of 8
  bytes; MANAGE CHANNEL (70) open and close, with a current file per
  channel; MANAGE SECURITY ENVIRONMENT (22) 41 B8/A4 with 89 (algorithm)
  and 84 03 (scope, key number, 00); PERFORM SECURITY OPERATION DECIPHER
  (2A 80 86) with padding indicator 81, chained or extended; INTERNAL
  AUTHENTICATE (88); VERIFY (20) P2 80|n against the PIN files of the
  current DF (0015 descriptor, 0012 stored form, 0016 retry counters):
  63Cx for a wrong PIN (63C0 on the blocking try), 6983 once blocked;
  MUTUAL AUTHENTICATE (82) P1 00, P2 the key number 1 (global or specific)
  with 72 bytes: the card side of the symmetric authentication with key
  exchange (E.IFD || M.IFD, two-key triple DES CBC and the retail MAC, SHA-1
  key derivation) against the RND.ICC of the last GET CHALLENGE; a token
  that does not check out is answered 6300 and opens nothing.

The authentication key is record 1 of MF 0010: 81 20, the MAC key (01 01)
and the encipherment key (01 02) on 3.2/3.3, in the order of key
description 1; 81 10 and the base key of both (derived with counters 1
and 2) on 3.0/3.1. The defaults are the host's built-in CardManagement
values HalcyteMacKey, HalcyteEncKey and HalcyteMasterKey. A successful
authentication leaves the session keys and counter in sm_session.

Secure messaging: a command with CLA bits 0C carries 81 or B3 (data), 85 or
87 (cryptogram), 97 (Le) and last 8E, the retail MAC over the counter plus
one, then the padded header and the padded objects before 8E. A missing or
wrong MAC is answered 6988 in plain, and 6882 without a session. The plain
command runs and its answer is protected: 81 with the data or 99 with the
status, then 8E over the next counter value. Option sm-plain-errors answers
a failure (SW1 63 to 6F) as a bare status word; profile halcyte32-nomac
leaves out the MAC object of its protected answers.

Profiles halcyte30-blank to halcyte33-blank are their twins before
personalisation: the same ATR and identification data, an MF without files
(no EF 2F02: the serial is the identification data's). Playing the
personalisation script into them builds the tree of halcyte_tree.py with
the script's serial, PINs, key record and label.

Access rules of the rule files (0030), the PIN state per DF, CHANGE
REFERENCE DATA (24) and GENERATE ASYMMETRIC KEY PAIR (46) after MANAGE
SECURITY ENVIRONMENT 41 B6: halcyte_access.py.

Private-key operations need the user PIN (number 5) verified in DF 4000,
as rule 10 of the script demands. The card's RSA algorithms (11 30 for
deciphering, 23 13 for signing) are left to the card by the host side; the
simulator uses PKCS#1 v1.5, the padding of the callers' DigestInfo and of
the PKCS#11 layer: signing pads the given bytes with block type 1,
deciphering removes block type 2.
"""

import hashlib
import os

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.asymmetric import padding

from . import register
from . import halcyte_tree as tree
from .halcyte_access import CREATE_DF, CREATE_EF, DELETE, READ, UPDATE, WRITE, AccessRules
from ..apdu import ApduError, Command, response
from ..card import (SW_BLOCKED, SW_CLA_NOT_SUPPORTED, SW_CONDITIONS, SW_FILE_EXISTS, SW_FILE_NOT_FOUND,
                    SW_INCORRECT_P1P2, SW_OK, SW_REFERENCE_NOT_FOUND, SW_SECURITY_STATUS, SW_WRONG_DATA,
                    SW_WRONG_LENGTH, Card, build_atr)
from ..filesystem import DF, EF, RecordEF
from ..rsakeys import RsaKey, unsigned

SW_END_OF_FILE = 0x6282
SW_CHANNEL_NOT_SUPPORTED = 0x6881
SW_LAST_COMMAND_EXPECTED = 0x6883
SW_INCOMPATIBLE_FILE = 0x6981
SW_NO_CURRENT_EF = 0x6986
SW_FUNC_NOT_SUPPORTED = 0x6A81
SW_RECORD_NOT_FOUND = 0x6A83
SW_NO_SPACE = 0x6A84
SW_WRONG_OFFSET = 0x6B00

KEY_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "halcyte_keys")
KEY_SIZES = {0x01: 1024, 0x07: 1536, 0x0D: 2048}
PRIVATE_KEY_RULE = 6
PUBLIC_KEY_RULE = 7
MAX_CHANNELS = 4

# The authentication key record of the key file 0010: a 2-byte header and
# the key (MAC key then encipherment key on 3.2/3.3, the base key on 3.0/3.1).
SM_MAC_KEY = bytes.fromhex("6BC1BEE22E409F96E93D7E117393172A")
SM_ENC_KEY = bytes.fromhex("2B7E151628AED2A6ABF7158809CF4F3C")
SM_MASTER_KEY = bytes.fromhex("AE2D8A571E03AC9C9EB76FAC45AF8E51")
KEY_RECORD = bytes.fromhex("8120") + SM_MAC_KEY + SM_ENC_KEY
OLD_KEY_RECORD = bytes.fromhex("8110") + SM_MASTER_KEY
SW_AUTH_FAILED = 0x6300
SW_SM_NOT_SUPPORTED = 0x6882
SW_SM_INCORRECT = 0x6988

# Per profile: identification data, serial number, whether CLA 00 GET DATA is refused.
VERSION_B0 = bytes.fromhex("00000000" "03044000") + bytes(12)  # x0..x3 = 03 00 04 40
VERSION_B1 = bytes(8) + bytes.fromhex("03048001") + bytes(8)  # 03 01 04 80
VERSION_B3 = bytes(range(0x10, 0x24))


def _identification(layout, serial):
    if layout == "B0":
        value = bytes.fromhex("00B001") + bytes(8) + serial
        version = VERSION_B0
    elif layout in ("B1", "B2"):
        value = bytes.fromhex("000000B101" if layout == "B1" else "000000B200") + bytes(8) + serial
        version = VERSION_B1
    else:
        return (_tlv2(0x9F6A, bytes.fromhex("000000B300")) + _tlv2(0x9F6C, serial) +
                _tlv2(0x9F68, VERSION_B3))
    return _tlv2(0x9F6A, value) + _tlv2(0x9F68, version)


def _tlv2(tag, value):
    return tag.to_bytes(2, "big") + bytes([len(value)]) + value


PROFILES = {
    "halcyte30": dict(old=True, layout="B0", serial="4843300000000030", refuse_cla00=True),
    "halcyte31": dict(old=True, layout="B1", serial="4843310000000031", refuse_cla00=False),
    "halcyte32": dict(old=False, layout="B2", serial="4843320000000032", refuse_cla00=False),
    "halcyte33": dict(old=False, layout="B3", serial="4843330000000033", refuse_cla00=False),
}


def load_key(bits, private):
    """The fixture key of that size as an RsaKey: CRT parts 92 to 96 and
    the exponent, or modulus and exponent."""
    key = RsaKey()
    with open(os.path.join(KEY_DIR, "rsa%d.pem" % bits), "rb") as pem:
        numbers = serialization.load_pem_private_key(pem.read(), password=None).private_numbers()
    if private:
        for tag, value in ((0x92, numbers.p), (0x93, numbers.q), (0x94, numbers.iqmp), (0x95, numbers.dmp1),
                           (0x96, numbers.dmq1)):
            key.parts[tag] = unsigned(value)
    else:
        key.parts[0x81] = unsigned(numbers.public_numbers.n)
    key.parts[0x82] = unsigned(numbers.public_numbers.e)
    return key


def long_tlv(tag, value):
    """A tag with a long-form length: 81 n below 256 bytes, else 82 h l."""
    n = len(value)
    length = bytes([0x81, n]) if n < 0x100 else bytes([0x82]) + n.to_bytes(2, "big")
    return bytes([tag]) + length + bytes(value)


def private_key_file(k, bits):
    """Key k's private-key file: six records 92 to 97, the smaller prime
    first, the public exponent last."""
    key = load_key(bits, True)
    p, q = (int.from_bytes(key.parts[t], "big") for t in (0x92, 0x93))
    e = int.from_bytes(key.parts[0x82], "big")
    d = pow(e, -1, (p - 1) * (q - 1))
    if p > q:
        p, q = q, p
    values = (p, q, pow(q, -1, p), d % (p - 1), d % (q - 1), e)
    records = [long_tlv(tag, unsigned(v)) for tag, v in zip(range(0x92, 0x98), values)]
    m = bits // 16 + 5
    ef = RecordEF(0x0F00 | k, True, m, 6, records, total=5 * m + 6)
    ef.rule = PRIVATE_KEY_RULE
    return ef


def public_key_file(k, bits):
    """Key k's public-key file: 81 82 h l modulus, 82 82 00 04 exponent."""
    key = load_key(bits, False)
    exponent = int.from_bytes(key.parts[0x82], "big").to_bytes(4, "big")
    content = (b"\x81\x82" + len(key.parts[0x81]).to_bytes(2, "big") + key.parts[0x81] + b"\x82\x82\x00\x04" +
               exponent)
    ef = EF(0x0E00 | k, content)
    ef.rule = PUBLIC_KEY_RULE
    return ef


def key_from_records(records):
    """The private key in a private-key file's records, or a status word."""
    key = RsaKey()
    for record in records:
        record = bytes(record)
        if len(record) < 3 or record[1] not in (0x81, 0x82):
            return SW_WRONG_DATA
        start = 3 if record[1] == 0x81 else 4
        value = record[start:]
        if record[0] == 0x97:
            key.parts[0x82] = value
        elif 0x92 <= record[0] <= 0x96:
            key.parts[record[0]] = value
    return key.private_key()


def parse_options(argument):
    options = {}
    for item in filter(None, (argument or "").split(",")):
        name, sep, value = item.partition("=")
        if name in ("sm-plain-errors", "no-key-files") and not sep:
            options[name] = True
            continue
        if not sep or name not in ("so-pin", "user-pin", "sm-key") or not value:
            raise ValueError("halcyte option %r (known: so-pin=<text>, user-pin=<text>, sm-key=<hex>, "
                             "sm-plain-errors, no-key-files)" % item)
        options[name] = bytes.fromhex(value) if name == "sm-key" else value.encode("ascii")
    return options


# Card side of the symmetric mutual authentication -----------------------------
def _des3(key16, data, decrypt=False, ecb=False):
    key = key16 + key16[:8] if len(key16) == 16 else key16 * 3
    cipher = Cipher(algorithms.TripleDES(key), modes.ECB() if ecb else modes.CBC(bytes(8)))
    op = cipher.decryptor() if decrypt else cipher.encryptor()
    return op.update(data) + op.finalize()


def sm_pad(data):
    data = data + b"\x80"
    return data + bytes(-len(data) % 8)


def retail_mac(key, data):
    """ISO/IEC 9797-1 MAC algorithm 3 over data of whole blocks."""
    state = bytes(8)
    for at in range(0, len(data), 8):
        state = _des3(key[:8], bytes(x ^ y for x, y in zip(state, data[at:at + 8])), ecb=True)
    return _des3(key[:8], _des3(key[8:16], state, decrypt=True, ecb=True), ecb=True)


def sm_kdf(seed, counter):
    digest = hashlib.sha1(seed + counter.to_bytes(4, "big")).digest()[:16]
    return bytes(b ^ 1 if bin(b).count("1") % 2 == 0 else b for b in digest)


def sm_length(n):
    return bytes([n]) if n < 0x80 else bytes([0x81, n]) if n < 0x100 else bytes([0x82, n >> 8, n & 0xFF])


def sm_objects(body):
    """The data objects of a protected command: (tag, encoding, value)."""
    out, at = [], 0
    while at < len(body):
        start, tag = at, body[at]
        if at + 1 >= len(body):
            raise ValueError("truncated object")
        n, at = body[at + 1], at + 2
        if n in (0x81, 0x82):
            width = n - 0x80
            if at + width > len(body):
                raise ValueError("truncated length")
            n, at = int.from_bytes(body[at:at + width], "big"), at + width
        elif n > 0x80:
            raise ValueError("length form")
        if at + n > len(body):
            raise ValueError("truncated value")
        out.append((tag, body[start:at + n], body[at:at + n]))
        at += n
    return out


def authentication_keys(record):
    """(encipherment key, MAC key) of the key record, or None."""
    if len(record) < 2 or record[0] != 0x81 or len(record) != 2 + record[1]:
        return None
    value = bytes(record[2:])
    if len(value) == 32:
        return value[16:], value[:16]
    if len(value) == 16:
        return sm_kdf(value, 1), sm_kdf(value, 2)
    return None


class HalcyteCard(AccessRules, Card):
    def __init__(self, name, argument=None):
        super().__init__()
        self.name = name
        # "-nomac" strips the MAC object from protected answers; "-blank"
        # is the same card before personalisation: an MF without files.
        name, _, variant = name.partition("-")
        self.strip_mac = variant == "nomac"
        blank = variant == "blank"
        profile = PROFILES[name]
        options = parse_options(argument)
        self.plain_errors = options.get("sm-plain-errors", False)
        self.old = profile["old"]
        self.refuse_cla00 = profile["refuse_cla00"]
        self.serial = bytes.fromhex(profile["serial"])
        self.identification = _identification(profile["layout"], self.serial)
        # Compact data of two bytes, then the status indicator and life cycle.
        self.atr = build_atr(bytes.fromhex("8062" "5154" "8105") + b"HC" + name[-2:].encode("ascii"))
        self.so_pin = options.get("so-pin", b"12345678")
        self.user_pin = options.get("user-pin", tree.DEFAULT_USER_PIN)
        key_record = OLD_KEY_RECORD if self.old else KEY_RECORD
        if "sm-key" in options:
            key = options["sm-key"]
            if len(key) != len(key_record) - 2:
                raise ValueError("halcyte option sm-key needs %d bytes" % (len(key_record) - 2))
            key_record = key_record[:2] + key
        # Until its MF is activated a blank (or emptied) card applies no
        # access rules: the script creates files under rules it has just
        # written, before any PIN exists.
        self.personalising = blank
        if blank:
            self.mf = DF(0x3F00)
            self.mf.rule = None
        else:
            self.mf = tree.personalised_tree(self.old, self.serial, self.so_pin, self.user_pin,
                                             key_record, name.upper().encode("ascii"))
            app = self.mf.child(0x4000, DF)
            # "no-key-files": the card as the script leaves it, for callers
            # that create the key files themselves.
            for k, bits in ({} if options.get("no-key-files") else KEY_SIZES).items():
                app.add(private_key_file(k, bits))
                app.add(public_key_file(k, bits))
        for ins, handler in ((0xA4, self.select), (0xB0, self.read_binary), (0xD6, self.update_binary),
                             (0xB2, self.read_record), (0xDC, self.update_record), (0xE2, self.append_record),
                             (0xE0, self.create_file), (0xE4, self.delete_file), (0x44, self.activate_file),
                             (0x84, self.get_challenge), (0x70, self.manage_channel), (0xCA, self.get_data),
                             (0x22, self.manage_security_environment), (0x2A, self.perform_security_operation),
                             (0x88, self.internal_authenticate), (0x20, self.verify),
                             (0x82, self.mutual_authenticate), (0x24, self.change_reference_data),
                             (0x46, self.generate_key_pair)):
            self.register(ins, handler)
        self.reset_state()

    # Session state ----------------------------------------------------------
    def reset_state(self):
        self.channels = {0: [self.mf, None]}
        self.verified = set()
        self.environment = {}
        self.chain = None
        self.channel = 0
        self.challenge = None
        self.sm_session = None
        self.protected = False

    def power_off(self):
        super().power_off()
        self.reset_state()

    @property
    def current_df(self):
        return self.channels[self.channel][0]

    @property
    def current_ef(self):
        return self.channels[self.channel][1]

    def make_current(self, df, ef=None):
        self.channels[self.channel] = [df, ef]

    def check_class(self, cmd):
        # A0 is the class of the operating system's own GET DATA.
        return (cmd.cla & 0xE0) == 0x00 or (cmd.cla == 0xA0 and cmd.ins == 0xCA)

    def process(self, raw):
        if len(raw) >= 1 and (raw[0] & 0xE0) == 0x00:
            channel = raw[0] & 0x03
            if channel not in self.channels:
                return response(SW_CHANNEL_NOT_SUPPORTED)
            self.channel = channel
            if raw[0] & 0x0C == 0x0C and len(raw) > 4:
                return self.process_protected(bytes(raw))
        return super().process(raw)

    # Secure messaging ---------------------------------------------------------
    def next_ssc(self):
        enc, mac, ssc = self.sm_session
        ssc = ((int.from_bytes(ssc, "big") + 1) % (1 << 64)).to_bytes(8, "big")
        self.sm_session = (enc, mac, ssc)
        return ssc

    def process_protected(self, raw):
        """A command with CLA bits 0C: its MAC checked with the card's
        counter, the plain command run, the answer protected."""
        if self.sm_session is None:
            return response(SW_SM_NOT_SUPPORTED)
        try:
            cmd = Command(raw)
            objects = sm_objects(cmd.data)
        except (ApduError, ValueError):
            return response(SW_SM_INCORRECT)
        enc, mac, _ = self.sm_session
        header = raw[:4]
        covered = b"".join(encoding for tag, encoding, _ in objects[:-1])
        mac_input = sm_pad(header) + (sm_pad(covered) if covered else b"")
        expected = retail_mac(mac, self.next_ssc() + mac_input)
        if not objects or objects[-1][0] != 0x8E or objects[-1][2] != expected[:len(objects[-1][2])] \
                or len(objects[-1][2]) < 4:
            return response(SW_SM_INCORRECT)
        data, le = None, None
        for tag, _, value in objects[:-1]:
            if tag in (0x81, 0xB3):
                data = value
            elif tag in (0x85, 0x87):
                plain = _des3(enc, value[1:], decrypt=True)
                data = plain[:plain.rindex(b"\x80")]
            elif tag == 0x97 and len(value) == 1:
                le = value[0]
            else:
                return response(SW_SM_INCORRECT)
        plain = bytes([raw[0] & ~0x0C & 0xFF]) + raw[1:4]
        if data:
            plain += bytes([len(data)]) + data
        if le is not None:
            plain += bytes([le])
        self.protected = True
        try:
            answer = self.process(plain)
        finally:
            self.protected = False
        sw, body = answer[-2:], answer[:-2]
        if self.plain_errors and 0x63 <= sw[0] <= 0x6F:
            return answer
        first = (bytes([0x81]) + sm_length(len(body)) + body) if body else b"\x99\x02" + sw
        if self.strip_mac:
            return first + sw
        return first + b"\x8E\x08" + retail_mac(mac, self.next_ssc() + sm_pad(first)) + sw

    # GET DATA ---------------------------------------------------------------
    def get_data(self, cmd):
        if cmd.cla == 0x00 and self.refuse_cla00:
            return response(SW_CLA_NOT_SUPPORTED)
        if cmd.p1p2 != 0xDF20:
            return response(SW_REFERENCE_NOT_FOUND)
        return response(SW_OK, self.identification)

    # SELECT -----------------------------------------------------------------
    def select(self, cmd):
        if cmd.p2 not in (0x04, 0x0C):
            return response(SW_INCORRECT_P1P2)
        target = self.find(cmd.p1, cmd.data)
        if target is None:
            return response(SW_FILE_NOT_FOUND)
        if isinstance(target, DF):
            self.make_current(target)
        else:
            self.make_current(target.parent, target)
        self.forget_pins_outside()
        if cmd.p2 == 0x0C:
            return response(SW_OK)
        return response(SW_OK, fcp(target))

    def find(self, p1, data):
        df = self.current_df
        if p1 in (0x00, 0x01, 0x02):
            if p1 == 0x00 and (not data or data == b"\x3F\x00"):
                return self.mf
            if len(data) != 2:
                raise ApduError(SW_WRONG_LENGTH)
            fid = int.from_bytes(data, "big")
            if p1 == 0x01:
                return df.child(fid, DF)
            if p1 == 0x02:
                found = df.child(fid)
                return None if isinstance(found, DF) else found
            found = df.child(fid)
            if found is None and df.fid == fid:
                found = df
            if found is None and df.parent is not None and df.parent.fid == fid:
                found = df.parent
            return found
        if p1 == 0x03:
            if data:
                raise ApduError(SW_WRONG_LENGTH)
            return df.parent or df
        if p1 == 0x04:
            if not 1 <= len(data) <= 16:
                raise ApduError(SW_WRONG_LENGTH)
            for f in self.mf.walk():
                if isinstance(f, DF) and f.name and f.name.startswith(data):
                    return f
            return None
        raise ApduError(SW_INCORRECT_P1P2)

    # Binary files -----------------------------------------------------------
    def binary_target(self, cmd):
        if cmd.p1 & 0x80:
            ef = self.current_df.by_sfi(cmd.p1 & 0x1F)
            if ef is None:
                raise ApduError(SW_FILE_NOT_FOUND)
            self.make_current(self.current_df, ef)
            return ef, cmd.p2
        if self.current_ef is None:
            raise ApduError(SW_NO_CURRENT_EF)
        if not isinstance(self.current_ef, EF):
            raise ApduError(SW_INCOMPATIBLE_FILE)
        return self.current_ef, cmd.p1p2

    def file_content(self, fid):
        for node in self.mf.walk():
            if isinstance(node, EF) and not isinstance(node, RecordEF) and node.fid == fid:
                return node.content
        return None

    def read_binary(self, cmd):
        if cmd.data or cmd.ne is None:
            raise ApduError(SW_WRONG_LENGTH)
        ef, offset = self.binary_target(cmd)
        refused = self.refused(ef, READ)
        if refused:
            return response(refused)
        if offset >= len(ef.content):
            return response(SW_WRONG_OFFSET)
        chunk = bytes(ef.content[offset:offset + cmd.ne])
        return response(SW_END_OF_FILE if len(chunk) < cmd.ne else SW_OK, chunk)

    def update_binary(self, cmd):
        if not cmd.data or cmd.ne is not None:
            raise ApduError(SW_WRONG_LENGTH)
        ef, offset = self.binary_target(cmd)
        refused = self.refused(ef, UPDATE)
        if refused:
            return response(refused)
        if offset + len(cmd.data) > len(ef.content):
            return response(SW_WRONG_OFFSET if offset >= len(ef.content) else SW_WRONG_LENGTH)
        ef.content[offset:offset + len(cmd.data)] = cmd.data
        return response(SW_OK)

    # Record files -----------------------------------------------------------
    def record_file(self, p2):
        sfi = p2 >> 3
        ef = self.current_df.by_sfi(sfi) if sfi else self.current_ef
        if ef is None:
            raise ApduError(SW_NO_CURRENT_EF if not sfi else SW_FILE_NOT_FOUND)
        if not isinstance(ef, RecordEF):
            raise ApduError(SW_INCOMPATIBLE_FILE)
        return ef

    def read_record(self, cmd):
        if cmd.p2 & 0x07 != 0x04 or cmd.data:
            return response(SW_INCORRECT_P1P2 if cmd.p2 & 0x07 != 0x04 else SW_WRONG_LENGTH)
        ef = self.record_file(cmd.p2)
        refused = self.refused(ef, READ)
        if refused:
            return response(refused)
        record = ef.record(cmd.p1)
        if record is None:
            return response(SW_RECORD_NOT_FOUND)
        return response(SW_OK, bytes(record))

    def update_record(self, cmd):
        if cmd.p2 & 0x07 != 0x04:
            return response(SW_INCORRECT_P1P2)
        ef = self.record_file(cmd.p2)
        refused = self.refused(ef, UPDATE)
        if refused:
            return response(refused)
        record = ef.record(cmd.p1)
        if record is None:
            return response(SW_RECORD_NOT_FOUND)
        if not ef.fits(cmd.data):
            return response(SW_WRONG_LENGTH)
        ef.records[cmd.p1 - 1] = bytearray(cmd.data)
        return response(SW_OK)

    def append_record(self, cmd):
        if cmd.p1 != 0 or cmd.p2 & 0x07:
            return response(SW_INCORRECT_P1P2)
        ef = self.record_file(cmd.p2)
        refused = self.refused(ef, WRITE)
        if refused:
            return response(refused)
        if len(ef.records) >= ef.max_records:
            return response(SW_NO_SPACE)
        if not ef.append(cmd.data):
            return response(SW_WRONG_LENGTH)
        return response(SW_OK)

    # CREATE FILE, DELETE FILE, ACTIVATE FILE --------------------------------
    def create_file(self, cmd):
        fields = parse_fcp(cmd.data)
        if fields is None or len(fields.get(0x83, b"")) != 2 or 0x82 not in fields:
            return response(SW_WRONG_DATA)
        fid = int.from_bytes(fields[0x83], "big")
        df = self.current_df
        if df.child(fid) is not None or df.fid == fid:
            return response(SW_FILE_EXISTS)
        descriptor = fields[0x82]
        if descriptor[0] == 0x38:
            new = DF(fid, fields.get(0x84))
        elif descriptor[0] == 0x41 and len(fields.get(0x80, b"")) == 2:
            sfi = fields.get(0x88)
            new = EF(fid, bytes(int.from_bytes(fields[0x80], "big")), sfi=sfi[0] >> 3 if sfi else None)
        elif descriptor[0] in (0x42, 0x44) and len(descriptor) == 5:
            total = int.from_bytes(fields[0x85], "big") if 0x85 in fields else None
            new = RecordEF(fid, descriptor[0] == 0x44, int.from_bytes(descriptor[2:4], "big"), descriptor[4],
                           total=total)
        else:
            return response(SW_WRONG_DATA)
        if (cmd.p1 == 0x38) != isinstance(new, DF):
            return response(SW_INCORRECT_P1P2)
        refused = self.refused(df, CREATE_DF if isinstance(new, DF) else CREATE_EF)
        if refused:
            return response(refused)
        security = parse_fcp(b"\x62" + bytes([len(fields.get(0xA1, b""))]) + fields.get(0xA1, b""))
        new.rule = security.get(0x8B, b"\x00")[0] if security else None
        new.lcs = fields.get(0x8A, b"\x01")[0]
        df.add(new)
        if isinstance(new, DF):
            self.make_current(new)
        else:
            self.make_current(df, new)
        return response(SW_OK)

    def delete_file(self, cmd):
        df = self.current_df
        if not cmd.data:
            if not all(self.may_delete(d) for d in df.walk() if isinstance(d, DF)):
                return response(SW_SECURITY_STATUS)
            if df is self.mf:
                for child in list(df.children):
                    df.remove(child)
                self.make_current(self.mf)
                self.personalising = True
            else:
                parent = df.parent
                parent.remove(df)
                self.make_current(parent)
            self.forget_removed()
            return response(SW_OK)
        if len(cmd.data) != 2:
            raise ApduError(SW_WRONG_LENGTH)
        target = df.child(int.from_bytes(cmd.data, "big"))
        if target is None or isinstance(target, DF):
            return response(SW_FILE_NOT_FOUND)
        refused = self.refused(target, DELETE)
        if refused:
            return response(refused)
        df.remove(target)
        self.forget_removed()
        return response(SW_OK)

    def may_delete(self, df):
        """Whether the delete rule of df holds for the command being run."""
        rule, parent = getattr(df, "rule", None), df.parent
        rules = parent.child(0x0030, RecordEF) if parent is not None else None
        record = rules.record(rule) if rules is not None and rule else None
        if record is None:
            return True
        conditions = delete_conditions(bytes(record))
        return not conditions or any(self.condition_holds(c) for c in conditions)

    def condition_holds(self, condition):
        tag, value = condition
        if tag == 0x90:
            return True
        if tag in (0xB4, 0xB6, 0xB8):
            return self.protected
        if tag == 0xA4:
            reference = rule_objects(value).get(0x83, b"")
            return len(reference) == 2 and any(n == reference[1] & 0x1F for _, n in self.verified)
        if tag in (0xA0, 0xAF):
            nested = [(t, v) for t, v in rule_object_list(value)]
            holds = [self.condition_holds(c) for c in nested]
            return bool(holds) and (any(holds) if tag == 0xA0 else all(holds))
        return False

    def forget_removed(self):
        # Other channels whose current file went with it fall back to the MF.
        alive = set(map(id, self.mf.walk()))
        for state in self.channels.values():
            if id(state[0]) not in alive:
                state[0], state[1] = self.mf, None
            elif state[1] is not None and id(state[1]) not in alive:
                state[1] = None

    def activate_file(self, cmd):
        if cmd.p1p2 != 0:
            return response(SW_INCORRECT_P1P2)
        target = self.current_ef or self.current_df
        target.lcs = 0x05
        if target is self.mf:
            self.personalising = False
        return response(SW_OK)

    def refused(self, f, mode, header=(0, 0, 0)):
        if self.personalising and mode != READ:
            return None
        return super().refused(f, mode, header)

    # GET CHALLENGE, MANAGE CHANNEL ------------------------------------------
    def random_bytes(self, n):
        return os.urandom(n)

    def get_challenge(self, cmd):
        if cmd.p1p2 != 0 or cmd.data or cmd.ne is None:
            raise ApduError(SW_WRONG_LENGTH)
        self.challenge = self.random_bytes(8)
        return response(SW_OK, self.challenge)

    def mutual_authenticate(self, cmd):
        if cmd.p1 != 0x00 or cmd.p2 & 0x1F != 0x01:
            raise ApduError(SW_REFERENCE_NOT_FOUND)
        if len(cmd.data) != 72:
            raise ApduError(SW_WRONG_LENGTH)
        rnd_icc, self.challenge = self.challenge, None
        if rnd_icc is None:
            raise ApduError(SW_CONDITIONS)
        key_file = self.mf.child(0x0010, RecordEF)
        keys = authentication_keys(key_file.records[0]) if key_file and key_file.records else None
        if keys is None:
            raise ApduError(SW_REFERENCE_NOT_FOUND)
        enc, mac = keys
        e_ifd, m_ifd = bytes(cmd.data[:64]), bytes(cmd.data[64:])
        if retail_mac(mac, sm_pad(e_ifd)) != m_ifd:
            return response(SW_AUTH_FAILED)
        s = _des3(enc, e_ifd, decrypt=True)
        rnd_ifd, sn_ifd, k_ifd = s[0:8], s[8:16], s[32:64]
        if s[16:24] != rnd_icc or s[24:32] != self.serial:
            return response(SW_AUTH_FAILED)
        k_icc = self.random_bytes(32)
        e_icc = _des3(enc, rnd_icc + self.serial + rnd_ifd + sn_ifd + k_icc)
        k = bytes(x ^ y for x, y in zip(k_ifd, k_icc))
        self.sm_session = (sm_kdf(k, 1), sm_kdf(k, 2), rnd_icc[4:] + rnd_ifd[4:])
        return response(SW_OK, e_icc + retail_mac(mac, sm_pad(e_icc)))

    def manage_channel(self, cmd):
        if cmd.p1 == 0x00:
            if cmd.p2 != 0 or cmd.ne is None:
                return response(SW_INCORRECT_P1P2)
            free = [n for n in range(1, MAX_CHANNELS) if n not in self.channels]
            if not free:
                return response(SW_CHANNEL_NOT_SUPPORTED)
            self.channels[free[0]] = [self.mf, None]
            return response(SW_OK, bytes([free[0]]))
        if cmd.p1 == 0x80:
            number = cmd.p2 or self.channel
            if number == 0 or number not in self.channels:
                return response(SW_INCORRECT_P1P2)
            del self.channels[number]
            return response(SW_OK)
        return response(SW_INCORRECT_P1P2)

    # VERIFY -----------------------------------------------------------------
    def pin_files(self, number):
        """The record number of PIN number in the current DF's files, with
        the PIN value file and the retry-counter file, or None."""
        df = self.current_df
        descriptors, values, counters = (df.child(f, RecordEF) for f in (0x0015, 0x0012, 0x0016))
        if descriptors is None or values is None or counters is None:
            return None
        for record in descriptors.records:
            if len(record) >= 4 and record[0] == 0x93 and record[2] == number:
                return record[3], values, counters
        return None

    def pin_records(self, number):
        """The record number of PIN number, its value file, value record and
        retry-counter record, or None when one of them is missing."""
        found = self.pin_files(number)
        if found is None:
            return None
        index, values, counters = found
        stored, counter = values.record(index), counters.record(index)
        if stored is None or counter is None:
            return None
        return index, values, stored, counter

    def pin_outcome(self, number, counter, good):
        """The answer to a PIN comparison: the counter reset and the PIN
        verified in the current DF, or one try less and the PIN unverified."""
        if good:
            counter[1] = counter[0]
            self.verified.add((id(self.current_df), number))
            return response(SW_OK)
        counter[1] -= 1
        self.verified.discard((id(self.current_df), number))
        return response(0x63C0 | counter[1])

    def verify(self, cmd):
        if cmd.p1 != 0 or not cmd.p2 & 0x80:
            return response(SW_INCORRECT_P1P2)
        number = cmd.p2 & 0x1F
        found = self.pin_records(number)
        if found is None:
            return response(SW_REFERENCE_NOT_FOUND)
        _, _, stored, counter = found
        if counter[1] == 0:
            return response(SW_BLOCKED)
        if not cmd.data:
            return response(0x63C0 | counter[1])
        return self.pin_outcome(number, counter, tree.des_self(cmd.data) == bytes(stored[1:9]))

    # Security environment and RSA -------------------------------------------
    def manage_security_environment(self, cmd):
        if cmd.p1 != 0x41 or cmd.p2 not in (0xA4, 0xB6, 0xB8):
            return response(SW_INCORRECT_P1P2)
        fields = parse_fcp(b"\x62" + bytes([len(cmd.data)]) + cmd.data)
        # Key generation (B6) names its algorithm in one byte (41).
        if not fields or len(fields.get(0x84, b"")) != 3 or len(fields.get(0x89, b"")) not in (1, 2):
            return response(SW_WRONG_DATA)
        self.environment[cmd.p2] = (fields[0x89], fields[0x84][1])
        return response(SW_OK)

    def private_key(self, template):
        """The private key of the environment, or a status word."""
        if template not in self.environment:
            return SW_CONDITIONS
        number = self.environment[template][1]
        app = self.mf.child(0x4000, DF)
        if app is None or (id(app), tree.USER_PIN_NUMBER) not in self.verified:
            return SW_SECURITY_STATUS
        key_file = self.current_df.child(0x0F00 | number, RecordEF)
        if key_file is None:
            return SW_REFERENCE_NOT_FOUND
        return key_from_records(key_file.records)

    def perform_security_operation(self, cmd):
        if cmd.p1p2 != 0x8086:
            return response(SW_INCORRECT_P1P2)
        data = (self.chain or b"") + cmd.data
        if cmd.cla & 0x10:
            self.chain = data
            return response(SW_OK)
        self.chain = None
        if not data or data[0] != 0x81:
            return response(SW_WRONG_DATA)
        key = self.private_key(0xB8)
        if isinstance(key, int):
            return response(key)
        try:
            plain = key.decrypt(data[1:], padding.PKCS1v15())
        except ValueError:
            return response(SW_WRONG_DATA)
        return response(SW_OK, plain)

    def internal_authenticate(self, cmd):
        if cmd.p1p2 != 0 or not cmd.data:
            return response(SW_INCORRECT_P1P2 if cmd.p1p2 else SW_WRONG_LENGTH)
        key = self.private_key(0xA4)
        if isinstance(key, int):
            return response(key)
        numbers = key.private_numbers()
        n, d = numbers.public_numbers.n, numbers.d
        k = (n.bit_length() + 7) // 8
        if len(cmd.data) > k - 11:
            return response(SW_WRONG_DATA)
        block = b"\x00\x01" + b"\xff" * (k - 3 - len(cmd.data)) + b"\x00" + cmd.data
        return response(SW_OK, pow(int.from_bytes(block, "big"), d, n).to_bytes(k, "big"))


def fcp(f):
    """The FCP that SELECT answers, as the card's CREATE FILE takes it."""
    body = b""
    if isinstance(f, DF):
        body += tree.tlv(0x82, b"\x38") + tree.tlv(0x83, f.fid.to_bytes(2, "big"))
        if f.name:
            body += tree.tlv(0x84, f.name)
    elif isinstance(f, RecordEF):
        body += tree.tlv(0x82, bytes([f.descriptor, 0x41]) + f.max_length.to_bytes(2, "big") +
                         bytes([f.max_records]))
        body += tree.tlv(0x83, f.fid.to_bytes(2, "big"))
        if f.variable and f.total is not None:
            body += tree.tlv(0x85, f.total.to_bytes(2, "big"))
    elif isinstance(f, EF):
        body += tree.tlv(0x80, len(f.content).to_bytes(2, "big")) + tree.tlv(0x82, b"\x41")
        body += tree.tlv(0x83, f.fid.to_bytes(2, "big"))
        if f.sfi is not None:
            body += tree.tlv(0x88, bytes([f.sfi << 3]))
    else:
        body += tree.tlv(0x83, f.fid.to_bytes(2, "big"))
    body += tree.tlv(0x8A, bytes([getattr(f, "lcs", 0x05)]))
    rule = getattr(f, "rule", None)
    if rule is not None:
        body += tree.tlv(0xA1, tree.tlv(0x8B, bytes([rule])))
    return tree.tlv(0x62, body)


def rule_object_list(data):
    """The one-byte-tag objects of an access rule in order: (tag, value)."""
    out, at = [], 0
    while at + 2 <= len(data):
        tag, n = data[at], data[at + 1]
        out.append((tag, bytes(data[at + 2:at + 2 + n])))
        at += 2 + n
    return out


def rule_objects(data):
    return dict(rule_object_list(data))


def delete_conditions(record):
    """The conditions of an access-rule record that cover DELETE FILE of
    the DF itself: those after access mode 80 with bit 40 or command
    header 84 E4, up to the next access mode."""
    out, covers, scope_open = [], False, False
    for tag, value in rule_object_list(record):
        if tag == 0x80 or 0x81 <= tag <= 0x8F:
            if not scope_open:
                covers = False
            scope_open = True
            if (tag == 0x80 and value and value[-1] & 0x40) or (tag == 0x84 and value[:1] == b"\xE4"):
                covers = True
        else:
            scope_open = False
            if covers:
                out.append((tag, value))
    return out


def parse_fcp(data):
    """The objects of a template (62 or any one-byte tag) by tag, or None."""
    data = bytes(data)
    if len(data) < 2 or data[1] != len(data) - 2:
        return None
    fields, at = {}, 2
    while at < len(data):
        if at + 2 > len(data):
            return None
        tag, n = data[at], data[at + 1]
        if at + 2 + n > len(data):
            return None
        fields[tag] = data[at + 2:at + 2 + n]
        at += 2 + n
    return fields


for _name in list(PROFILES) + ["halcyte32-nomac"] + [p + "-blank" for p in PROFILES]:
    register(_name, lambda argument=None, _name=_name: HalcyteCard(_name, argument))
