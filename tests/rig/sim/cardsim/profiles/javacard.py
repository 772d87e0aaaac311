"""GlobalPlatform Java cards without secure channel.

The card manager (AID A0 00 00 00 03 00 00 00, selectable by a leading part
of its AID or by the SELECT by name without data) answers GET DATA 9F7F
with a CPLC; the basic channel and up to three logical channels are opened
and closed with MANAGE CHANNEL, and each selects on its own. Applet AIDs in
APPLET_AIDS are selectable.

Profiles:
  javacard             as above, T=1
  javacard-nocplc      GET DATA 9F7F refused (6A88)
  javacard-cm-empty    the card manager refuses its AID but answers the
                       SELECT by name without data
  javacard-t0          T=0 transport rules: a case 2 command with the wrong
                       Le gets 6Cxx, a case 4 answer waits behind 61xx, and
                       answers are handed out 16 bytes at a time, the first
                       continuation announced with 9Fxx, the later ones 61xx
  javacard-t0-endless  T=0, but every answer with data announces one more
                       byte (61 01) for ever
"""

from . import register
from ..apdu import ApduError, response
from ..card import SW_OK, Card, build_atr
from ..filesystem import tlv

CM_AID = bytes.fromhex("A000000003000000")
APPLET_AIDS = (bytes.fromhex("A0000000015156504B49"), bytes.fromhex("A00000000151564A4301"))
# CPLC fields in order: IC fabricator 4790, IC type 5167, OS id 4791, OS
# release date and level, IC fabrication date, IC serial number 00001234,
# IC batch 0042, then module, embedding, prepersonalisation and
# personalisation data.
CPLC = bytes.fromhex(
    "4790" "5167" "4791" "1234" "5678" "1111" "00001234" "0042"
    "0000" "0000" "0000" "0000" "0000" "0000" "00000000" "0000" "0000" "00000000")
assert len(CPLC) == 42

SW_WRONG_LENGTH = 0x6700
SW_CHANNEL_NOT_SUPPORTED = 0x6881
SW_FUNC_NOT_SUPPORTED = 0x6A81
SW_FILE_NOT_FOUND = 0x6A82
SW_INCORRECT_P1P2 = 0x6A86
SW_REFERENCED_DATA_NOT_FOUND = 0x6A88
SW_CONDITIONS_NOT_SATISFIED = 0x6985

CHUNK = 16


