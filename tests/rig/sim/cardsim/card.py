"""Card base class: power state and an instruction dispatch table.

A profile derives from Card, sets its ATR and registers one handler per
instruction byte; later profiles add their own handlers or replace the
dispatch altogether (secure channel, proprietary class bytes).
"""

from .apdu import ApduError, Command, response

SW_OK = 0x9000
SW_WRONG_LENGTH = 0x6700
SW_INS_NOT_SUPPORTED = 0x6D00
SW_CLA_NOT_SUPPORTED = 0x6E00
SW_UNKNOWN = 0x6F00
SW_SECURITY_STATUS = 0x6982
SW_BLOCKED = 0x6983
SW_CONDITIONS = 0x6985
SW_WRONG_DATA = 0x6A80
SW_FILE_NOT_FOUND = 0x6A82
SW_INCORRECT_P1P2 = 0x6A86
SW_REFERENCE_NOT_FOUND = 0x6A88
SW_FILE_EXISTS = 0x6A89


def build_atr(historical, protocols=(1,)):
    """ATR announcing the given protocols and historical bytes.

    Only protocol indications are encoded (no TA/TB/TC), so pcscd keeps its
    default parameters. A check byte follows whenever T=1 is announced.
    """
    historical = bytes(historical)
    if len(historical) > 15:
        raise ValueError("at most 15 historical bytes")
    protocols = list(protocols)
    if protocols == [0]:
        return bytes([0x3B, len(historical)]) + historical
    tds = []
    for i, proto in enumerate(protocols):
        more = 0x80 if i + 1 < len(protocols) else 0
        tds.append(more | proto)
    body = bytes([0x80 | len(historical)]) + bytes(tds) + historical
    tck = 0
    for b in body:
        tck ^= b
    return bytes([0x3B]) + body + bytes([tck])


class Card:
    """A card that answers every command with 6D00 until a profile says more."""

    name = "base"
    atr = build_atr(b"QV")

    def __init__(self):
        self.handlers = {}
        self.powered = False

    def register(self, ins, handler):
        self.handlers[ins] = handler

    def file_content(self, fid):
        """The content (a bytearray) of the transparent file fid, past every
        access rule, for the control socket; None when the card has none."""
        return None

    # Power events from the reader.
    def power_on(self):
        self.powered = True
        self.reset_state()

    def power_off(self):
        self.powered = False

    def reset(self):
        self.powered = True
        self.reset_state()

    def reset_state(self):
        """Forgets everything a session may have changed (current file, ...)."""

    def check_class(self, cmd):
        # Interindustry class bytes only; proprietary profiles override this.
        return (cmd.cla & 0xE0) == 0x00 or (cmd.cla & 0xC0) == 0x40

    def process(self, raw):
        """Answers one command APDU with the response bytes."""
        try:
            cmd = Command(raw)
        except ApduError as err:
            return response(err.sw)
        if cmd.cla == 0xFF:
            return response(SW_CLA_NOT_SUPPORTED)
        handler = self.handlers.get(cmd.ins)
        if handler is None:
            if not self.check_class(cmd):
                return response(SW_CLA_NOT_SUPPORTED)
            return response(SW_INS_NOT_SUPPORTED)
        if not self.check_class(cmd):
            return response(SW_CLA_NOT_SUPPORTED)
        try:
            return handler(cmd)
        except ApduError as err:
            return response(err.sw)
