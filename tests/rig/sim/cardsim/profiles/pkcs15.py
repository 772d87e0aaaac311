"""The iso7816 card with the PKCS#15 application: profile "pkcs15".

Under the MF, beside the iso7816 files, the DF 4000 named by the PKCS#15
application identifier A0 00 00 00 63 50 4B 43 53 2D 31 35 holds what the
maker's card initialisation leaves:
  9999 EF.CardStatus, 255 bytes, empty (the file whose presence marks the
       application)
  5031 EF.ODF, 100 bytes: the PrKDF, PuKDF, CDF, DODF and AODF entries
  5032 EF.TokenInfo, 400 bytes
  4001 PrKDF (2000 bytes), 4002 PuKDF (2000), 4004 CDF (4000), 4005 DODF
       (1000): empty, 00 00
  4003 AODF, 255 bytes: the security officer's PIN (reference 84) and the
       user PIN (reference 85)
  DF02 the data-object DF, named F2 D8 47 00 31 DF 02
The PINs 84 ("87654321", officer) and 85 ("1234") stand beside the iso7816
card's 81 and 82, stored as the AODF gives them: 8 bytes, padded with 00,
3 tries. Key objects (the KeyStore of rsakeys.py) need PIN 85 here.

Options, "pkcs15:<file>", one per line ("#" starts a comment):
  no-cardstatus        the DF holds no EF.CardStatus
  cardstatus-sw <hex>  SELECT of EF.CardStatus answers this status word
  refuse-aid           SELECT by the application identifier answers 6A 82
  refuse-update <n> <hex>
                       the n-th UPDATE BINARY since insertion (counting
                       from 1) answers this status word and writes nothing
  memory <bytes>       created files may take this many bytes together
                       (the iso7816 card's 32 KiB by default): CREATE FILE
                       beyond it answers 6A 84, a full card
  efdir-entry          EF.DIR (2F00) lists the PKCS#15 application after
                       the iso7816 card's own, with its path 3F00 4000
                       (the maker's card lists none; other PKCS#15
                       readers look there)
  file <path> <fixture> [<size>]
                       the EF at path (4 hex digits under the PKCS#15 DF,
                       DF02 and 4 more under its child DF) holds the
                       fixture's bytes (a file named relative to the
                       settings file: directory entries made with pyasn1,
                       certificates by openssl) followed by zeros up to the
                       EF's size; an EF not there yet is made, free and
                       active, of the given size or the fixture's; it is
                       not counted as created
READ and UPDATE BINARY at offsets are the iso7816 card's: 6B 00 for an
offset beyond the end, 67 00 for an update past it, 62 82 with the bytes
there are for a read past it, 90 00 with those bytes when Le is 00.
"""

import os

from . import register
from ..apdu import response
from ..card import build_atr
from ..filesystem import DF, EF, tlv
from ..settings import setting_lines
from .iso7816 import SERIAL, SW_FILE_NOT_FOUND, IsoCard

P15_AID = bytes.fromhex("A000000063504B43532D3135")
DF02_NAME = bytes.fromhex("F2D8470031DF02")
CARD_STATUS = 0x9999
SO_PIN_REF = 0x84
USER_PIN_REF = 0x85
SO_PIN = b"87654321"
USER_PIN = b"1234"
LABEL = b"QV PKCS15"
# The AODF's storedLength and padChar.
PIN_STORED_LENGTH = 8
PIN_PAD = 0x00

ODF = bytes.fromhex("A006300404024001" "A106300404024002" "A406300404024004" "A706300404024005"
                    "A806300404024003")


def token_info():
    return tlv(0x30, bytes.fromhex("020102") + tlv(0x04, SERIAL.hex().upper().encode("ascii")) +
               tlv(0x0C, b"Tarvo") + tlv(0x80, LABEL) + bytes.fromhex("03020560"))


def _pin_object(label, flags, auth_id, reference, parent=b""):
    common = tlv(0x80, label) + bytes.fromhex("030206C0") + (tlv(0x04, parent) if parent else b"")
    attributes = (tlv(0x03, b"\x04" + flags) + bytes.fromhex("0A0101" "020104" "020108" "020108") +
                  tlv(0x80, bytes([0x00, reference])) + bytes.fromhex("040100"))
    return tlv(0x30, tlv(0x30, common) + tlv(0x30, tlv(0x04, auth_id)) + tlv(0xA1, tlv(0x30, attributes)))


def aodf():
    return (_pin_object(b"SO PIN (PUK)", b"\xCD\x10", b"\x04", SO_PIN_REF) +
            _pin_object(b"User PIN", b"\xC4\x10", b"\x05", USER_PIN_REF, parent=b"\x04"))


def _padded(content, size):
    return bytes(content) + bytes(size - len(content))


