"""The maker's PKCS#15 applet on a Java card.

The applet (AID A0 00 00 00 63 "PKCS-15") sits on the javacard profile and
answers, once selected on a channel, its own class-80 commands and the
ISO/IEC 7816-4 commands it names:

  GET INFO (80 CA) P1 0A, P2 02 version, 03 state (01 initialised), 06 info
    data; P1 0B, P2 a password reference: reference, length byte, tries
    left, maximum tries, state (00 no value yet, 01 set).
  CreatePassword (80 A0) data: reference, length byte, maximum tries [, 01,
    unblocking reference]. DeauthenticatePassword (80 30) P2 reference.
  SetApplicationRules (80 E8): kept, not enforced.
  SetFileCreationRules (80 E6 00 01): entries of first id, last id,
    condition; CreateFile of an id inside a range needs the condition of
    one of the entries that list it.
  CreateFile (80 E0 00 01) data: id, size, rule list.
  CreateKeyObject (80 40 00 type) data: number, size, rule list;
    DeleteKeyObject (80 EA 00 type) data: number. Type 1 private, 2 public.
  ImportPrivateRSAKey (80 42 number component), ImportPublicRSAKey and
    ExportPublicRSAKey (80 48 / 80 50 number) through a transfer file that
    holds 81 82 LL modulus 82 82 LL exponent.
  SetState (80 02) data 01.
  SELECT of files (00 A4 02), READ and UPDATE BINARY (6A86 past the end),
  DELETE FILE, VERIFY and CHANGE REFERENCE DATA (15-byte values compared
  exactly; P1 01 on a password that has a value needs its unblocking
  password verified, and resets the tries), MANAGE SECURITY ENVIRONMENT
  (84 with 80 number 00, or the number alone), GET CHALLENGE, INTERNAL
  AUTHENTICATE, GENERATE ASYMMETRIC KEY PAIR and PERFORM SECURITY OPERATION
  DECIPHER (chained with class bit 10; data 00 and the cryptogram).

A rule list is pairs of access-mode byte and condition byte; a pair grants
the operations of its bits when its condition is AA or a verified password.
No pair means never. Files: 04 read, 02 update, 01 delete. Private key
objects: 07 use, 18 update, 20 delete; public key objects as files.

Profiles:
  qvapplet        initialised: SO PIN 84 (value SO_PIN), user PIN 85 blocked,
                  the rules and the twelve files of the initialisation with
                  EF.ODF, the authentication-object directory and
                  EF.TokenInfo
  qvapplet-empty  the applet uninitialised: no passwords, rules or files
"""

import os

from cryptography.hazmat.primitives.asymmetric import padding, rsa

from . import register
from .javacard import JavaCard
from ..apdu import ApduError, Command, response
from ..card import (SW_BLOCKED, SW_CONDITIONS, SW_FILE_EXISTS, SW_FILE_NOT_FOUND, SW_INCORRECT_P1P2, SW_OK,
                    SW_REFERENCE_NOT_FOUND, SW_SECURITY_STATUS, SW_WRONG_DATA, SW_WRONG_LENGTH)
from ..pin import Pin
from ..rsakeys import RsaKey, tlv, unsigned

AID = bytes.fromhex("A000000063504B43532D3135")
VERSION = b"1005"  # "1.0 Build 05"
INFO_DATA = bytes.fromhex("0102") + b"QV-P15"
PASSWORD_LENGTH = 15
FREE = 0xAA

SO_PIN = b"87654321"
USER_PIN_INITIAL = b"7582"

# What the initialisation writes: (id, size, rule list, content).
ODF = bytes.fromhex("A00630040402400" "1" "A10630040402400" "2" "A40630040402400" "4"
                    "A70630040402400" "5" "A80630040402400" "3")
AODF = bytes.fromhex(
    "3035" "3012800C534F2050494E2028505 54B29030206C0".replace(" ", "") + "30030401 04".replace(" ", "") +
    "A11A3018030304CD100A0101020104020108020 10F800200840401 00".replace(" ", "") +
    "3034" "3011800855736572205049 4E030206C0040104".replace(" ", "") + "3003040105" +
    "A11A3018030304C4100A010102010402010802010F80020085040100" + "0000")
