"""Decodes attribute records (PDU 1) with pyasn1 for the object storage rig
test: reads lines "<name> <record hex>" from the file given, prints one line
"<name> <field> <value hex>" per present field (booleans and integers as
one byte).

usage: decode_records.py PYASN1_RECORDS_DIR FILE
"""
import sys

from pyasn1.codec.ber import decoder


def main():
    sys.path.insert(0, sys.argv[1])
    import records

    for line in open(sys.argv[2]):
        name, der = line.split()
        record, rest = decoder.decode(bytes.fromhex(der), asn1Spec=records.PKCS11Attributes)
        if rest:
            print(name, "rest", bytes(rest).hex().upper())
        for field in record:
            value = record[field]
            if not value.isValue:
                continue
            if isinstance(value, (int,)) or hasattr(value, "hasValue") and str(type(value).__name__) in (
                    "Integer", "Boolean"):
                data = bytes([int(value) & 0xFF])
            else:
                data = bytes(value)
            print(name, field, data.hex().upper())


if __name__ == "__main__":
    main()
