"""The file tree that the personalisation of a Halcyte card leaves.

Written from the layout of the maker's personalisation scripts: the 3.2/3.3
script, and the 3.0/3.1 variant with its own key file, key-description
record, access-rule and key-descriptor bytes. Every file carries the
attributes of its FCP (rule: the access-rule record of its A1 object, lcs:
the life-cycle status 05 of 8A). The key files 0E0k/0F0k are not part of the
script; halcyte.py adds them.
"""

from cryptography.hazmat.primitives.ciphers import Cipher, modes

try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
except ImportError:  # older releases keep it with the others
    from cryptography.hazmat.primitives.ciphers.algorithms import TripleDES

from ..filesystem import DF, EF, RecordEF

PKCS15_AID = bytes.fromhex("A000000063504B43532D3135")
DATA_DF_NAME = bytes.fromhex("F2D8470031DF02")
DEFAULT_USER_PIN = bytes.fromhex("343937")
LABEL_FILE = b"CARD30_TOKEN1"
SO_PIN_NUMBER = 4
USER_PIN_NUMBER = 5

H = bytes.fromhex

# Access-rule shorthands: a PIN verified with usage qualifier 08.
SO = H("A407950108830280" "04")
USER = H("A407950108830280" "05")
EITHER = H("A012") + SO + USER
ALWAYS = H("9000")


def mode(byte):
    return bytes([0x80, 0x01, byte])


def mf_rules(old):
    return [mode(0x40) + H("8401E4B405830300010" + ("0" if old else "1")), mode(0x01) + ALWAYS]


def pkcs15_rules(old):
    return [
        mode(0x02) + EITHER,
        mode(0x01) + ALWAYS,
        mode(0x03) + ALWAYS,
        mode(0x02) + SO,
        mode(0x01) + ALWAYS + mode(0x02) + SO,
        mode(0x46) + EITHER,
        mode(0x43) + ALWAYS,
        mode(0x42 if old else 0x46) + EITHER + mode(0x01) + USER,
        mode(0x03) + ALWAYS + mode(0x04) + SO,
        H("8709880000" "2A8086" "2A9E9A") + USER + H("86024600") + EITHER,
        H("87062A86802A00A8") + ALWAYS,
        mode(0x01) + ALWAYS + mode(0x02) + EITHER,
    ]


def data_df_rules(old):
    return [mode(0x02) + ALWAYS, mode(0x43 if old else 0x47) + ALWAYS, mode(0x01) + ALWAYS]


def key_descriptions(old):
    if old:
        return [H("83020100" "C1028110" "7B13" "800100" "BA0E" "8903324140" "B807" "950130" "89021121")]
    return [
        H("83020100" "C0028120" "7B0F" "800100" "A40A" "89023212" "830401010102"),
        H("830401010000" "C0028110" "7B09" "800100" "B404" "89021222"),
        H("830401020000" "C0028110" "7B0C" "800100" "B807" "950130" "89021121"),
    ]


def modulus_length(k):
    return H("8180") if k <= 6 else H("81C0") if k <= 12 else H("820100")


def tlv(tag, value):
    return bytes([tag, len(value)]) + bytes(value)


def key_descriptors(old):
    records = []
    middle = H("8400") if old else H("8203")
    for k in range(1, 19):
        m = H("81") + modulus_length(k)
        private = (H("9406") + bytes([k, 0x00, 0x0F, k, 0x0E, k]) + tlv(0xD0, m + middle + H("9200")) +
                   H("8A0105") + H("A1038B010A") +
                   tlv(0x7B, H("800100") + H("B6058903132310") + H("B6058903132320") +
                       H("B6058903131310") + H("B6058903131320") + H("B603890141") + H("A404890223" "13") +
                       H("A40589032323" "10") + H("B804890211" "30")))
        public = (H("9304") + bytes([k, 0x00, 0x0E, k]) + tlv(0xD0, m + middle) + H("8A0105") + H("A1038B010B") +
                  tlv(0x7B, H("800100") + H("B6058903131310") + H("B6058903131320") + H("B6058903132310") +
                      H("B6058903132320") + H("B804890211" "30")))
        records += [private, public]
    return records


def pin_record(pin):
    """08 and the PIN, zero-padded or cut to 8 bytes, enciphered with DES in
    ECB mode under itself."""
    return b"\x08" + des_self(pin)


