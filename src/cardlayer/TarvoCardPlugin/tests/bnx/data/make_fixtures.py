#!/usr/bin/env python3
"""Writes the CAP files of the Brellin card tests with the CAP library's own
fixture builder: a complete package whose Header names a package AID of four
bytes (no AID can be read from it, but its LOAD commands can be built).

Run from anywhere: python3 make_fixtures.py
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../../../../CAPFileParser/tests/data"))

import make_fixtures as cap  # noqa: E402


def main():
    parts = cap.components()
    parts["Header.cap"] = cap.header(bytes.fromhex("A0A1A2A3"))
    parts["Applet.cap"] = cap.applet([bytes.fromhex("A0A1A2A3")])
    cap.write_zip(os.path.join(HERE, "short_aid.cap"), cap.package_entries(parts))
    with open(os.path.join(HERE, "short_aid.lfdb.hex"), "w") as out:
        out.write(cap.load_file_data_block(parts).hex().upper() + "\n")


if __name__ == "__main__":
    main()
