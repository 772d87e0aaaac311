"""Cross-checks the PKCS#15 codec against pyasn1 and openssl asn1parse.

For every record of the table: pyasn1 encodes it (DER, then the same with
every constructed TLV in indefinite form, then with every length in the
four-octet long form), followed by two bytes that belong to no record; the
round-trip program decodes each through the codec, carries its access rules
through OssHelper into a fresh list, and encodes it again. All three must
give the same bytes A and the length of the input record, pyasn1 must decode
A to the same value, A must equal pyasn1's DER encoding, and openssl
asn1parse must read A.

usage: crosscheck.py ROUNDTRIP_PROGRAM
"""
import subprocess
import sys

from pyasn1.codec.ber import decoder as ber_decoder
from pyasn1.codec.der import encoder as der_encoder

import records
from cases import CASES

from shared import build, rewrite

TRAILER = b"\x05\x00"


def reads_back(data, spec, expected=None):
    """pyasn1 decodes data to a value whose DER is expected (data itself by
    default). pyasn1 cannot read an untagged open type inside a SEQUENCE,
    nor the standard's TokenInfo where lastUpdate shares tags with other
    components; for those records the bytes are compared only."""
    try:
        decoded, rest = ber_decoder.decode(data, asn1Spec=spec)
        return not rest and der_encoder.encode(decoded) == (expected or data)
    except Exception:  # pylint: disable=broad-except
        return False


def main():
    program = sys.argv[1]
    inputs = []
    for pdu, value in CASES:
        definite = der_encoder.encode(build(records.PDUS[pdu], value))
        for form in (definite, rewrite(definite, True), rewrite(definite, False)):
            inputs.append((pdu, form))
    text = "".join("%d %s\n" % (pdu, (data + TRAILER).hex()) for pdu, data in inputs)
    run = subprocess.run([program], input=text, capture_output=True, text=True)
    if run.returncode != 0:
        print(run.stdout, run.stderr)
        return 1
    answers = run.stdout.splitlines()
    assert len(answers) == len(inputs), (len(answers), len(inputs))
    failures = 0
    for index, (pdu, value) in enumerate(CASES):
        label = "case %d (PDU %d)" % (index, pdu)
        got = answers[3 * index:3 * index + 3]
        if any(not a.startswith("ok ") for a in got):
            print(label, "the codec refused a pyasn1 encoding:", got)
            failures += 1
            continue
        lengths = [int(a.split()[1]) for a in got]
        if lengths != [len(inputs[3 * index + k][1]) for k in range(3)]:
            print(label, "consumed lengths differ from the records':", lengths)
            failures += 1
        encoded = [bytes.fromhex(a.split()[2]) for a in got]
        if len(set(encoded)) != 1:
            print(label, "definite, indefinite and long-form inputs differ:", [e.hex() for e in encoded])
            failures += 1
            continue
        ours = encoded[0]
        spec = records.PDUS[pdu]
        expected = der_encoder.encode(build(spec, value))
        if reads_back(expected, spec) and not reads_back(ours, spec, expected):
            print(label, "pyasn1 reads another value from the codec's bytes", ours.hex())
            failures += 1
        if ours != expected:
            print(label, "the codec's bytes differ from DER:", ours.hex(), expected.hex())
            failures += 1
        parse = subprocess.run(["openssl", "asn1parse", "-inform", "DER"], input=ours, capture_output=True)
        if parse.returncode != 0 or b"Error" in parse.stderr:
            print(label, "openssl asn1parse refuses the codec's bytes:", parse.stderr.decode(errors="replace"))
            failures += 1
    print("%d records, %d failures" % (len(CASES), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
