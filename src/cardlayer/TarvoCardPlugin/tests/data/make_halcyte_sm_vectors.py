#!/usr/bin/python3
"""Writes halcyte_sm_kat.txt for the Halcyte secure-messaging tests.

Also writes halcyte_sm_wrap_kat.txt: protected commands and responses
with the session keys and counter of the "pair" case.

Computed with Python's cryptography package alone (single DES as TripleDES
with an 8-byte key, two-key triple DES in CBC mode, SHA-1); it shares no
code with the card simulator. Run with the system python3 from this folder.
"""
import hashlib
import shutil
import subprocess

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

# The built-in CardManagement defaults and the simulator's serial numbers.
ENC_KEY = bytes.fromhex("2B7E151628AED2A6ABF7158809CF4F3C")
MAC_KEY = bytes.fromhex("6BC1BEE22E409F96E93D7E117393172A")
MASTER_KEY = bytes.fromhex("AE2D8A571E03AC9C9EB76FAC45AF8E51")
TERMINAL_ID = bytes.fromhex("51565445524D3031")
K_IFD = bytes(range(0xA0, 0xC0))
RND_IFD = bytes.fromhex("0102030405060708")
RND_ICC = bytes.fromhex("1112131415161718")
K_ICC = {True: bytes(range(0x60, 0x80)), False: bytes(range(0x20, 0x40))}
COMMAND_DATA = bytes.fromhex("0CB000000000000000000000000000008000000000000000")
PLAIN = bytes.fromhex("0102030405060708090A")


def des_ecb(key, block, decrypt=False):
    cipher = Cipher(algorithms.TripleDES(key), modes.ECB())
    op = cipher.decryptor() if decrypt else cipher.encryptor()
    return op.update(block) + op.finalize()


def des2_cbc(key, data, decrypt=False, iv=bytes(8)):
    cipher = Cipher(algorithms.TripleDES(key + key[:8]), modes.CBC(iv))
    op = cipher.decryptor() if decrypt else cipher.encryptor()
    return op.update(data) + op.finalize()


def pad(data):
    data += b"\x80"
    return data + bytes(-len(data) % 8)


def retail_mac(key, data):
    k1, k2 = key[:8], key[8:16]
    state = bytes(8)
    for at in range(0, len(data), 8):
        state = des_ecb(k1, bytes(a ^ b for a, b in zip(state, data[at:at + 8])))
    return des_ecb(k1, des_ecb(k2, state, decrypt=True))


def odd_parity(data):
    return bytes(b ^ 1 if bin(b).count("1") % 2 == 0 else b for b in data)


def kdf(seed, counter):
    return odd_parity(hashlib.sha1(seed + counter.to_bytes(4, "big")).digest()[:16])


def case(name, card_id, pair):
    enc, mac = (ENC_KEY, MAC_KEY) if pair else (kdf(MASTER_KEY, 1), kdf(MASTER_KEY, 2))
    s = RND_IFD + TERMINAL_ID + RND_ICC + card_id + K_IFD
    e_ifd = des2_cbc(enc, s)
    m_ifd = retail_mac(mac, pad(e_ifd))
    k_icc = K_ICC[pair]
    r = RND_ICC + card_id + RND_IFD + TERMINAL_ID + k_icc
    e_icc = des2_cbc(enc, r)
    m_icc = retail_mac(mac, pad(e_icc))
    # Answers with a correct MAC over a token that names another RND.IFD or SN.IFD.
    wrong = []
    for label, token in (("badrnd", RND_ICC + card_id + bytes(8) + TERMINAL_ID + k_icc),
                         ("badsn", RND_ICC + card_id + RND_IFD + b"OTHERTRM" + k_icc)):
        e = des2_cbc(enc, token)
        wrong.append(("answer" + label, e + retail_mac(mac, pad(e))))
    k = bytes(a ^ b for a, b in zip(K_IFD, k_icc))
    s_enc, s_mac = kdf(k, 1), kdf(k, 2)
    ssc = int.from_bytes(RND_ICC[4:] + RND_IFD[4:], "big")
    next_ssc = ((ssc + 1) % (1 << 64)).to_bytes(8, "big")
    lines = [("name", name.encode()), ("cardid", card_id), ("terminalid", TERMINAL_ID), ("kifd", K_IFD),
             ("rndifd", RND_IFD), ("rndicc", RND_ICC), ("kicc", k_icc)]
    if pair:
        lines += [("enckey", ENC_KEY), ("mackey", MAC_KEY)]
    else:
        lines += [("masterkey", MASTER_KEY)]
    lines += [("authenc", enc), ("authmac", mac), ("s", s), ("eifd", e_ifd), ("mifd", m_ifd),
              ("eicc", e_icc), ("micc", m_icc)] + wrong + [("k", k), ("sessionenc", s_enc), ("sessionmac", s_mac),
              ("ssc", ssc.to_bytes(8, "big")), ("macdata", COMMAND_DATA),
              ("commandmac", retail_mac(s_mac, next_ssc + COMMAND_DATA)), ("plain", PLAIN),
              ("enciphered", b"\x01" + des2_cbc(s_enc, pad(PLAIN)))]
    out = []
    for key, value in lines:
        out.append(key + "=" + (value.decode() if key == "name" else value.hex().upper()))
    return "\n".join(out) + "\n"


