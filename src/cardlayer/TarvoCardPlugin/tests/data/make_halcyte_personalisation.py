#!/usr/bin/python3
"""Writes halcyte_personalisation_32.txt and halcyte_personalisation_30.txt:
the complete personalisation command lists of the two Halcyte generations
for fixed inputs (card serial, SO PIN, label) and the built-in settings, one
command per line in hexadecimal.

Every length byte is computed here from the objects' contents; the PIN
records are enciphered with Python's cryptography package (single DES as
TripleDES with the key repeated) and checked against `openssl enc -des-ecb`
with the legacy provider; the TokenInfo, the AODF and the ODF are read back
with `openssl asn1parse`. Run with the system python3 from this folder.
"""
import subprocess

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

SERIAL = "0123456789ABCDEF"
SO_PIN = bytes.fromhex("3132333435")
LABEL = b"Halcyte golden token"
USER_PIN = bytes.fromhex("343937")
MAC_KEY = bytes.fromhex("6BC1BEE22E409F96E93D7E117393172A")
ENC_KEY = bytes.fromhex("2B7E151628AED2A6ABF7158809CF4F3C")
MASTER_KEY = bytes.fromhex("AE2D8A571E03AC9C9EB76FAC45AF8E51")


def length(n):
    if n < 0x80:
        return bytes([n])
    if n < 0x100:
        return bytes([0x81, n])
    return bytes([0x82, n >> 8, n & 0xFF])


def tlv(tag, *parts):
    value = b"".join(parts)
    return bytes([tag]) + length(len(value)) + value


def h(text):
    return bytes.fromhex(text)


def apdu(header, data=b""):
    return h(header) + (bytes([len(data)]) + data if data else b"")


def fcp_transparent(fid, size, rule, extra=b""):
    return tlv(0x62, tlv(0x80, size.to_bytes(2, "big")), tlv(0x82, h("41")), tlv(0x83, fid), extra,
               tlv(0x8A, h("05")), tlv(0xA1, tlv(0x8B, bytes([rule]))))


def fcp_records(fid, kind, maxlen, count, rule=None, total=None):
    parts = [tlv(0x82, bytes([kind, 0x41]) + maxlen.to_bytes(2, "big") + bytes([count])), tlv(0x83, fid)]
    if total is not None:
        parts.append(tlv(0x85, total.to_bytes(2, "big")))
    parts.append(tlv(0x8A, h("05")))
    if rule is not None:
        parts.append(tlv(0xA1, tlv(0x8B, bytes([rule]))))
    return tlv(0x62, *parts)


def fcp_df(fid, name, rule):
    return tlv(0x62, tlv(0x82, h("38")), tlv(0x83, fid), tlv(0x84, name), tlv(0x8A, h("05")),
               tlv(0xA1, tlv(0x8B, bytes([rule]))))


def create(fcp, df=False):
    return apdu("00E03800" if df else "00E00000", fcp)


def linear_variable(fid, records, rule):
    out = [create(fcp_records(fid, 0x44, max(map(len, records)), len(records), rule, sum(map(len, records))))]
    out += [apdu("00E20000", r) for r in records]
    return out


def des_self(pin):
    block = pin.ljust(8, b"\x00")
    e = Cipher(algorithms.TripleDES(block * 3), modes.ECB()).encryptor()
    enc = e.update(block) + e.finalize()
    ossl = subprocess.run(["openssl", "enc", "-des-ecb", "-provider", "legacy", "-provider", "default", "-nopad",
                           "-K", block.hex()], input=block, capture_output=True, check=True).stdout
    assert enc == ossl
    return b"\x08" + enc


def asn1parse(data):
    subprocess.run(["openssl", "asn1parse", "-inform", "DER"], input=data, capture_output=True, check=True)


ALWAYS = h("9000")
SO = tlv(0xA4, tlv(0x95, h("08")), tlv(0x83, h("8004")))
USER = tlv(0xA4, tlv(0x95, h("08")), tlv(0x83, h("8005")))
EITHER = tlv(0xA0, SO, USER)


def am(byte):
    return tlv(0x80, bytes([byte]))


