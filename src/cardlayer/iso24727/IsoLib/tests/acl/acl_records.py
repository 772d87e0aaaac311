"""Decodes every access-control list that isolib_acl_dump prints with pyasn1
and compares it with the record each case expects.

usage: acl_records.py DUMP_PROGRAM PYASN1_RECORDS_DIR
"""
import subprocess
import sys

from pyasn1.codec.ber import decoder

CARD = "Card Application Service"
NAMED = "Named Data Service"
CRYPTO = "Cryptographic Service"
DID = "Differential-Identity Service"
AUTH = "Authorization Service"
ANY = "any service"


def did(name):
    return ("did", name)


# Entries in encoded order: the last rule's groups first, within one rule
# the groups in descending order of their names; And and Or lists reversed;
# the codes of one entry in the order they were produced.
EXPECTED = {
    "card_management_no_rules": [
        (NAMED, [22, 24, 23, 25], "always"),
        (DID, [38], "always"),
        (CRYPTO, [33], "always"),
        (CARD, [13, 16, 20, 17, 18, 14, 15, 19, 21], "always"),
    ],
    "card_management_two_rules": [
        (NAMED, [25], "never"),
        (CARD, [15, 19], "never"),
        (NAMED, [22, 24, 23], "always"),
        (DID, [38], "always"),
        (CRYPTO, [33], "always"),
        (CARD, [13, 16, 20, 17, 18, 14, 21], "always"),
    ],
    # The card-management application: its two rules give the same pairs.
    "pallix_application": [
        (NAMED, [25], "never"),
        (CARD, [15, 19], "never"),
        (NAMED, [22, 24, 23], "always"),
        (DID, [38], "always"),
        (CRYPTO, [33], "always"),
        (CARD, [13, 16, 20, 17, 18, 14, 21], "always"),
    ],
    "pin_rules": [
        (DID, [44, 45], ("and", [("not", "never"), did(b"\x01")])),
        (DID, [41, 42], ("or", [did(b"SO"), did(b"\x01")])),
        (DID, [40], did(b"\x01")),
    ],
    "generic_cryptography": [
        (DID, [40, 39, 41, 43], did(b"K1")),
        (CRYPTO, [32, 35], did(b"K1")),
    ],
    "dsi": [
        (NAMED, [28], "never"),
        (NAMED, [29], did(b"0100")),
        (NAMED, [30], "always"),
    ],
    "mixed_services": [
        (ANY, [50, 48, 3], "always"),
        (CARD, [7], "always"),
        (AUTH, [46], "always"),
    ],
    "nested": [
        (DID, [44, 45], ("or", [("not", did(b"noname")),
                                ("and", ["always", did(b"C"), did(b"B")]),
                                did(b"A")])),
    ],
    "generic_application": None,
    "unmapped_bits": None,
}


def condition(value):
    kind = value.getName()
    inner = value.getComponent()
    if kind in ("always", "never"):
        assert bool(inner), kind + " must be TRUE"
        return kind
    if kind == "didAuthentication":
        name = inner["didName"]
        assert name.getName() == "unbounded", "the [1] name alternative"
        assert inner["didScope"].getName() == "local", "the [0] scope alternative"
        assert bool(inner["authenticated"]), "authenticated TRUE"
        return did(bytes(name.getComponent().asOctets()))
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
        expected = EXPECTED[name]
        if rest == "-":
            got = None
        else:
            value, remainder = decoder.decode(bytes.fromhex(rest), asn1Spec=records.AccessControlList)
            assert not remainder, name
            got = [(str(entry["serviceName"]), [int(a) for a in entry["actions"]], condition(entry["condition"]))
                   for entry in value]
        if got != expected:
            failures += 1
            print("%s:\n  expected %r\n  got      %r" % (name, expected, got))
    missing = set(EXPECTED) - seen
    if missing:
        failures += 1
        print("cases not printed: %s" % sorted(missing))
    print("%d cases, %d failed" % (len(seen), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
