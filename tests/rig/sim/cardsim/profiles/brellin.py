"""The maker's Java cards: GlobalPlatform card content management.

On top of the gp-scp profiles the card manager loads packages, installs
applets and deletes both, all only inside an authenticated secure channel
(6982 otherwise):

  INSTALL [for load]     (80 E6 02 00) package AID, security domain AID and
                         three empty fields; starts a load
  LOAD                   (80 E8 P1 P2) P2 must be the block number modulo
                         256 counted from 0, P1 00 for more blocks and 80 for
                         the last; a wrong block number or P1 is answered 6A86
                         and ends the load. The reassembled Load File Data
                         Block is kept for the control command "loaded".
  INSTALL [for install and make selectable] (80 E6 0C 00) package, class and
                         instance AIDs, privileges, parameters, token; 6A88
                         when the package is not loaded
  DELETE                 (80 E4 00 P2, data 4F len AID) an applet instance or
                         a package (with P2 80 also its applets); 6A88 for an
                         unknown AID
  GET DATA 00C6          C6 02 01 F4
  SELECT                 an installed applet instance is selectable by its
                         full AID, like the fixed applets

Profiles:
  brellin           gp-scp02 card manager
  brellin-scp03     gp-scp03 card manager
  brellin64k        gp-scp02, ATR historical bytes 8073002113574A544861314B00
  brellin-nocheck   gp-scp02, but every INSTALL and LOAD, wrapped or not, is
                    answered 9000 unchecked: the benchmark replays recorded
                    commands to it
  brellin-token-applet  gp-scp02, the token applet installed, PINs 81 and 82;
                    a plain SELECT ends the secure channel session
"""

from . import register
from ..apdu import response
from ..card import SW_OK, build_atr
from ..filesystem import tlv
from ..pin import PinStore
from .gp import SecureChannelCard

SW_SECURITY_NOT_SATISFIED = 0x6982
SW_WRONG_DATA = 0x6A80
SW_INCORRECT_P1P2 = 0x6A86
SW_REFERENCED_DATA_NOT_FOUND = 0x6A88
SW_CONDITIONS_NOT_SATISFIED = 0x6985
EXTRA_INFO = bytes.fromhex("C60201F4")


def fields(data, count):
    """count length-prefixed fields from data; None when they do not fit."""
    out, at = [], 0
    for _ in range(count):
        if at >= len(data):
            return None
        length = data[at]
        if at + 1 + length > len(data):
            return None
        out.append(data[at + 1:at + 1 + length])
        at += 1 + length
    return out if at == len(data) else None