def des_self(pin):
    block = bytes(pin[:8]).ljust(8, b"\x00")
    e = Cipher(TripleDES(block * 3), modes.ECB()).encryptor()
    return e.update(block) + e.finalize()


def aodf():
    def pin_object(label, flags, auth_id, reference, protected_by=b""):
        common = tlv(0x30, tlv(0x80, label) + H("0302" "06C0") + protected_by)
        attributes = tlv(0x30, H("030304") + flags + H("0A0101" "020104" "020108" "020108") + H("800200") +
                         bytes([reference]) + H("040100"))
        return tlv(0x30, common + tlv(0x30, H("0401") + bytes([auth_id])) + tlv(0xA1, attributes))

    return (pin_object(b"SO PIN (PUK)", H("CD10"), 0x04, 0x84) +
            pin_object(b"User PIN", H("C410"), 0x05, 0x85, protected_by=H("040104")))


def odf():
    return b"".join(bytes([tag, 0x06, 0x30, 0x04, 0x04, 0x02, 0x40, n])
                    for tag, n in ((0xA0, 1), (0xA1, 2), (0xA4, 4), (0xA7, 5), (0xA8, 3)))


def token_info(serial_text, label):
    body = H("020102") + tlv(0x04, serial_text.encode("ascii")) + tlv(0x0C, b"Tarvo") + tlv(0x80, label) + H("03020560")
    return tlv(0x30, body) + b"\x00\x00"


def transparent(fid, size, rule, content=b"", sfi=None):
    ef = EF(fid, bytes(content).ljust(size, b"\x00"), sfi=sfi)
    ef.rule = rule
    return ef


def records(fid, variable, max_length, count, rule, items, total=None):
    ef = RecordEF(fid, variable, max_length, count, items, total=total)
    ef.rule = rule
    return ef


def personalised_tree(old, serial, so_pin, user_pin, key_record, label):
    """The MF of a personalised card: old selects the 3.0/3.1 variant."""
    mf = DF(0x3F00)
    mf.rule = None
    mf.add(transparent(0x2F02, 15, 2, tlv(0x5A, serial), sfi=1))
    key_file = mf.add(records(0x0010, False, len(key_record), 1, None, [key_record]))
    key_file.rule = None
    descriptions = key_descriptions(old)
    mf.add(records(0x0013, True, max(map(len, descriptions)), len(descriptions), 2, descriptions,
                   total=sum(map(len, descriptions))))
    rules = mf_rules(old)
    mf.add(records(0x0030, True, 13, 2, 2, rules, total=18))

    app = mf.add(DF(0x4000, PKCS15_AID))
    app.rule = 1
    app.add(transparent(0x5032, 400, 5, token_info(serial.hex().upper(), label)))
    app.add(transparent(0x5031, 100, 2, odf()))
    app.add(transparent(0x4001, 2000, 12))
    app.add(transparent(0x4002, 2000, 3))
    app.add(transparent(0x4003, 255, 12, aodf()))
    app.add(transparent(0x4004, 4000, 3))
    app.add(transparent(0x4005, 1000, 3))
    app.add(transparent(0x5033, 100, 3))
    app.add(transparent(0x4200, 2000, 3))
    app.add(transparent(0x9999, 255, 3))
    app.add(transparent(0x4201, 32, 2, LABEL_FILE))
    app.add(records(0x0030, True, 44, 12, 2, pkcs15_rules(old), total=224))
    app.add(records(0x0012, False, 9, 2, 4, [pin_record(so_pin), pin_record(user_pin)]))
    descriptors = [H("9302" "0401" "89022160" "A1038B0109" "7B06" "800100" "890121"),
                   H("9302" "0502" "89022160" "A1038B0109" "7B06" "800100" "890121")]
    app.add(records(0x0015, True, 21, 2, 2, descriptors, total=42))
    app.add(records(0x0016, False, 2, 2, 5, [H("0303"), H("0303")]))
    app.add(records(0x0013, True, 83, 36, 2, key_descriptors(old), total=2568))

    data = app.add(DF(0xDF02, DATA_DF_NAME))
    data.rule = 1
    data.add(records(0x0030, True, 5, 3, 3, data_df_rules(old), total=15))
    return mf
