"""Decodes with pyasn1 the crypto markers (PDU 24) that
isolib_keypair_describe_dump prints and compares each with what the DID's
keys should give.

usage: describe_records.py DUMP_PROGRAM PYASN1_RECORDS_DIR
"""
import subprocess
import sys

from pyasn1.codec.ber import decoder

OID = "1.0.24727.3.0.0.2"
RSA = "1.2.840.113549.1.1.1"


def pattern(length):
    return bytes([0xC0] + [i & 0xFF for i in range(1, length - 1)] + [0x01])


def present(record, field):
    """Whether an optional component was in the encoding (an empty SEQUENCE
    of optional parts counts as a value in pyasn1)."""
    return record.getComponentByName(field, default=None, instantiate=False) is not None


def bits(value, width):
    """The set bits of a BIT STRING, after checking its width."""
    assert len(value) == width, "width %d, not %d" % (len(value), width)
    return sorted(k for k, bit in enumerate(value) if bit)


def attributes(record):
    got = {}
    for field in ("label", "subject"):
        if present(record, field):
            got[field] = record[field].asOctets() if hasattr(record[field], "asOctets") else bytes(record[field])
    for field in ("startDate", "endDate"):
        if present(record, field):
            got[field] = str(record[field])
    assert present(record, "usage"), "usage is always there"
    got["usage"] = bits(record["usage"], 10)
    if present(record, "accessFlags"):
        got["access"] = bits(record["accessFlags"], 9)
    for field in ("keyReference", "otherFlags", "otherIdentifiers"):
        assert not present(record, field), field
    return got


def public_part(pair):
    if not present(pair, "publicKey"):
        return None
    part = pair["publicKey"]
    value = part["publicKeyValue"]
    return (bytes(value["modulus"]), bytes(value["publicExponent"]), attributes(part["publicKeyAttributes"]))


def private_part(pair):
    if not present(pair, "privateKey"):
        return None
    part = pair["privateKey"]
    value = None
    if present(part, "privateKeyValue"):
        v = part["privateKeyValue"]
        value = (int(v["version"]), bytes(v["modulus"]), bytes(v["publicExponent"]),
                 tuple(bytes(v[n]) for n in "privateExponent prime1 prime2 exponent1 exponent2 coefficient".split()))
    return (value, attributes(part["privateKeyAttributes"]))


MODULUS = pattern(256)
E = b"\x01\x00\x01"
PRIVATE_VALUE = (0, MODULUS, E, (b"",) * 6)
# name: (didName, public part, private part, key objects read)
EXPECTED = {
    "pair": (b"\x4B\x01",
             (MODULUS, E, {"label": b"Signing key", "subject": b"CN=Tester", "startDate": "20240229000000Z",
                           "endDate": "20301231000000Z", "usage": [0, 3, 9], "access": [0, 3]}),
             (PRIVATE_VALUE, {"usage": list(range(10)), "access": [7, 8]}), 2),
    "public_only": (b"\x4B\x01", (MODULUS, E, {"usage": []}), None, 1),
    "private_only": (b"\x4B\x01", None, (None, {"usage": [1], "access": [4, 7]}), 1),
    "public_unnamed": (b"\x77", (MODULUS, E, {"usage": []}), (PRIVATE_VALUE, {"usage": []}), 2),
}


def main():
    program, records_dir = sys.argv[1], sys.argv[2]
    sys.path.insert(0, records_dir)
    import records

    output = subprocess.run([program], check=True, capture_output=True, text=True).stdout
    failures = 0
    seen = set()
    markers = {}
    for line in output.splitlines():
        fields = line.split(" ")
        if fields[1] == "reads":
            if int(fields[2]) != EXPECTED[fields[0]][3]:
                failures += 1
                print("%s: %s key objects read, not %d" % (fields[0], fields[2], EXPECTED[fields[0]][3]))
            continue
        name, protocol, protocol2, marker_hex = fields
        markers[name] = marker_hex
        if name.endswith("+again"):
            continue
        seen.add(name)
        marker, rest = decoder.decode(bytes.fromhex(marker_hex), asn1Spec=records.CryptoMarker)
        assert not rest
        assert protocol == OID and protocol2 == OID, name
        assert str(marker["algorithm"]["algorithmId"]) == RSA, name
        assert not present(marker["algorithm"], "algorithmText"), name
        content = marker["keyInfo"]["keyContent"]
        assert not present(content, "containerName"), name
        pair = content["keys"]["asymmetricKey"]["keyPair"]
        got = (bytes(marker["didName"]), public_part(pair), private_part(pair))
        if got != EXPECTED[name][:3]:
            failures += 1
            print("%s:\n  got  %r\n  want %r" % (name, got, EXPECTED[name][:3]))
    for name in seen:
        if markers[name + "+again"] != markers[name]:
            failures += 1
            print("%s: the second describe wrote other bytes" % name)
    if set(EXPECTED) - seen:
        failures += 1
        print("missing: %s" % sorted(set(EXPECTED) - seen))
    print("%d markers checked, %d failures" % (len(seen), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