SERIAL = b"QVAPPLET0001"
LABEL = b"QV Applet"
TOKEN_INFO = tlv(0x30, bytes.fromhex("020102") + tlv(0x04, SERIAL) + tlv(0x0C, b"Tarvo") + tlv(0x80, LABEL) +
                 bytes.fromhex("03020560")) + b"\x00\x00"
FILES = [
    (0x5032, 325, "04AA0284", TOKEN_INFO),
    (0x5031, 100, "04AA", ODF),
    (0x4001, 2000, "04AA02840285", b""),
    (0x4002, 2000, "06AA", b""),
    (0x4003, 255, "04AA02840285", AODF),
    (0x4004, 4000, "06AA", b""),
    (0x4005, 1000, "06AA", b""),
    (0x5033, 100, "06AA", b""),
    (0x4200, 2000, "06AA", b""),
    (0x9999, 255, "06AA", b""),
    (0x4201, 32, "04AA", b""),
    (0xEF99, 300, "06AA", b""),
]
APPLICATION_RULES = bytes.fromhex("03840385")
CREATION_RULES = bytes.fromhex("0D010D80840D010D80850D810DFFAAC001C03FAA")

READ, UPDATE, DELETE = 0x04, 0x02, 0x01
KEY_USE, KEY_UPDATE, KEY_DELETE = 0x07, 0x18, 0x20


def padded(value):
    return bytes(value) + bytes(PASSWORD_LENGTH - len(value))


class Password(Pin):
    def __init__(self, length_byte, max_tries, unblocker=None):
        super().__init__(b"", max_tries=max_tries, length=PASSWORD_LENGTH, pad=0x00)
        self.length_byte = length_byte
        self.unblocker = unblocker
        self.set = False


class AppletFile:
    def __init__(self, size, rules, content=b""):
        self.size = size
        self.rules = bytes(rules)
        self.content = bytearray(size)
        self.content[:len(content)] = content


class KeyObject:
    def __init__(self, size, rules):
        self.size = size
        self.rules = bytes(rules)
        self.key = RsaKey()