def session_keys():
    k = bytes(a ^ b for a, b in zip(K_IFD, K_ICC[True]))
    return kdf(k, 1), kdf(k, 2)


def check_single_des():
    """Single DES as TripleDES with an 8-byte key equals OpenSSL's legacy DES-ECB."""
    if not shutil.which("openssl"):
        return
    key, block = bytes.fromhex("0123456789ABCDEF"), bytes.fromhex("4E6F772069732074")
    out = subprocess.run(["openssl", "enc", "-des-ecb", "-provider", "legacy", "-provider", "default", "-K",
                          key.hex(), "-nopad"], input=block, capture_output=True, check=True).stdout
    assert out == des_ecb(key, block), "single DES differs from openssl"


def tlv(tag, value):
    n = len(value)
    length = bytes([n]) if n < 0x80 else bytes([0x81, n]) if n < 0x100 else bytes([0x82, n >> 8, n & 0xFF])
    return bytes([tag]) + length + value


class Session:
    """The host side of one secure-messaging session with known keys and counter."""

    def __init__(self, protection, ssc):
        self.mac = protection in ("mac", "encmac")
        self.enc = protection in ("enc", "encmac")
        self.ssc = ssc
        self.s_enc, self.s_mac = SESSION

    def next_icv(self):
        self.ssc = (self.ssc + 1) % (1 << 64)
        return self.ssc.to_bytes(8, "big")

    def wrap(self, cla, ins, p1, p2, data, le):
        odd = ins & 1
        header = bytes([cla | (0x0C if self.mac else 0x08), ins, p1, p2])
        objects = b""
        if data is not None:
            if self.enc:
                value = b"\x01" + des2_cbc(self.s_enc, pad(data))
                tag = (0x85 if self.mac else 0x84) if odd else (0x87 if self.mac else 0x86)
            else:
                value = data
                tag = (0xB3 if self.mac else 0xB2) if odd else (0x81 if self.mac else 0x80)
            objects += tlv(tag, value)
        if le is not None:
            objects += tlv(0x97 if self.mac else 0x96, bytes([le & 0xFF]))
        body = objects
        if self.mac:
            mac_input = pad(header) + (pad(objects) if objects else b"")
            body += tlv(0x8E, retail_mac(self.s_mac, self.next_icv() + mac_input))
        out = header + (bytes([len(body)]) + body if body else b"")
        return out + (b"\x00" if self.mac else b"")

    def response(self, first, mac_length=8):
        return first + tlv(0x8E, retail_mac(self.s_mac, self.next_icv() + pad(first))[:mac_length])


def parse(command):
    """ISO case of a short or extended command -> header, data, Le."""
    cla, ins, p1, p2 = command[:4]
    rest = command[4:]
    if not rest:
        return cla, ins, p1, p2, None, None
    if len(rest) == 1:
        return cla, ins, p1, p2, None, rest[0]
    if rest[0] == 0 and len(rest) >= 5 and len(rest) == 3 + ((rest[1] << 8) | rest[2]) + 2:
        n = (rest[1] << 8) | rest[2]
        return cla, ins, p1, p2, rest[3:3 + n], rest[-1]
    n = rest[0]
    return cla, ins, p1, p2, rest[1:1 + n], (rest[1 + n] if len(rest) == n + 2 else None)