class BrellinCard(SecureChannelCard):
    def __init__(self, scp, option, key_version, kdd, historical=b"QV-BRELLIN", check=True):
        super().__init__(scp, option, key_version, kdd)
        self.atr = build_atr(historical, (1,))
        self.check = check
        self.packages = {}
        self.applets = {}
        self.last_load = b""
        self.register(0xE6, self.install)
        self.register(0xE8, self.load)
        self.register(0xE4, self.delete)

    def reset_state(self):
        super().reset_state()
        self.loading = None

    def process(self, raw):
        if not self.check and len(raw) >= 4 and raw[1] in (0xE6, 0xE8):
            return response(SW_OK)
        return super().process(raw)

    def reset_state_keep_channels(self):
        super().reset_state_keep_channels()
        self.loading = None

    def answer(self, cmd, data=b"\x00"):
        return response(SW_OK, data if cmd.ne is not None else b"")

    def install(self, cmd):
        if not self.authenticated:
            return response(SW_SECURITY_NOT_SATISFIED)
        if cmd.p1 == 0x02:
            parts = fields(cmd.data, 5)
            if parts is None or not parts[0] or not parts[1]:
                return response(SW_WRONG_DATA)
            self.loading = {"aid": parts[0], "block": 0, "data": bytearray()}
            return self.answer(cmd)
        if cmd.p1 == 0x0C:
            parts = fields(cmd.data, 6)
            if parts is None or len(parts[3]) != 1:
                return response(SW_WRONG_DATA)
            package, klass, instance = parts[0], parts[1], parts[2]
            if package not in self.packages:
                return response(SW_REFERENCED_DATA_NOT_FOUND)
            self.applets[instance] = (package, klass, parts[3], parts[4])
            return self.answer(cmd)
        return response(SW_INCORRECT_P1P2)

    def load(self, cmd):
        if not self.authenticated:
            return response(SW_SECURITY_NOT_SATISFIED)
        if self.loading is None:
            return response(SW_CONDITIONS_NOT_SATISFIED)
        if cmd.p2 != self.loading["block"] % 256 or cmd.p1 not in (0x00, 0x80):
            self.loading = None
            return response(SW_INCORRECT_P1P2)
        self.loading["data"] += cmd.data
        self.loading["block"] += 1
        if cmd.p1 == 0x80:
            self.last_load = bytes(self.loading["data"])
            self.packages[self.loading["aid"]] = self.last_load
            self.loading = None
        return self.answer(cmd)

    def delete(self, cmd):
        if not self.authenticated:
            return response(SW_SECURITY_NOT_SATISFIED)
        data = cmd.data
        if len(data) < 2 or data[0] != 0x4F or data[1] != len(data) - 2 or cmd.p2 not in (0x00, 0x80):
            return response(SW_WRONG_DATA)
        aid = data[2:]
        if aid in self.applets:
            del self.applets[aid]
            return self.answer(cmd)
        if aid in self.packages:
            users = [i for i, a in self.applets.items() if a[0] == aid]
            if users and cmd.p2 != 0x80:
                return response(SW_CONDITIONS_NOT_SATISFIED)
            for instance in users:
                del self.applets[instance]
            del self.packages[aid]
            return self.answer(cmd)
        return response(SW_REFERENCED_DATA_NOT_FOUND)

    def select(self, cmd):
        if cmd.p1 == 0x04 and not cmd.p2 & 0x03 and cmd.data and cmd.data in self.applets:
            self.selected[cmd.cla & 0x03] = cmd.data
            return response(SW_OK, tlv(0x6F, tlv(0x84, cmd.data)) if cmd.ne is not None else b"")
        return super().select(cmd)

    def get_data(self, cmd):
        if cmd.cla & 0xFC == 0x80 and cmd.p1p2 == 0x00C6 and not cmd.data and cmd.ne is not None:
            return response(SW_OK, EXTRA_INFO)
        return super().get_data(cmd)

    def session_keys(self):
        """The current session's keys as hex, for the tests that look for them in traces."""
        if self.session is None:
            return []
        keys = [getattr(self.session, k, None) for k in ("s_enc", "s_mac", "s_rmac", "s_dek")]
        return [k.hex().upper() for k in keys if k]


SCP02 = (2, 0x15, 0x22, bytes.fromhex("0000A1B2C3D4E5F60718"))
SCP03 = (3, 0x70, 0x23, bytes.fromhex("00002233445566778899"))

register("brellin", lambda: BrellinCard(*SCP02))
register("brellin-scp03", lambda: BrellinCard(*SCP03))
register("brellin64k", lambda: BrellinCard(*SCP02, historical=bytes.fromhex("8073002113574A544861314B00")))
register("brellin-nocheck", lambda: BrellinCard(*SCP02, check=False))


class TokenAppletCard(BrellinCard):
    """brellin with the token applet already installed (package
    F2D8470019AA0403040103, class F2D8470019AB040304010301, instance
    A000000063504B43532D3135) and the PINs of the iso7816 profile: 81 user
    PIN "1234", 82 security officer's PIN "87654321"."""

    PACKAGE = bytes.fromhex("F2D8470019AA0403040103")
    CLASS = bytes.fromhex("F2D8470019AB040304010301")
    INSTANCE = bytes.fromhex("A000000063504B43532D3135")

    def __init__(self):
        super().__init__(*SCP02)
        self.packages[self.PACKAGE] = b""
        self.applets[self.INSTANCE] = (self.PACKAGE, self.CLASS, b"\x00", b"")
        self.pins = PinStore()
        self.pins.add(0x81, b"1234")
        self.pins.add(0x82, b"87654321", officer=True)
        self.pins.install(self)

    def reset_state(self):
        super().reset_state()
        if hasattr(self, "pins"):
            self.pins.clear_status()

    def process(self, raw):
        # As on GlobalPlatform cards, a SELECT outside the secure channel
        # ends the session and is answered, so the applets loaded in it can
        # be found afterwards.
        if self.authenticated and len(raw) >= 4 and not raw[0] & 0x04 and raw[1] == 0xA4:
            self.reset_state_keep_channels()
        return super().process(raw)


register("brellin-token-applet", TokenAppletCard)
