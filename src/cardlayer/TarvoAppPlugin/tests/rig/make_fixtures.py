"""Fixtures of the pkcs15 card for the rig: COUNT certificates made by
openssl (req -x509, its default serial numbers) in files of the card's
child DF, their EF.CDF entries made with pyasn1 (the module's records in
../pyasn1/records.py), and the card's settings file loading them.

usage: make_fixtures.py DIR COUNT
Writes DIR/cert<i>.der, DIR/cdf.der and DIR/settings; prints for each
certificate its value file and serial number (content octets, hex).
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pyasn1"))

from pyasn1.codec.der import encoder  # noqa: E402

import records  # noqa: E402
from shared import build  # noqa: E402


def serial_content(der):
    """The certificate's serialNumber content octets, by openssl."""
    text = subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-serial"], input=der,
                          capture_output=True, check=True).stdout.decode().strip()
    digits = text.split("=", 1)[1]
    value = bytes.fromhex(digits if len(digits) % 2 == 0 else "0" + digits)
    return b"\x00" + value if value[0] & 0x80 else value


def main():
    folder, count = sys.argv[1], int(sys.argv[2])
    entries = b""
    lines = ["file 4004 cdf.der"]
    for i in range(count):
        name = "cert%d.der" % i
        path = os.path.join(folder, name)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-subj", "/CN=Fixture %d" % i,
                        "-days", "1", "-keyout", "/dev/null", "-outform", "DER", "-out", path],
                       capture_output=True, check=True)
        with open(path, "rb") as der:
            value = der.read()
        efid = bytes.fromhex("DF02C1%02X" % (i + 1))
        serial = serial_content(value)
        entry = {"x509Certificate": {
            "commonObjectAttributes": {"label": b"fixture %d" % i},
            "classAttributes": {"iD": bytes([i + 1])},
            "typeAttributes": {"value": {"indirect": {"path": {"efidOrPath": efid, "index": 0,
                                                                "length": len(value)}}},
                               "serialNumber": int.from_bytes(serial, "big", signed=True)}}}
        entries += encoder.encode(build(records.PDUS[7], entry))
        lines.append("file %s %s" % (efid.hex().upper(), name))
        print(efid.hex().upper(), serial.hex().upper())
    with open(os.path.join(folder, "cdf.der"), "wb") as out:
        out.write(entries)
    with open(os.path.join(folder, "settings"), "w", encoding="ascii") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