def wrap_vectors():
    start = int.from_bytes(RND_ICC[4:] + RND_IFD[4:], "big")
    lines = ["session=" + SESSION[0].hex().upper() + " " + SESSION[1].hex().upper() + " %016X" % start]
    data = bytes((7 * i + 3) & 0xFF for i in range(300))
    commands = [("case1", "mac", "00A40400"), ("case1odd", "mac", "00B10000"),
                ("case2le00", "mac", "00B0000000"), ("case2odd", "mac", "00B1000010"),
                ("case3one", "mac", "0020008101" + "31"), ("case3odd", "mac", "00D7000003" + "A1A2A3"),
                ("case3long", "mac", "00D60000" + "80" + data[:128].hex()),
                ("case3max", "mac", "00D60000" + "F2" + data[:242].hex()),
                ("case4five", "mac", "00A4000C05" + data[:5].hex() + "00"),
                ("case4odd", "mac", "00CB3FFF04" + "5C02DF20" + "00"),
                ("case4max", "mac", "002A8086EF" + data[:239].hex() + "00"),
                ("ext193", "mac", "002A808600" + "00C1" + data[:193].hex() + "0100"),
                ("chained", "mac", "10D60000" + "08" + data[:8].hex()),
                ("enc4", "enc", "00D600000A" + PLAIN.hex() + "10"),
                ("encmac3odd", "encmac", "00D700000A" + PLAIN.hex()),
                ("none3", "none", "00D600000A" + PLAIN.hex())]
    for name, protection, command in commands:
        session = Session(protection, start)
        out = session.wrap(*parse(bytes.fromhex(command)))
        lines.append("wrap %s %s %s %s %016X" % (name, protection, command.upper(), out.hex().upper(), session.ssc))
    responses = [("status9000", tlv(0x99, b"\x90\x00"), b"", "9000", 8),
                 ("status6282", tlv(0x99, b"\x62\x82"), b"", "6282", 8),
                 ("data3", tlv(0x81, bytes.fromhex("A1A2A3")), bytes.fromhex("A1A2A3"), "9000", 8),
                 ("data200", tlv(0x81, data[:200]), data[:200], "9000", 8),
                 ("data3mac4", tlv(0x81, bytes.fromhex("A1A2A3")), bytes.fromhex("A1A2A3"), "9000", 4),
                 ("cipher87", tlv(0x87, b"\x01" + des2_cbc(SESSION[0], pad(PLAIN))), PLAIN, "9000", 8),
                 ("cipher86", tlv(0x86, b"\x01" + des2_cbc(SESSION[0], pad(PLAIN))), PLAIN, "9000", 8)]
    for name, first, plain, sw, mac_length in responses:
        session = Session("mac", start)
        answer = session.response(first, mac_length) + bytes.fromhex(sw)
        lines.append("unwrap %s mac %s %s %016X" % (name, answer.hex().upper(), (plain.hex() + sw).upper(),
                                                    session.ssc))
    return "\n".join(lines) + "\n"


def main():
    check_single_des()
    with open("halcyte_sm_wrap_kat.txt", "w") as f:
        f.write("# Generated by make_halcyte_sm_vectors.py; do not edit.\n"
                "# session=ENC MAC SSC; wrap NAME PROTECTION COMMAND PROTECTED SSC-AFTER;\n"
                "# unwrap NAME PROTECTION RESPONSE PLAIN SSC-AFTER\n" + wrap_vectors())
    out = [case("pair", bytes.fromhex("4843320000000032"), True),
           case("master", bytes.fromhex("4843300000000030"), False)]
    with open("halcyte_sm_kat.txt", "w") as f:
        f.write("# Generated by make_halcyte_sm_vectors.py; do not edit.\n" + "\n".join(out))


SESSION = session_keys()

if __name__ == "__main__":
    main()