class Pkcs15Card(IsoCard):
    name = "pkcs15"

    def __init__(self, settings=None):
        self.no_card_status = False
        self.card_status_sw = None
        self.refuse_aid = False
        self.refused_update = None
        self.updates = 0
        self.memory_limit = None
        self.fixtures = []
        self.efdir_entry = False
        if settings:
            self._read(settings)
        super().__init__()
        self.atr = build_atr(b"QV-PKCS15")
        app = self.mf.add(DF(0x4000, P15_AID))
        if not self.no_card_status:
            app.add(EF(CARD_STATUS, bytes(255)))
        app.add(EF(0x5031, _padded(ODF, 100)))
        app.add(EF(0x5032, _padded(token_info() + b"\x00\x00", 400)))
        app.add(EF(0x4001, bytes(2000)))
        app.add(EF(0x4002, bytes(2000)))
        app.add(EF(0x4003, _padded(aodf(), 255)))
        app.add(EF(0x4004, bytes(4000)))
        app.add(EF(0x4005, bytes(1000)))
        app.add(DF(0xDF02, DF02_NAME))
        self.pins.add(SO_PIN_REF, SO_PIN, officer=True, length=PIN_STORED_LENGTH, pad=PIN_PAD)
        self.pins.add(USER_PIN_REF, USER_PIN, length=PIN_STORED_LENGTH, pad=PIN_PAD)
        self.keys.pin = USER_PIN_REF
        if self.efdir_entry:
            ef_dir = self.mf.child(0x2F00, EF)
            ef_dir.content[:] = bytes(ef_dir.content) + tlv(0x61, tlv(0x4F, P15_AID) + tlv(0x50, LABEL) +
                                                            tlv(0x51, bytes.fromhex("3F004000")))
        if self.memory_limit is not None:
            self.memory = self.memory_limit
        for fixture in self.fixtures:
            self._load(app, *fixture)

    @staticmethod
    def _load(app, path, content, size):
        parent = app
        if len(path) == 4:
            parent = app.child(int.from_bytes(path[:2], "big"), DF)
            if parent is None:
                raise ValueError("no DF %s" % path[:2].hex().upper())
        fid = int.from_bytes(path[-2:], "big")
        ef = parent.child(fid, EF)
        if ef is None:
            ef = parent.add(EF(fid, bytes(size if size is not None else len(content))))
        elif size is not None and size != len(ef.content):
            raise ValueError("EF %s holds %d bytes" % (path.hex().upper(), len(ef.content)))
        if len(content) > len(ef.content):
            raise ValueError("fixture longer than EF %s" % path.hex().upper())
        ef.content[:] = bytes(content) + bytes(len(ef.content) - len(content))

    def _read(self, path):
        for words in setting_lines(path):
            key = words[0].lower()
            if key == "no-cardstatus":
                self.no_card_status = True
            elif key == "cardstatus-sw":
                self.card_status_sw = int(words[1], 16)
            elif key == "refuse-aid":
                self.refuse_aid = True
            elif key == "refuse-update":
                n, sw = int(words[1]), int(words[2], 16)
                if n < 1 or not 0 <= sw <= 0xFFFF:
                    raise ValueError("bad refuse-update %r" % " ".join(words))
                self.refused_update = (n, sw)
            elif key == "efdir-entry":
                self.efdir_entry = True
            elif key == "memory":
                self.memory_limit = int(words[1])
                if self.memory_limit < 0:
                    raise ValueError("bad memory %r" % words[1])
            elif key == "file":
                if len(words) not in (3, 4):
                    raise ValueError("bad file %r" % " ".join(words))
                where = bytes.fromhex(words[1])
                if len(where) not in (2, 4) or (len(where) == 4 and where[:2] != b"\xDF\x02"):
                    raise ValueError("bad file path %r" % words[1])
                with open(os.path.join(os.path.dirname(os.path.abspath(path)), words[2]), "rb") as fixture:
                    content = fixture.read()
                size = int(words[3]) if len(words) == 4 else None
                if size is not None and not 0 <= size <= 0xFFFF:
                    raise ValueError("bad file size %r" % words[3])
                self.fixtures.append((where, content, size))
            else:
                raise ValueError("unknown setting %r" % words[0])

    def select(self, cmd):
        data = bytes(cmd.data or b"")
        if self.refuse_aid and cmd.p1 == 0x04 and data and P15_AID.startswith(data):
            return response(SW_FILE_NOT_FOUND)
        if (self.card_status_sw is not None and cmd.p1 in (0x00, 0x02) and data == CARD_STATUS.to_bytes(2, "big")
                and self.current_df.fid == 0x4000):
            return response(self.card_status_sw)
        return super().select(cmd)

    def update_binary(self, cmd):
        self.updates += 1
        if self.refused_update is not None and self.updates == self.refused_update[0]:
            return response(self.refused_update[1])
        return super().update_binary(cmd)


def _create(argument=None):
    try:
        return Pkcs15Card(argument)
    except (OSError, ValueError, IndexError) as err:
        raise ValueError("pkcs15 card file %r: %s" % (argument, err))


register("pkcs15", _create)
