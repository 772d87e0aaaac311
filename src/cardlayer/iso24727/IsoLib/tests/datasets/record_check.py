"""Decodes what isolib_container_record_dump prints with pyasn1 and compares
the packed list (PDU 4) and the attribute records (PDU 1) with what the
objects hold.

usage: record_check.py DUMP_PROGRAM PYASN1_RECORDS_DIR
"""
import subprocess
import sys

from pyasn1.codec.ber import decoder


def present(record):
    return {name: record[name] for name in record if record[name].isValue}


def main():
    program, records_dir = sys.argv[1], sys.argv[2]
    sys.path.insert(0, records_dir)
    import records

    output = subprocess.run([program], check=True, capture_output=True, text=True).stdout
    values = dict(line.split(" ", 1) for line in output.splitlines())
    failures = []

    packed, rest = decoder.decode(bytes.fromhex(values["packed"]), asn1Spec=records.ContainerList)
    entries = [(bytes(e["name"]), bytes(e["content"])) for e in packed]
    if rest or entries != [(b"b", b"key-b"), (b"a", b"key-a")]:
        failures.append("packed list: %r" % entries)

    expected = {
        "certificate": {"private": True, "modifiable": True, "label": b"my cert", "id": b"\x01\x02",
                        "certificateType": 0, "subject": b"subject", "issuer": b"issuer",
                        "serialNumber": b"\x05"},
        "data": {"private": True, "modifiable": False, "label": b"data"},
        "bare": {},
    }
    for name, fields in expected.items():
        record, rest = decoder.decode(bytes.fromhex(values[name]), asn1Spec=records.PKCS11Attributes)
        got = {}
        for field, value in present(record).items():
            if field in ("private", "modifiable"):
                got[field] = bool(value)
            elif field == "certificateType":
                got[field] = int(value)
            else:
                got[field] = bytes(value)
        if rest or got != fields:
            failures.append("%s: %r" % (name, got))

    for failure in failures:
        print("FAILED", failure)
    print("%d records checked, %d failed" % (4, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
