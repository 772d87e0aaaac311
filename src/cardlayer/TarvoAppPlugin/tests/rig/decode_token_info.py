"""Decodes EF.TokenInfo with pyasn1 (the module's records in
../pyasn1/records.py) and prints version, serial number, manufacturer,
label and token flags, one per line; then the DER of any components after
preferredLanguage, which the module does not know, in hex ("-" for none).

usage: decode_token_info.py HEX   (the file's bytes, as READ BINARY returned them)
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pyasn1"))

from pyasn1.codec.ber import decoder  # noqa: E402

import records  # noqa: E402



def components(data):
    """The outer SEQUENCE's length and its components' DER, split by hand."""
    def header(at):
        length = data[at + 1]
        at += 2
        if length & 0x80:
            n = length & 0x7F
            length = int.from_bytes(data[at:at + n], "big")
            at += n
        return at, length
    start, length = header(0)
    end = start + length
    parts = []
    at = start
    while at < end:
        body, n = header(at)
        parts.append(data[at:body + n])
        at = body + n
    return end, parts


def sequence(parts):
    content = b"".join(parts)
    n = len(content)
    length = bytes([n]) if n < 0x80 else bytes([0x81, n]) if n < 0x100 else bytes([0x82]) + n.to_bytes(2, "big")
    return b"\x30" + length + content


# The module's type with lastUpdate as a time only: pyasn1 cannot tell
# the path form from seInfo when seInfo is absent.
TOKEN_INFO = records.seq(*(records.opt("lastUpdate", records.LastUpdate.componentType["generalizedTime"].asn1Object.clone())
                           if named.name == "lastUpdate" else named
                           for named in records.TokenInfo.componentType.namedTypes))

data = bytes.fromhex(sys.argv[1])
end, parts = components(data)
# The most leading components that the module's type decodes whole; the
# rest are the ones it does not know.
for k in range(len(parts), 0, -1):
    try:
        value, rest = decoder.decode(sequence(parts[:k]), asn1Spec=TOKEN_INFO)
    except Exception:  # noqa: BLE001 (pyasn1 raises several kinds)
        continue
    if not rest:
        break
else:
    sys.exit("not a TokenInfo")
print(int(value["version"]))
print(bytes(value["serialNumber"]).decode())
print(bytes(value["manufacturerID"]).decode() if value["manufacturerID"].isValue else "-")
print(bytes(value["label"]).decode() if value["label"].isValue else "-")
print(value["tokenflags"].asBinary())
print(b"".join(parts[k:]).hex().upper() or "-")