class QvAppletCard(JavaCard):
    def __init__(self, initialised=True):
        self.initialised_profile = initialised
        super().__init__()
        self.new_applet()

    # Persistent applet state ------------------------------------------------
    def new_applet(self):
        self.state = 0x00
        self.passwords = {}
        self.application_rules = b""
        self.creation_rules = []
        self.files = {}
        self.keys = {}
        if not self.initialised_profile:
            return
        self.passwords[0x84] = Password(0x4F, 3)
        self.passwords[0x84].value, self.passwords[0x84].set = padded(SO_PIN), True
        self.passwords[0x85] = Password(0x4F, 3, unblocker=0x84)
        self.passwords[0x85].value, self.passwords[0x85].set = padded(USER_PIN_INITIAL), True
        self.passwords[0x85].tries = 0  # blocked as the initialisation leaves it
        self.application_rules = APPLICATION_RULES
        self.creation_rules = self.parse_creation_rules(CREATION_RULES)
        for fid, size, rules, content in FILES:
            self.files[fid] = AppletFile(size, bytes.fromhex(rules), content)
        self.state = 0x01

    def reset_state(self):
        super().reset_state()
        self.current_file = {}
        self.security_key = {}
        self.chain = {}
        for password in getattr(self, "passwords", {}).values():
            password.verified = False

    # Dispatch -----------------------------------------------------------------
    def process(self, raw):
        # On logical channels the card's OS takes A0 with the channel number
        # as the chaining class (10 on the basic channel).
        if len(raw) >= 4 and (raw[0] & 0xF0) == 0xA0:
            raw = bytes([0x10 | (raw[0] & 0x03)]) + bytes(raw[1:])
        if len(raw) >= 4 and (raw[0] & 0x40) == 0 and raw[0] != 0xFF:
            channel = raw[0] & 0x03
            if channel in self.open_channels and self.selected.get(channel) == AID:
                try:
                    cmd = Command(raw)
                except ApduError as err:
                    return response(err.sw)
                if not (cmd.ins == 0xA4 and cmd.p1 == 0x04):
                    handler = self.applet_handler(cmd)
                    if handler is not None:
                        try:
                            return handler(channel, cmd)
                        except ApduError as err:
                            return response(err.sw)
        return super().process(raw)

    def applet_handler(self, cmd):
        if cmd.cla & 0xF0 == 0x80:
            return {0xCA: self.get_info, 0xA0: self.create_password, 0x30: self.deauthenticate,
                    0xE8: self.set_application_rules, 0xE6: self.set_file_creation_rules,
                    0xE0: self.create_file, 0x40: self.create_key_object, 0xEA: self.delete_key_object,
                    0x42: self.import_private_key, 0x48: self.import_public_key, 0x50: self.export_public_key,
                    0x02: self.set_state}.get(cmd.ins)
        if cmd.cla & 0xE0 == 0x00:
            return {0xA4: self.select_file, 0xB0: self.read_binary, 0xD6: self.update_binary,
                    0xE4: self.delete_file, 0x20: self.verify, 0x24: self.change_reference_data,
                    0x22: self.manage_security_environment, 0x84: self.get_challenge,
                    0x88: self.internal_authenticate, 0x46: self.generate, 0x2A: self.decipher}.get(cmd.ins)
        return None

    def select(self, cmd):
        # SELECT by name of the applet's AID, or of a leading part of it.
        if cmd.p1 == 0x04 and cmd.data and AID.startswith(cmd.data) and not (cmd.p2 & 0x03):
            self.selected[cmd.cla & 0x03] = AID
            self.current_file.pop(cmd.cla & 0x03, None)
            if cmd.ne is None:
                return response(SW_OK)
            return response(SW_OK, tlv(0x6F, tlv(0x84, AID)))
        return super().select(cmd)

    # Rules --------------------------------------------------------------------
    def granted(self, rules, bits):
        # Until SetState the applet is being personalised: its rule lists
        # bind from then on, so the initialisation can fill files that it
        # made read-only.
        if self.state != 0x01:
            return True
        for i in range(0, len(rules) - 1, 2):
            mode, condition = rules[i], rules[i + 1]
            if not mode & bits:
                continue
            if condition == FREE:
                return True
            password = self.passwords.get(condition)
            if password is not None and password.verified:
                return True
        return False

    @staticmethod
    def parse_creation_rules(data):
        if len(data) % 5:
            raise ApduError(SW_WRONG_LENGTH)
        return [(int.from_bytes(data[i:i + 2], "big"), int.from_bytes(data[i + 2:i + 4], "big"), data[i + 4])
                for i in range(0, len(data), 5)]

    def may_create(self, fid):
        # Entries of one range are alternatives: 0D01..0D80 is listed under
        # the SO PIN and again under the user PIN, for either of them.
        ranges = [condition for first, last, condition in self.creation_rules if first <= fid <= last]
        return not ranges or any(self.granted(bytes([0x01, c]), 0x01) for c in ranges)

    def password(self, reference):
        password = self.passwords.get(reference)
        if password is None:
            raise ApduError(SW_REFERENCE_NOT_FOUND)
        return password

    # Applet commands ------------------------------------------------------------
    def get_info(self, channel, cmd):
        if cmd.p1 == 0x0A:
            table = {0x02: VERSION, 0x03: bytes([self.state]), 0x06: INFO_DATA}
            if cmd.p2 not in table:
                return response(SW_INCORRECT_P1P2)
            return response(SW_OK, table[cmd.p2])
        if cmd.p1 == 0x0B:
            reference = cmd.p2 | 0x80
            password = self.password(reference)
            return response(SW_OK, bytes([reference, password.length_byte, password.tries, password.max_tries,
                                          0x01 if password.set else 0x00]))
        return response(SW_INCORRECT_P1P2)

    def create_password(self, channel, cmd):
        data = cmd.data
        if len(data) not in (3, 5) or (len(data) == 5 and data[3] != 0x01):
            raise ApduError(SW_WRONG_DATA)
        if data[0] in self.passwords:
            return response(SW_FILE_EXISTS)
        self.passwords[data[0]] = Password(data[1], data[2], unblocker=data[4] if len(data) == 5 else None)
        return response(SW_OK)

    def deauthenticate(self, channel, cmd):
        if cmd.data or cmd.ne is not None:
            raise ApduError(SW_WRONG_LENGTH)
        self.password(cmd.p2 | 0x80).verified = False
        return response(SW_OK)

    def set_application_rules(self, channel, cmd):
        self.application_rules = bytes(cmd.data)
        return response(SW_OK)

    def set_file_creation_rules(self, channel, cmd):
        self.creation_rules = self.parse_creation_rules(cmd.data)
        return response(SW_OK)

    def create_file(self, channel, cmd):
        if len(cmd.data) < 4 or len(cmd.data) % 2:
            raise ApduError(SW_WRONG_DATA)
        fid, size = int.from_bytes(cmd.data[:2], "big"), int.from_bytes(cmd.data[2:4], "big")
        if fid in self.files:
            return response(SW_FILE_EXISTS)
        if not self.may_create(fid):
            return response(SW_SECURITY_STATUS)
        self.files[fid] = AppletFile(size, cmd.data[4:])
        return response(SW_OK)

    def create_key_object(self, channel, cmd):
        if cmd.p2 not in (1, 2) or len(cmd.data) < 3 or len(cmd.data) % 2 == 0:
            raise ApduError(SW_WRONG_DATA)
        number = cmd.data[0]
        if (cmd.p2, number) in self.keys:
            return response(SW_FILE_EXISTS)
        self.keys[(cmd.p2, number)] = KeyObject(int.from_bytes(cmd.data[1:3], "big"), cmd.data[3:])
        return response(SW_OK)

    def key_object(self, kind, number):
        obj = self.keys.get((kind, number))
        if obj is None:
            raise ApduError(SW_REFERENCE_NOT_FOUND)
        return obj

    def delete_key_object(self, channel, cmd):
        if len(cmd.data) != 1:
            raise ApduError(SW_WRONG_DATA)
        obj = self.key_object(cmd.p2, cmd.data[0])
        if not self.granted(obj.rules, KEY_DELETE if cmd.p2 == 1 else DELETE):
            return response(SW_SECURITY_STATUS)
        del self.keys[(cmd.p2, cmd.data[0])]
        return response(SW_OK)

    def import_private_key(self, channel, cmd):
        if cmd.p2 not in (0x92, 0x93, 0x94, 0x95, 0x96) or not cmd.data:
            return response(SW_INCORRECT_P1P2)
        obj = self.key_object(1, cmd.p1)
        if not self.granted(obj.rules, KEY_UPDATE):
            return response(SW_SECURITY_STATUS)
        obj.key.parts[cmd.p2] = bytes(cmd.data)
        return response(SW_OK)

    def transfer_file(self, data):
        if len(data) != 2:
            raise ApduError(SW_WRONG_DATA)
        applet_file = self.files.get(int.from_bytes(data, "big"))
        if applet_file is None:
            raise ApduError(SW_FILE_NOT_FOUND)
        return applet_file

    def import_public_key(self, channel, cmd):
        applet_file = self.transfer_file(cmd.data)
        obj = self.key_object(2, cmd.p1)
        if not self.granted(obj.rules, UPDATE):
            return response(SW_SECURITY_STATUS)
        parts, content, at = {}, bytes(applet_file.content), 0
        while at + 4 <= len(content) and content[at] in (0x81, 0x82) and content[at + 1] == 0x82:
            length = int.from_bytes(content[at + 2:at + 4], "big")
            parts[content[at]] = content[at + 4:at + 4 + length]
            at += 4 + length
        if 0x81 not in parts or 0x82 not in parts:
            return response(SW_WRONG_DATA)
        obj.key.parts.update(parts)
        return response(SW_OK)

    def public_numbers(self, number):
        for kind in (2, 1):
            obj = self.keys.get((kind, number))
            if obj is not None and obj.key.public_numbers() is not None:
                return obj.key.public_numbers()
        return None

    def export_public_key(self, channel, cmd):
        applet_file = self.transfer_file(cmd.data)
        numbers = self.public_numbers(cmd.p1)
        if numbers is None:
            return response(SW_REFERENCE_NOT_FOUND)
        modulus, exponent = unsigned(numbers.n), unsigned(numbers.e)
        content = (b"\x81\x82" + len(modulus).to_bytes(2, "big") + modulus +
                   b"\x82\x82" + len(exponent).to_bytes(2, "big") + exponent)
        if len(content) > applet_file.size:
            return response(SW_WRONG_LENGTH)
        applet_file.content[:] = bytes(applet_file.size)
        applet_file.content[:len(content)] = content
        return response(SW_OK)

    def set_state(self, channel, cmd):
        if cmd.data != b"\x01":
            return response(SW_WRONG_DATA)
        self.state = 0x01
        return response(SW_OK)

    # ISO commands ---------------------------------------------------------------
    def file_content(self, fid):
        applet_file = self.files.get(fid)
        return applet_file.content if applet_file else None

    def select_file(self, channel, cmd):
        if cmd.p1 != 0x02 or cmd.p2 not in (0x04, 0x0C) or len(cmd.data) != 2:
            return response(SW_INCORRECT_P1P2)
        fid = int.from_bytes(cmd.data, "big")
        if fid not in self.files:
            return response(SW_FILE_NOT_FOUND)
        self.current_file[channel] = fid
        if cmd.p2 == 0x0C:
            return response(SW_OK)
        return response(SW_OK, tlv(0x62, tlv(0x80, self.files[fid].size.to_bytes(2, "big")) + tlv(0x83, cmd.data)))

    def current(self, channel):
        fid = self.current_file.get(channel)
        if fid is None or fid not in self.files:
            raise ApduError(SW_CONDITIONS)
        return self.files[fid]

    def read_binary(self, channel, cmd):
        applet_file = self.current(channel)
        if not self.granted(applet_file.rules, READ):
            return response(SW_SECURITY_STATUS)
        offset = cmd.p1p2 & 0x7FFF
        if offset >= applet_file.size:
            return response(SW_INCORRECT_P1P2)
        return response(SW_OK, bytes(applet_file.content[offset:offset + (cmd.ne or 256)]))

    def update_binary(self, channel, cmd):
        applet_file = self.current(channel)
        if not self.granted(applet_file.rules, UPDATE):
            return response(SW_SECURITY_STATUS)
        offset = cmd.p1p2 & 0x7FFF
        if offset + len(cmd.data) > applet_file.size:
            return response(SW_INCORRECT_P1P2)
        applet_file.content[offset:offset + len(cmd.data)] = cmd.data
        return response(SW_OK)

    def delete_file(self, channel, cmd):
        if cmd.p1 != 0x02 or len(cmd.data) != 2:
            return response(SW_INCORRECT_P1P2)
        fid = int.from_bytes(cmd.data, "big")
        if fid not in self.files:
            return response(SW_FILE_NOT_FOUND)
        if not self.granted(self.files[fid].rules, DELETE):
            return response(SW_SECURITY_STATUS)
        del self.files[fid]
        for number in [n for n, f in self.current_file.items() if f == fid]:
            del self.current_file[number]
        return response(SW_OK)

    def verify(self, channel, cmd):
        password = self.password(cmd.p2)
        if cmd.p1 != 0x00:
            return response(SW_INCORRECT_P1P2)
        if not cmd.data:
            return response(password.status())
        if len(cmd.data) != PASSWORD_LENGTH:
            raise ApduError(SW_WRONG_LENGTH)
        return response(password.compare(cmd.data))

    def change_reference_data(self, channel, cmd):
        password = self.password(cmd.p2)
        if cmd.p1 == 0x00:
            if len(cmd.data) != 2 * PASSWORD_LENGTH:
                raise ApduError(SW_WRONG_LENGTH)
            sw = password.compare(cmd.data[:PASSWORD_LENGTH])
            if sw == SW_OK:
                password.value = bytes(cmd.data[PASSWORD_LENGTH:])
            return response(sw)
        if cmd.p1 != 0x01:
            return response(SW_INCORRECT_P1P2)
        if len(cmd.data) != PASSWORD_LENGTH:
            raise ApduError(SW_WRONG_LENGTH)
        if password.set:
            guard = self.passwords.get(password.unblocker) if password.unblocker is not None else password
            if guard is None or not guard.verified:
                return response(SW_SECURITY_STATUS)
        password.value, password.set = bytes(cmd.data), True
        password.tries, password.verified = password.max_tries, False
        return response(SW_OK)

    def manage_security_environment(self, channel, cmd):
        if cmd.p1 != 0x41 or cmd.p2 not in (0xA4, 0xB6, 0xB8):
            return response(SW_INCORRECT_P1P2)
        data, at, number = cmd.data, 0, None
        while at + 2 <= len(data):
            tag, length = data[at], data[at + 1]
            value = data[at + 2:at + 2 + length]
            if tag == 0x84 and len(value) == 3:
                number = value[0] | value[1]
            elif tag == 0x84 and len(value) == 1:
                number = value[0]
            at += 2 + length
        if number is None:
            return response(SW_WRONG_DATA)
        self.security_key[channel] = number
        return response(SW_OK)

    def get_challenge(self, channel, cmd):
        if cmd.p1 or cmd.p2 or cmd.ne is None:
            return response(SW_INCORRECT_P1P2)
        return response(SW_OK, os.urandom(cmd.ne))

    def private_key(self, channel):
        number = self.security_key.get(channel)
        obj = self.keys.get((1, number))
        if obj is None:
            raise ApduError(SW_CONDITIONS)
        if not self.granted(obj.rules, KEY_USE):
            raise ApduError(SW_SECURITY_STATUS)
        key = obj.key.private_key()
        if isinstance(key, int):
            raise ApduError(key)
        return key

    def internal_authenticate(self, channel, cmd):
        key = self.private_key(channel)
        numbers = key.private_numbers()
        k = (key.key_size + 7) // 8
        if len(cmd.data) > k - 11:
            return response(SW_WRONG_LENGTH)
        block = b"\x00\x01" + b"\xFF" * (k - 3 - len(cmd.data)) + b"\x00" + cmd.data
        signature = pow(int.from_bytes(block, "big"), numbers.d, numbers.public_numbers.n)
        return response(SW_OK, signature.to_bytes(k, "big"))

    def generate(self, channel, cmd):
        if cmd.p1 or cmd.p2:
            return response(SW_INCORRECT_P1P2)
        number = self.security_key.get(channel)
        private = self.keys.get((1, number))
        if private is None:
            return response(SW_CONDITIONS)
        key = rsa.generate_private_key(public_exponent=65537, key_size=private.size or 2048)
        numbers = key.private_numbers()
        private.key.parts = {0x92: unsigned(numbers.p), 0x93: unsigned(numbers.q),
                             0x82: unsigned(numbers.public_numbers.e)}
        public = self.keys.get((2, number))
        if public is not None:
            public.key.parts = {0x81: unsigned(numbers.public_numbers.n), 0x82: unsigned(numbers.public_numbers.e)}
        return response(SW_OK)

    def decipher(self, channel, cmd):
        if cmd.p1p2 != 0x8086:
            return response(SW_INCORRECT_P1P2)
        collected = self.chain.pop(channel, b"") + cmd.data
        if cmd.cla & 0x10:
            self.chain[channel] = collected
            return response(SW_OK)
        key = self.private_key(channel)
        # The padding-indicator byte: 81 as the plug-in's engine sends it,
        # or 00.
        if not collected or collected[0] not in (0x00, 0x81):
            return response(SW_WRONG_DATA)
        try:
            plain = key.decrypt(collected[1:], padding.PKCS1v15())
        except ValueError:
            return response(SW_WRONG_DATA)
        return response(SW_OK, plain)


register("qvapplet", QvAppletCard)
register("qvapplet-empty", lambda: QvAppletCard(initialised=False))
