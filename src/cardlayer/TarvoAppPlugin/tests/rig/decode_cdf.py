"""Decodes the first entry of EF.CDF with pyasn1 (the module's records in
../pyasn1/records.py) and prints its label, value path, index and length,
and its serial number's content octets when it has one.

usage: decode_cdf.py HEX   (the file's bytes, as READ BINARY returned them)
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pyasn1"))

from pyasn1.codec.ber import decoder  # noqa: E402
from pyasn1.codec.der import encoder  # noqa: E402

import records  # noqa: E402

data = bytes.fromhex(sys.argv[1])
entry, _ = decoder.decode(data, asn1Spec=records.PDUS[7])
cert = entry["x509Certificate"]
label = bytes(cert["commonObjectAttributes"]["label"]).decode()
path = cert["typeAttributes"]["value"]["indirect"]["path"]
fields = [label, bytes(path["efidOrPath"]).hex().upper(), int(path["index"]), int(path["length"])]
serial = cert["typeAttributes"]["serialNumber"]
if serial.isValue:
    fields.append(encoder.encode(serial)[2:].hex().upper())
print(*fields)
