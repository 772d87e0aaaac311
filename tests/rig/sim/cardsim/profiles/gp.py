"""Java cards with a GlobalPlatform secure channel.

On top of the javacard profile, the card manager speaks INITIALIZE UPDATE
and EXTERNAL AUTHENTICATE of one protocol at a key version of its own. Its
static keys are diversified from the test master key 40 41 ... 4F and its key
diversification data (bytes 4-9 of the data, DES2/ECB blocks kdd[4:10] F0 n
kdd[4:10] 0F n), so a host holding either the static keys or the master key
authenticates. Once authenticated every command must carry a C-MAC (class
bit 04, Lc + 8) that continues the chain; a missing or bad MAC, or a bad host
cryptogram, is answered 6982 and ends the session.

Profiles:
  gp-scp01   SCP01, option 05, key version 21
  gp-scp02   SCP02, option 15, key version 22, sequence counter 002A upwards
  gp-scp03   SCP03 with AES-128 keys, option 70, key version 23
"""

import os

from . import register
from .. import gpcrypto
from ..apdu import response
from ..card import build_atr
from .javacard import JavaCard

MASTER_KEY = bytes(range(0x40, 0x50))
SW_SECURITY_NOT_SATISFIED = 0x6982
SW_REFERENCED_DATA_NOT_FOUND = 0x6A88
SW_CONDITIONS_NOT_SATISFIED = 0x6985


class SecureChannelCard(JavaCard):
    def __init__(self, scp, option, key_version, kdd):
        self.scp, self.option, self.key_version, self.kdd = scp, option, key_version, kdd
        self.keys = gpcrypto.diversify(MASTER_KEY, kdd)
        self.sequence = 0x002A
        super().__init__()
        self.atr = build_atr(b"QV-GP-SCP%02d" % scp, (1,))

    def reset_state(self):
        super().reset_state()
        self.session = None
        self.authenticated = False
        self.pending_session = None

    def process(self, raw):
        if len(raw) >= 4 and raw[1] == 0x50 and raw[0] & 0xFC == 0x80:
            return self.initialize_update(raw)
        if self.pending_session is not None and len(raw) >= 4 and raw[1] == 0x82:
            return self.external_authenticate(raw)
        if self.authenticated:
            plain = self.unwrap(raw)
            if plain is None:
                self.reset_state_keep_channels()
                return response(SW_SECURITY_NOT_SATISFIED)
            return super().process(plain)
        return super().process(raw)

    def reset_state_keep_channels(self):
        self.session = None
        self.authenticated = False
        self.pending_session = None

    def initialize_update(self, raw):
        self.reset_state_keep_channels()
        if len(raw) != 14 or raw[4] != 8:
            return response(0x6700)
        if raw[2] not in (0x00, self.key_version):
            return response(SW_REFERENCED_DATA_NOT_FOUND)
        host = raw[5:13]
        if self.scp == 2:
            card = self.sequence.to_bytes(2, "big") + os.urandom(6)
            self.sequence = (self.sequence + 1) & 0xFFFF
        else:
            card = os.urandom(8)
        session = gpcrypto.Session(self.scp, self.option, self.keys, card, host)
        self.pending_session = session
        info = bytes([self.key_version, self.scp]) + (bytes([self.option]) if self.scp == 3 else b"")
        return response(0x9000, self.kdd + info + card + session.card_cryptogram)

    def external_authenticate(self, raw):
        session, self.pending_session = self.pending_session, None
        if raw[0] != 0x84 or len(raw) != 21 or raw[4] != 0x10 or raw[2] != 0x01:
            return response(SW_SECURITY_NOT_SATISFIED)
        body = raw[:5] + raw[5:13]
        if session.mac(body) != raw[13:21] or raw[5:13] != session.host_cryptogram:
            return response(SW_SECURITY_NOT_SATISFIED)
        self.session = session
        self.authenticated = True
        return response(0x9000)

    def unwrap(self, raw):
        """The plain command behind a C-MAC, or None when the MAC is wrong."""
        if len(raw) < 13 or not raw[0] & 0x04 or raw[4] < 8 or len(raw) not in (5 + raw[4], 6 + raw[4]):
            return None
        lc = raw[4]
        body = raw[:5 + lc - 8]
        mac = raw[5 + lc - 8:5 + lc]
        if self.session.mac(body) != mac:
            return None
        data = body[5:]
        plain = bytes([raw[0] & ~0x04 & 0xFF]) + raw[1:4]
        if data:
            plain += bytes([len(data)]) + data
        if len(raw) == 6 + lc:
            plain += raw[-1:]
        return plain


register("gp-scp01", lambda: SecureChannelCard(1, 0x05, 0x21, bytes.fromhex("00001122334455667788")))
register("gp-scp02", lambda: SecureChannelCard(2, 0x15, 0x22, bytes.fromhex("0000A1B2C3D4E5F60718")))
register("gp-scp03", lambda: SecureChannelCard(3, 0x70, 0x23, bytes.fromhex("00002233445566778899")))
