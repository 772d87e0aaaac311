"""Decodes what isolib_pin_describe_dump prints with pyasn1 and compares the
PIN-parameters record (PDU 13) and the PIN marker (PDU 2) with what each PIN
object should give.

usage: describe_records.py DUMP_PROGRAM PYASN1_RECORDS_DIR
"""
import subprocess
import sys

from pyasn1.codec.ber import decoder

FLAGS = ["caseSensitive", "local", "changeDisabled", "unblockDisabled", "initialized", "needsPadding",
         "unblockingPin", "soPin", "disableAllowed", "integrityProtected", "confidentialityProtected",
         "exchangeRefData"]
OID = "1.0.24727.3.0.0.7"


def flags(word):
    return {name: bool(word & (0x800 >> k)) for k, name in enumerate(FLAGS)}


# name: (minLength, maxLength, maxRetries, retriesLeft, label, flag word)
EXPECTED = {
    "plain": (4, 0, 3, 2, None, 0),
    "bounded_labelled": (6, 8, 5, 4, b"User PIN", 0x881),
    "all_flags": (0, 15, 10, 9, b"", 0xFFF),
}
for k in range(12):
    EXPECTED["flag%d" % k] = (4, 0, 3, 3, None, 0x800 >> k)


def main():
    program, records_dir = sys.argv[1], sys.argv[2]
    sys.path.insert(0, records_dir)
    import records

    output = subprocess.run([program], check=True, capture_output=True, text=True).stdout
    failures = 0
    seen = set()
    for line in output.splitlines():
        name, parameters_hex, marker_hex = line.split(" ")
        seen.add(name)
        parameters, rest = decoder.decode(bytes.fromhex(parameters_hex), asn1Spec=records.PinParameters)
        assert not rest
        marker, rest = decoder.decode(bytes.fromhex(marker_hex), asn1Spec=records.PinMarker)
        assert not rest
        got_parameters = (str(parameters["protocol"]), str(parameters["protocol2"]), int(parameters["minLength"]),
                          int(parameters["maxLength"]), bytes(parameters["data"]), int(parameters["maxRetries"]),
                          int(parameters["retriesLeft"]))
        minimum, maximum, retries, left, label, word = EXPECTED[name]
        want_parameters = (OID, OID, minimum, maximum, b"\x00", retries, left)
        got_label = bytes(marker["label"]) if marker["label"].isValue else None
        got_flags = {}
        for flag in FLAGS:
            assert marker[flag].isValue, "%s: flag %s absent" % (name, flag)
            got_flags[flag] = bool(marker[flag])
        if got_parameters != want_parameters or got_label != label or got_flags != flags(word):
            failures += 1
            print("%s: got %r %r %r" % (name, got_parameters, got_label, got_flags))
    if set(EXPECTED) - seen:
        failures += 1
        print("missing cases: %s" % sorted(set(EXPECTED) - seen))
    print("%d cases, %d failed" % (len(seen), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
