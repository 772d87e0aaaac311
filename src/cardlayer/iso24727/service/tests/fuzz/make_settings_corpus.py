#!/usr/bin/env python3
"""Writes the seeds of cardhub_settings_fuzz: configuration files with the
section ISO24727S, each key, values out of range and broken syntax."""
import os

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "settings-corpus")


def section(*lines, name=b"ISO24727S"):
    return name + b"\n{\n" + b"".join(b"    " + l + b"\n" for l in lines) + b"}\n"


seeds = {
    "every-key": section(b"KeyAgreementTimeout 250", b"RequestTimeout 1500", b"IdleWorkerTime \" 900 \"",
                         b"MaxConnections 8", b"MaxBufferedBytes 1048576"),
    "limits": section(b"KeyAgreementTimeout 2147483647", b"RequestTimeout 1", b"IdleWorkerTime 0002147483647",
                      b"MaxConnections 1000000", b"MaxBufferedBytes 18446744073709551615"),
    "out-of-range": section(b"KeyAgreementTimeout 0", b"RequestTimeout 2147483648", b"IdleWorkerTime -3",
                            b"MaxConnections 1000001", b"MaxBufferedBytes 65535"),
    "too-long": section(b"MaxBufferedBytes 18446744073709551616", b"RequestTimeout 99999999999999999999",
                        b"MaxConnections 00000000000000000000000000000000000001"),
    # Found by the fuzzer: a size past the largest that once wrapped into range.
    "wrapped-size": section(b"MaxBufferedBytes 18846744073709551616", b"RequestTimeout 99999999999999999999",
                            b"MaxConnections 00000000000000000000000000000000000001"),
    "not-numbers": section(b"KeyAgreementTimeout 2x", b"RequestTimeout \"\"", b"IdleWorkerTime 1e3",
                           b"MaxConnections 0x10", b"MaxBufferedBytes \"65536 1\""),
    "other-sections": b"Logging\n{\n    Level 3\n}\n"
    + section(b"RequestTimeout 700", b"Unknown 5", b"MaxConnections\n    {\n        Nested 1\n    }")
    + b"; comment\nISO24727S.RequestTimeout 9\n",
    "unclosed": b"ISO24727S\n{\n    MaxConnections 3\n",
    "stray-brace": b"}\nISO24727S { RequestTimeout 10 }\n",
    "escapes": section(b"RequestTimeout \"\\t12\\n\"", b"MaxConnections \"4\" \\", b"    \"5\""),
    "empty": b"",
}
os.makedirs(here, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