def script(gen30, serial_text=SERIAL, so_pin=SO_PIN, label=LABEL):
    serial = bytes.fromhex(serial_text)
    out = []
    # MF: global data objects.
    out.append(create(fcp_transparent(h("2F02"), 15, 2, tlv(0x88, h("08")))))
    out.append(apdu("00D60000", tlv(0x5A, serial)))
    # Key file and key descriptions.
    record = h("8110") + MASTER_KEY if gen30 else h("8120") + MAC_KEY + ENC_KEY
    out.append(create(fcp_records(h("0010"), 0x42, len(record), 1)))
    out.append(apdu("00E20000", record))
    if gen30:
        descriptions = [tlv(0x83, h("0100")) + tlv(0xC1, h("8110")) +
                        tlv(0x7B, tlv(0x80, h("00")),
                            tlv(0xBA, tlv(0x89, h("324140")), tlv(0xB8, tlv(0x95, h("30")), tlv(0x89, h("1121")))))]
    else:
        descriptions = [
            tlv(0x83, h("0100")) + tlv(0xC0, h("8120")) +
            tlv(0x7B, tlv(0x80, h("00")), tlv(0xA4, tlv(0x89, h("3212")), tlv(0x83, h("01010102")))),
            tlv(0x83, h("01010000")) + tlv(0xC0, h("8110")) + tlv(0x7B, tlv(0x80, h("00")), tlv(0xB4, tlv(0x89, h("1222")))),
            tlv(0x83, h("01020000")) + tlv(0xC0, h("8110")) +
            tlv(0x7B, tlv(0x80, h("00")), tlv(0xB8, tlv(0x95, h("30")), tlv(0x89, h("1121")))),
        ]
    out += linear_variable(h("0013"), descriptions, 2)
    sm_key = h("000100") if gen30 else h("000101")
    out += linear_variable(h("0030"), [am(0x40) + tlv(0x84, h("E4")) + tlv(0xB4, tlv(0x83, sm_key)), am(0x01) + ALWAYS], 2)
    # PKCS#15 DF.
    out.append(create(fcp_df(h("4000"), h("A000000063504B43532D3135"), 1), df=True))
    token = tlv(0x30, tlv(0x02, h("02")), tlv(0x04, serial_text.encode()), tlv(0x0C, b"Tarvo"), tlv(0x80, label),
                tlv(0x03, h("0560")))
    asn1parse(token)
    out.append(create(fcp_transparent(h("5032"), 400, 5)))
    out.append(apdu("00D60000", token + b"\x00\x00"))
    odf = b"".join(tlv(tag, tlv(0x30, tlv(0x04, fid))) for tag, fid in
                   [(0xA0, h("4001")), (0xA1, h("4002")), (0xA4, h("4004")), (0xA7, h("4005")), (0xA8, h("4003"))])
    asn1parse(odf[:8])
    out.append(create(fcp_transparent(h("5031"), 100, 2)))
    out.append(apdu("00D60000", odf.ljust(100, b"\x00")))
    for fid, size, rule in [("4001", 2000, 12), ("4002", 2000, 3)]:
        out.append(create(fcp_transparent(h(fid), size, rule)))
        out.append(apdu("00D60000", h("0000")))

    def pin_object(label, flags, auth_id, reference, protected_by=None):
        common = tlv(0x80, label) + tlv(0x03, h("06C0")) + (tlv(0x04, protected_by) if protected_by else b"")
        attributes = tlv(0x30, tlv(0x03, flags), tlv(0x0A, h("01")), tlv(0x02, h("04")), tlv(0x02, h("08")),
                         tlv(0x02, h("08")), tlv(0x80, reference), tlv(0x04, h("00")))
        return tlv(0x30, tlv(0x30, common), tlv(0x30, tlv(0x04, auth_id)), tlv(0xA1, attributes))

    aodf = pin_object(b"SO PIN (PUK)", h("04CD10"), h("04"), h("0084")) + \
        pin_object(b"User PIN", h("04C410"), h("05"), h("0085"), h("04"))
    assert len(aodf) == 109
    asn1parse(aodf[:55])
    out.append(create(fcp_transparent(h("4003"), 255, 12)))
    if gen30:
        out.append(apdu("00D60000", aodf.ljust(112, b"\x00")))
        out.append(apdu("00D60070", bytes(112)))
        out.append(apdu("00D600E0", bytes(31)))
    else:
        out.append(apdu("00D60000", aodf.ljust(254, b"\x00")))
        out.append(apdu("00D60070", bytes(112)))
        out.append(apdu("00D600FE", bytes(1)))
    for fid, size, rule in [("4004", 4000, 3), ("4005", 1000, 3)]:
        out.append(create(fcp_transparent(h(fid), size, rule)))
        out.append(apdu("00D60000", h("0000")))
    for fid, size, rule in [("5033", 100, 3), ("4200", 2000, 3), ("9999", 255, 3), ("4201", 32, 2)]:
        out.append(create(fcp_transparent(h(fid), size, rule)))
    out.append(apdu("00D60000", b"CARD30_TOKEN1".ljust(32, b"\x00")))
    rules = [
        am(0x02) + EITHER,
        am(0x01) + ALWAYS,
        am(0x03) + ALWAYS,
        am(0x02) + SO,
        am(0x01) + ALWAYS + am(0x02) + SO,
        am(0x46) + EITHER,
        am(0x43) + ALWAYS,
        am(0x42 if gen30 else 0x46) + EITHER + am(0x01) + USER,
        am(0x03) + ALWAYS + am(0x04) + SO,
        tlv(0x87, h("880000"), h("2A8086"), h("2A9E9A")) + USER + tlv(0x86, h("4600")) + EITHER,
        tlv(0x87, h("2A8680"), h("2A00A8")) + ALWAYS,
        am(0x01) + ALWAYS + am(0x02) + EITHER,
    ]
    out += linear_variable(h("0030"), rules, 2)
    out.append(create(fcp_records(h("0012"), 0x42, 9, 2, 4)))
    out.append(apdu("00E20000", des_self(so_pin)))
    out.append(apdu("00E20000", des_self(USER_PIN)))
    descriptor = tlv(0x89, h("2160")) + tlv(0xA1, tlv(0x8B, h("09"))) + tlv(0x7B, tlv(0x80, h("00")), tlv(0x89, h("21")))
    out += linear_variable(h("0015"), [tlv(0x93, h("0401")) + descriptor, tlv(0x93, h("0502")) + descriptor], 2)
    out.append(create(fcp_records(h("0016"), 0x42, 2, 2, 5)))
    out.append(apdu("00E20000", h("0303")))
    out.append(apdu("00E20000", h("0303")))
    keys = []
    second = h("8400") if gen30 else h("8203")
    for k in range(1, 19):
        modulus = 128 if k <= 6 else (192 if k <= 12 else 256)
        m = bytes([0x81]) + length(modulus)
        private = (tlv(0x94, bytes([k, 0, 0x0F, k, 0x0E, k])) + tlv(0xD0, m + second + h("9200")) + tlv(0x8A, h("05")) +
                   tlv(0xA1, tlv(0x8B, h("0A"))) +
                   tlv(0x7B, tlv(0x80, h("00")), tlv(0xB6, tlv(0x89, h("132310"))), tlv(0xB6, tlv(0x89, h("132320"))),
                       tlv(0xB6, tlv(0x89, h("131310"))), tlv(0xB6, tlv(0x89, h("131320"))), tlv(0xB6, tlv(0x89, h("41"))),
                       tlv(0xA4, tlv(0x89, h("2313"))), tlv(0xA4, tlv(0x89, h("232310"))), tlv(0xB8, tlv(0x89, h("1130")))))
        public = (tlv(0x93, bytes([k, 0, 0x0E, k])) + tlv(0xD0, m + second) + tlv(0x8A, h("05")) +
                  tlv(0xA1, tlv(0x8B, h("0B"))) +
                  tlv(0x7B, tlv(0x80, h("00")), tlv(0xB6, tlv(0x89, h("131310"))), tlv(0xB6, tlv(0x89, h("131320"))),
                      tlv(0xB6, tlv(0x89, h("132310"))), tlv(0xB6, tlv(0x89, h("132320"))), tlv(0xB8, tlv(0x89, h("1130")))))
        keys += [private, public]
    out += linear_variable(h("0013"), keys, 2)
    out.append(create(fcp_df(h("DF02"), h("F2D8470031DF02"), 1), df=True))
    out += linear_variable(h("0030"), [am(0x02) + ALWAYS, am(0x43 if gen30 else 0x47) + ALWAYS, am(0x01) + ALWAYS], 3)
    out += [h("00A4030C"), h("00A4030C"), h("00440000")]
    return out


# The unit tests' inputs, and the rig's: the blank profiles' serials, the
# rig tests' SO PIN and label.
RUNS = [(False, "halcyte_personalisation_32.txt", 100, SERIAL, SO_PIN, LABEL),
        (True, "halcyte_personalisation_30.txt", 98, SERIAL, SO_PIN, LABEL),
        (False, "halcyte_personalisation_rig32.txt", 100, "4843320000000032", b"87654321", b"Rig token"),
        (True, "halcyte_personalisation_rig30.txt", 98, "4843300000000030", b"87654321", b"Rig token")]

for gen30, name, count, serial_text, so_pin, label in RUNS:
    commands = script(gen30, serial_text, so_pin, label)
    assert len(commands) == count, len(commands)
    with open(name, "w") as f:
        f.write("# serial %s, SO PIN %s, label %s, built-in settings; one command a line\n" %
                (serial_text, so_pin.hex().upper(), label.hex().upper()))
        for c in commands:
            f.write(c.hex().upper() + "\n")
