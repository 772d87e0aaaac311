"""GlobalPlatform secure channel cryptography (SCP01, SCP02, SCP03), card side.

Uses Python's cryptography package only. Also imported by the known-answer
generator of the host engine's tests.
"""

from cryptography.hazmat.primitives.ciphers import Cipher, modes
from cryptography.hazmat.primitives.ciphers.algorithms import AES
from cryptography.hazmat.primitives.cmac import CMAC

try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
except ImportError:  # older releases keep it with the others
    from cryptography.hazmat.primitives.ciphers.algorithms import TripleDES

ZERO8 = bytes(8)


def _enc(algorithm, mode, data):
    e = Cipher(algorithm, mode).encryptor()
    return e.update(data) + e.finalize()


def _k3(key):
    # Two-key triple DES as the three-key form K1 K2 K1.
    return key + key[:8] if len(key) == 16 else key


def des3_ecb(key, data):
    return _enc(TripleDES(_k3(key)), modes.ECB(), data)


def des3_cbc(key, iv, data):
    return _enc(TripleDES(_k3(key)), modes.CBC(iv), data)


def des_cbc(key8, iv, data):
    # Triple DES with one key repeated is single DES.
    return _enc(TripleDES(key8 * 3), modes.CBC(iv), data)


def des_ecb_dec(key8, data):
    d = Cipher(TripleDES(key8 * 3), modes.ECB()).decryptor()
    return d.update(data) + d.finalize()


def pad_m2(data, block=8):
    data = data + b"\x80"
    return data + bytes((-len(data)) % block)


def des3_cbc_mac(key, iv, data):
    return des3_cbc(key, iv, pad_m2(data))[-8:]


def retail_mac(key, iv, data):
    k1, k2 = key[:8], key[8:16]
    m = des_cbc(k1, iv, pad_m2(data))[-8:]
    return des_cbc(k1, ZERO8, des_ecb_dec(k2, m))


def aes_cmac(key, data):
    c = CMAC(AES(key))
    c.update(data)
    return c.finalize()


def diversify(master, kdd):
    k = kdd[4:10]
    return [des3_ecb(master, k + bytes([0xF0, n]) + k + bytes([0x0F, n])) for n in (1, 2, 3)]


def kdf(key, constant, length, card, host):
    block = bytes(11) + bytes([constant, 0]) + (length * 8).to_bytes(2, "big")
    out = b""
    for counter in range(1, (length + 15) // 16 + 1):
        out += aes_cmac(key, block + bytes([counter]) + host + card)
    return out[:length]


class Session:
    """One secure channel: session keys, cryptograms and the C-MAC chain."""

    def __init__(self, scp, option, keys, card_challenge, host_challenge):
        enc, mac, dek = keys
        self.scp, self.option = scp, option
        card, host = card_challenge, host_challenge
        if scp == 1:
            data = card[4:8] + host[0:4] + card[0:4] + host[4:8]
            self.s_enc, self.s_mac = des3_ecb(enc, data), des3_ecb(mac, data)
            self.chain = ZERO8
        elif scp == 2:
            def derive(key, c):
                return des3_cbc(key, ZERO8, bytes([1, c]) + card[0:2] + bytes(12))
            self.s_enc, self.s_mac = derive(enc, 0x82), derive(mac, 0x01)
            self.s_rmac, self.s_dek = derive(mac, 0x02), derive(dek, 0x81)
            self.chain = ZERO8
        else:
            self.s_enc = kdf(enc, 0x04, len(enc), card, host)
            self.s_mac = kdf(mac, 0x06, len(mac), card, host)
            self.chain = bytes(16)
        if scp == 3:
            self.card_cryptogram = kdf(self.s_mac, 0x00, 8, card, host)
            self.host_cryptogram = kdf(self.s_mac, 0x01, 8, card, host)
        else:
            self.card_cryptogram = des3_cbc_mac(self.s_enc, ZERO8, host + card)
            self.host_cryptogram = des3_cbc_mac(self.s_enc, ZERO8, card + host)

    def mac(self, header_and_data):
        """The C-MAC of a command (CLA' INS P1 P2 Lc data); advances the chain."""
        if self.scp == 3:
            t = aes_cmac(self.s_mac, self.chain + header_and_data)
            self.chain = t
            return t[:8]
        if self.option == 0x05:
            m = des3_cbc_mac(self.s_mac, self.chain, header_and_data)
        else:
            m = retail_mac(self.s_mac, self.chain, header_and_data)
        self.chain = des_cbc(self.s_mac[:8], ZERO8, m) if self.option & 0x10 else m
        return m

    def wrap(self, command):
        """Host-side wrap of a plain command, for the test vectors."""
        cla, ins, p1, p2 = command[:4]
        body = command[4:]
        data, le = b"", None
        if len(body) == 1:
            le = body[0]
        elif len(body) > 1:
            data = body[1:1 + body[0]]
            if len(body) == 2 + body[0]:
                le = body[-1]
        m = bytes([(cla & 0xFC) | 0x04, ins, p1, p2, len(data) + 8]) + data
        out = m + self.mac(m)
        return out + (bytes([le]) if le is not None else b"")
