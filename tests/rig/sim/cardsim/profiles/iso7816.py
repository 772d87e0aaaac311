"""Plain ISO/IEC 7816-4 card: SELECT, READ BINARY, GET CHALLENGE.

File tree:
  3F00 MF
    2F00 EF.DIR (SFI 30), one application template naming the DF below
    2F02 serial number, 8 bytes
    5000 DF, name A0 00 00 00 01 51 56 49 53 4F
      5001 EF (SFI 1), 300 bytes 00 01 02 ... (wrapping at FF)
      5002 EF, empty
      5003 EF (SFI 3), 16 bytes, READ BINARY and UPDATE BINARY only with
           the user PIN verified

PINs (cardsim.pin, stored padded with FF to 8 bytes, 3 tries each):
  81 user PIN "1234"
  82 security officer's PIN "87654321" (RESET RETRY COUNTER of 81)

RSA key objects (cardsim.rsakeys): none at first; generation and import
make them at any reference, signing and deciphering need the user PIN.

Transparent EFs come and go in the current DF:
  CREATE FILE (E0) P1P2 0000, data 62 { 80 size (2 bytes), 82 01, 83 file
    identifier, optionally 86 <PIN reference> }: an EF of that size filled
    with zeros, in its creation state (free to read and write) until
    ACTIVATE FILE (44) P1P2 0000 with the identifier (or none: the current
    EF); from then on its PIN guards READ BINARY, UPDATE BINARY and
    DELETE FILE (E4) P1P2 0000 with the identifier (or none: the current
    EF). 6A89 for an identifier the DF already holds, 6A84 when the card's
    space for created files (MEMORY bytes) would be exceeded.
"""

import os

from . import register
from ..apdu import ApduError, response
from ..card import SW_OK, Card, build_atr
from ..filesystem import DF, EF, tlv
from ..pin import PinStore
from ..rsakeys import KeyStore

APP_AID = bytes.fromhex("A000000001515649534F")
SERIAL = bytes.fromhex("5156000000000001")
EF_5001 = bytes(i & 0xFF for i in range(300))
EF_5003 = bytes.fromhex("5345435245542D444154412D30303031")
USER_PIN_REF = 0x81
SO_PIN_REF = 0x82
USER_PIN = b"1234"
SO_PIN = b"87654321"

SW_END_OF_FILE = 0x6282
SW_WRONG_LENGTH = 0x6700
SW_NOT_TRANSPARENT = 0x6981
SW_SECURITY_STATUS = 0x6982
SW_NO_CURRENT_EF = 0x6986
SW_FUNC_NOT_SUPPORTED = 0x6A81
SW_FILE_NOT_FOUND = 0x6A82
SW_INCORRECT_P1P2 = 0x6A86
SW_WRONG_OFFSET = 0x6B00
SW_WRONG_DATA = 0x6A80
SW_NO_SPACE = 0x6A84
SW_FILE_EXISTS = 0x6A89

# Bytes that created files may take together.
MEMORY = 32 * 1024


