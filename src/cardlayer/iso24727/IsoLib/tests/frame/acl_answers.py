"""Decodes the connection's getACL answers that isolib_frame_acl_dump prints
with pyasn1 as PDU 5 (AccessControlList) and compares them with what each
target's rules grant.

usage: acl_answers.py DUMP_PROGRAM PYASN1_RECORDS_DIR
"""
import subprocess
import sys

from pyasn1.codec.ber import decoder

CARD = "Card Application Service"
NAMED = "Named Data Service"
DID = "Differential-Identity Service"


def did(name):
    return ("did", name)


EXPECTED = {
    "data_set": [(NAMED, [22, 23], ("not", did(b"PIN")))],
    "dsi": [(NAMED, [26, 27], did(b"PIN"))],
    "did": [(DID, [38, 41], did(b"SO PIN"))],
    # Rules in reverse order, an Or's list reversed.
    "application": [(CARD, [7, 13], ("or", [did(b"SO PIN"), did(b"PIN")])), (CARD, [7, 13], "always")],
    # Rules that grant no code: an empty answer.
    "did_silent": None,
}


def condition(value):
    kind = value.getName()
    inner = value.getComponent()
    if kind in ("always", "never"):
        assert bool(inner), kind + " must be TRUE"
        return kind
    if kind == "didAuthentication":
        return did(bytes(inner["didName"].getComponent().asOctets()))
    if kind == "not":
        return ("not", condition(inner))
    return (kind, [condition(sub) for sub in inner])


def main():
    program, records_dir = sys.argv[1], sys.argv[2]
    sys.path.insert(0, records_dir)
    import records

    output = subprocess.run([program], check=True, capture_output=True, text=True).stdout
    seen = set()
    failures = 0
    for line in output.splitlines():
        name, _, rest = line.partition(" ")
        seen.add(name)
        if rest == "-":
            got = None
        else:
            value, remainder = decoder.decode(bytes.fromhex(rest), asn1Spec=records.PDUS[5])
            if remainder:
                failures += 1
                print("%s: %d bytes after the list" % (name, len(remainder)))
            got = [(str(entry["serviceName"]), [int(a) for a in entry["actions"]], condition(entry["condition"]))
                   for entry in value]
        if got != EXPECTED.get(name, "unknown case"):
            failures += 1
            print("%s:\n  expected %r\n  got      %r" % (name, EXPECTED.get(name), got))
    missing = set(EXPECTED) - seen
    if missing:
        failures += 1
        print("cases not printed: %s" % sorted(missing))
    print("%d cases, %d failed" % (len(seen), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