class JavaCard(Card):
    name = "javacard"

    def __init__(self, cplc=True, cm_by_aid=True, t0=False, endless=False):
        super().__init__()
        self.cplc = cplc
        self.cm_by_aid = cm_by_aid
        self.t0 = t0
        self.endless = endless
        self.atr = build_atr(b"QV-JAVACARD", (0,) if t0 else (1,))
        self.register(0xA4, self.select)
        self.register(0x70, self.manage_channel)
        self.register(0xCA, self.get_data)
        self.reset_state()

    def reset_state(self):
        self.open_channels = {0}
        self.selected = {0: None}
        self.pending = b""

    def check_class(self, cmd):
        # GlobalPlatform commands use the proprietary classes 80 to 87.
        return super().check_class(cmd) or (cmd.cla & 0xF8) == 0x80

    def process(self, raw):
        if len(raw) >= 4 and raw[1] == 0xC0 and self.t0:
            return self.get_response(raw)
        if len(raw) >= 4 and (raw[0] & 0x40) == 0 and raw[0] != 0xFF and (raw[0] & 0x03) not in self.open_channels:
            self.pending = b""
            return response(SW_CHANNEL_NOT_SUPPORTED)
        answer = super().process(raw)
        self.pending = b""
        if not self.t0:
            return answer
        return self.t0_rules(raw, answer)

    # T=0 ---------------------------------------------------------------------
    def t0_rules(self, raw, answer):
        data, sw = answer[:-2], answer[-2:]
        if not data:
            return answer
        if self.endless:
            self.pending = None
            return response(0x6101)
        body = raw[4:]
        case2 = len(body) == 1
        if case2:
            wanted = body[0] or 256
            if wanted != len(data):
                return response(0x6C00 | len(data))
            if len(data) <= CHUNK:
                return answer
            self.pending, self.final = data[CHUNK:], sw
            return data[:CHUNK] + bytes([0x9F, len(self.pending)])
        # Case 4: the answer waits for GET RESPONSE.
        self.pending, self.final = data, sw
        return response(0x6100 | (len(data) & 0xFF))

    def get_response(self, raw):
        if self.endless and self.pending is None:
            return b"\x00" + response(0x6101)
        if not self.pending:
            return response(SW_CONDITIONS_NOT_SATISFIED)
        wanted = (raw[4] or 256) if len(raw) == 5 else None
        if wanted is None:
            return response(SW_WRONG_LENGTH)
        if wanted > len(self.pending):
            return response(0x6C00 | len(self.pending))
        piece = self.pending[:min(wanted, CHUNK)]
        self.pending = self.pending[len(piece):]
        if self.pending:
            return piece + bytes([0x61, len(self.pending)])
        return piece + self.final

    # SELECT ----------------------------------------------------------------
    def select(self, cmd):
        if cmd.p1 != 0x04:
            return response(SW_INCORRECT_P1P2)
        if cmd.p2 & 0x03:
            return response(SW_FUNC_NOT_SUPPORTED)
        channel = cmd.cla & 0x03
        if not cmd.data:
            aid = CM_AID
        elif self.cm_by_aid and CM_AID.startswith(cmd.data):
            aid = CM_AID
        else:
            aid = next((a for a in APPLET_AIDS if a.startswith(cmd.data)), None)
        if aid is None:
            return response(SW_FILE_NOT_FOUND)
        self.selected[channel] = aid
        if cmd.ne is None:
            return response(SW_OK)
        if aid == CM_AID:
            fci = tlv(0x6F, tlv(0x84, CM_AID) + tlv(0xA5, bytes.fromhex("9F6501FF")))
        else:
            fci = tlv(0x6F, tlv(0x84, aid))
        return response(SW_OK, fci)

    # MANAGE CHANNEL ------------------------------------------------------------
    def manage_channel(self, cmd):
        if cmd.p1 == 0x00:
            if cmd.p2 != 0 or cmd.data:
                return response(SW_INCORRECT_P1P2)
            free = next((n for n in (1, 2, 3) if n not in self.open_channels), None)
            if free is None:
                return response(SW_FUNC_NOT_SUPPORTED)
            self.open_channels.add(free)
            self.selected[free] = None
            return response(SW_OK, bytes([free]))
        if cmd.p1 == 0x80:
            if cmd.p2 == 0 or cmd.p2 not in self.open_channels:
                return response(SW_INCORRECT_P1P2)
            self.open_channels.discard(cmd.p2)
            self.selected.pop(cmd.p2, None)
            return response(SW_OK)
        return response(SW_INCORRECT_P1P2)

    # GET DATA --------------------------------------------------------------------
    def get_data(self, cmd):
        if cmd.cla & 0xFC != 0x80:
            return response(0x6E00)
        if cmd.data or cmd.ne is None:
            raise ApduError(SW_WRONG_LENGTH)
        if cmd.p1p2 != 0x9F7F or not self.cplc:
            return response(SW_REFERENCED_DATA_NOT_FOUND)
        if self.selected.get(cmd.cla & 0x03) != CM_AID:
            return response(SW_CONDITIONS_NOT_SATISFIED)
        return response(SW_OK, bytes([0x9F, 0x7F, len(CPLC)]) + CPLC)


register("javacard", JavaCard)
register("javacard-nocplc", lambda: JavaCard(cplc=False))
register("javacard-cm-empty", lambda: JavaCard(cm_by_aid=False))
register("javacard-t0", lambda: JavaCard(t0=True))
register("javacard-t0-endless", lambda: JavaCard(t0=True, endless=True))