class IsoCard(Card):
    name = "iso7816"

    def __init__(self, protocols=(1,)):
        super().__init__()
        self.atr = build_atr(b"QV-ISO7816", protocols)
        self.mf = DF(0x3F00)
        self.mf.add(EF(0x2F00, tlv(0x61, tlv(0x4F, APP_AID) + tlv(0x50, b"QV ISO")), sfi=30))
        self.mf.add(EF(0x2F02, SERIAL))
        app = self.mf.add(DF(0x5000, APP_AID))
        app.add(EF(0x5001, EF_5001, sfi=1))
        app.add(EF(0x5002))
        app.add(EF(0x5003, EF_5003, sfi=3, pin=USER_PIN_REF))
        self.pins = PinStore()
        self.pins.add(USER_PIN_REF, USER_PIN)
        self.pins.add(SO_PIN_REF, SO_PIN, officer=True)
        self.pins.install(self)
        self.keys = KeyStore(self.pins.may_access, pin=USER_PIN_REF)
        self.keys.install(self)
        self.register(0xA4, self.select)
        self.register(0xB0, self.read_binary)
        self.register(0xD6, self.update_binary)
        self.register(0x84, self.get_challenge)
        self.register(0xE0, self.create_file)
        self.register(0xE4, self.delete_file)
        self.register(0x44, self.activate_file)
        self.created = {}
        # Bytes that created files may take together; a profile may lower it.
        self.memory = MEMORY
        self.reset_state()

    def reset_state(self):
        self.current_df = self.mf
        self.current_ef = None
        self.pins.clear_status()
        self.keys.clear()

    def power_off(self):
        super().power_off()
        self.pins.clear_status()
        self.keys.clear()

    # SELECT ---------------------------------------------------------------
    def select(self, cmd):
        if cmd.p2 & 0xF0:
            return response(SW_INCORRECT_P1P2)
        if cmd.p2 & 0x03:
            # Only the first occurrence is supported, not the next or last.
            return response(SW_FUNC_NOT_SUPPORTED)
        target = self.find(cmd.p1, cmd.data)
        if target is None:
            return response(SW_FILE_NOT_FOUND)
        if isinstance(target, DF):
            self.current_df, self.current_ef = target, None
        else:
            self.current_df, self.current_ef = target.parent, target
        answer = cmd.p2 & 0x0C
        if answer == 0x0C or cmd.ne is None:
            return response(SW_OK)
        if answer not in (0x00, 0x04):
            return response(SW_INCORRECT_P1P2)
        return response(SW_OK, target.fcp())

    def find(self, p1, data):
        if p1 == 0x00:
            if not data or data == b"\x3F\x00":
                return self.mf
            if len(data) != 2:
                raise ApduError(SW_WRONG_LENGTH)
            fid = int.from_bytes(data, "big")
            # Children of the current DF, then the DF itself and its parent.
            found = self.current_df.child(fid)
            if found is None and self.current_df.fid == fid:
                found = self.current_df
            if found is None and self.current_df.parent is not None and self.current_df.parent.fid == fid:
                found = self.current_df.parent
            return found
        if p1 == 0x01:
            if len(data) != 2:
                raise ApduError(SW_WRONG_LENGTH)
            return self.current_df.child(int.from_bytes(data, "big"), DF)
        if p1 == 0x02:
            if len(data) != 2:
                raise ApduError(SW_WRONG_LENGTH)
            return self.current_df.child(int.from_bytes(data, "big"), EF)
        if p1 == 0x03:
            if data:
                raise ApduError(SW_WRONG_LENGTH)
            return self.current_df.parent or self.current_df
        if p1 == 0x04:
            if not 1 <= len(data) <= 16:
                raise ApduError(SW_WRONG_LENGTH)
            for f in self.mf.walk():
                if isinstance(f, DF) and f.name and f.name.startswith(data):
                    return f
            return None
        if p1 in (0x08, 0x09):
            if not data or len(data) % 2:
                raise ApduError(SW_WRONG_LENGTH)
            node = self.mf if p1 == 0x08 else self.current_df
            for i in range(0, len(data), 2):
                fid = int.from_bytes(data[i:i + 2], "big")
                if not isinstance(node, DF):
                    return None
                node = node.child(fid)
                if node is None:
                    return None
            return node
        raise ApduError(SW_INCORRECT_P1P2)

    # READ BINARY and UPDATE BINARY ------------------------------------------
    def binary_target(self, cmd):
        """The EF and offset of a READ or UPDATE BINARY, or a status word."""
        if cmd.p1 & 0x80:
            if cmd.p1 & 0x60:
                return None, SW_INCORRECT_P1P2
            ef = self.current_df.by_sfi(cmd.p1 & 0x1F)
            if ef is None:
                return None, SW_FILE_NOT_FOUND
            self.current_ef = ef
            offset = cmd.p2
        else:
            if self.current_ef is None:
                return None, SW_NO_CURRENT_EF
            ef = self.current_ef
            offset = cmd.p1p2
        if not isinstance(ef, EF):
            return None, SW_NOT_TRANSPARENT
        if not self.pins.may_access(ef.guard()):
            return None, SW_SECURITY_STATUS
        return (ef, offset), SW_OK

    def read_binary(self, cmd):
        if cmd.data:
            raise ApduError(SW_WRONG_LENGTH)
        target, sw = self.binary_target(cmd)
        if target is None:
            return response(sw)
        ef, offset = target
        if cmd.ne is None:
            raise ApduError(SW_WRONG_LENGTH)
        if offset > len(ef.content):
            return response(SW_WRONG_OFFSET)
        chunk = bytes(ef.content[offset:offset + cmd.ne])
        if len(chunk) < cmd.ne and cmd.ne not in (256, 65536):
            return response(SW_END_OF_FILE, chunk)
        return response(SW_OK, chunk)

    def update_binary(self, cmd):
        if not cmd.data or cmd.ne is not None:
            raise ApduError(SW_WRONG_LENGTH)
        target, sw = self.binary_target(cmd)
        if target is None:
            return response(sw)
        ef, offset = target
        if offset > len(ef.content):
            return response(SW_WRONG_OFFSET)
        if offset + len(cmd.data) > len(ef.content):
            raise ApduError(SW_WRONG_LENGTH)
        ef.content[offset:offset + len(cmd.data)] = cmd.data
        return response(SW_OK)

    # CREATE FILE, DELETE FILE, ACTIVATE FILE --------------------------------
    def create_file(self, cmd):
        if cmd.p1p2 != 0:
            return response(SW_INCORRECT_P1P2)
        fields = parse_fcp(cmd.data)
        if fields is None or 0x80 not in fields or len(fields.get(0x83, b"")) != 2 or len(fields[0x80]) != 2:
            return response(SW_WRONG_DATA)
        if fields.get(0x82, b"\x01") != b"\x01" or len(fields.get(0x86, b"\x00")) != 1:
            return response(SW_WRONG_DATA)
        fid = int.from_bytes(fields[0x83], "big")
        if fid in (0x3F00, 0xFFFF) or self.current_df.child(fid) is not None or self.current_df.fid == fid:
            return response(SW_FILE_EXISTS)
        size = int.from_bytes(fields[0x80], "big")
        if sum(len(ef.content) for ef in self.created.values()) + size > self.memory:
            return response(SW_NO_SPACE)
        pin = fields[0x86][0] if 0x86 in fields else None
        ef = self.current_df.add(EF(fid, bytes(size), pin=pin, active=False))
        self.created[id(ef)] = ef
        self.current_ef = ef
        return response(SW_OK)

    def _named_ef(self, cmd):
        if cmd.p1p2 != 0:
            raise ApduError(SW_INCORRECT_P1P2)
        if not cmd.data:
            if self.current_ef is None:
                raise ApduError(SW_NO_CURRENT_EF)
            return self.current_ef
        if len(cmd.data) != 2:
            raise ApduError(SW_WRONG_LENGTH)
        ef = self.current_df.child(int.from_bytes(cmd.data, "big"), EF)
        if ef is None:
            raise ApduError(SW_FILE_NOT_FOUND)
        return ef

    def delete_file(self, cmd):
        ef = self._named_ef(cmd)
        if not self.pins.may_access(ef.guard()):
            return response(SW_SECURITY_STATUS)
        ef.parent.remove(ef)
        self.created.pop(id(ef), None)
        if self.current_ef is ef:
            self.current_ef = None
        return response(SW_OK)

    def activate_file(self, cmd):
        self._named_ef(cmd).active = True
        return response(SW_OK)

    # GET CHALLENGE ----------------------------------------------------------
    def get_challenge(self, cmd):
        if cmd.p1p2 != 0:
            return response(SW_INCORRECT_P1P2)
        if cmd.data or cmd.ne is None:
            raise ApduError(SW_WRONG_LENGTH)
        # As many bytes as asked: 256 for Le 00 of a short command.
        return response(SW_OK, os.urandom(cmd.ne))


def parse_fcp(data):
    """The fields of an FCP template 62 by tag, or None when malformed."""
    data = bytes(data)
    if len(data) < 2 or data[0] != 0x62 or data[1] != len(data) - 2:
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


register("iso7816", IsoCard)
register("iso7816-t0", lambda: IsoCard(protocols=(0,)))

# A second application DF, 5100 under the MF, named SD_AID: the card's
# security-domain application, which takes the secure-messaging keys.
SD_AID = bytes.fromhex("A000000001515653444D")


class SecurityDomainCard(IsoCard):
    def __init__(self):
        super().__init__()
        self.mf.add(DF(0x5100, SD_AID))


register("iso7816-sd", SecurityDomainCard)
