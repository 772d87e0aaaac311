#!/usr/bin/env python3
"""Writes the CAP file fixtures of the CAP library tests.

The components are made by hand as the Java Card CAP format lays them out
(tag, two-byte size, contents); only the Header and Applet components carry
fields the library reads. The archives are written with Python's zipfile
and with Info-ZIP's zip, and each one is checked with `unzip -l` and
`unzip -t` (the deliberately broken ones must fail the test).

Run from anywhere: python3 make_fixtures.py
"""
import io
import os
import shutil
import struct
import subprocess
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
FOLDER = "com/tarvo/demo/javacard/"
PACKAGE_AID = bytes.fromhex("A000000623010101")
APPLET_AID = PACKAGE_AID + b"\x01"
LOAD_ORDER = ["Header.cap", "Directory.cap", "Import.cap", "Applet.cap", "Class.cap", "Method.cap",
              "StaticField.cap", "Export.cap", "ConstantPool.cap", "RefLocation.cap", "Descriptor.cap"]
MANIFEST = b"Manifest-Version: 1.0\r\nJava-Card-CAP-Creation-Time: fixture\r\n\r\n"


def component(tag, body):
    return bytes([tag]) + struct.pack(">H", len(body)) + body


def pattern(tag, size, spread=256):
    # Deterministic contents that compress only partly.
    value, out = tag * 7919 + 1, bytearray()
    for _ in range(size):
        value = (value * 1103515245 + 12345) & 0x7FFFFFFF
        out.append((value >> 16) % spread)
    return bytes(out)


def header(aid=PACKAGE_AID, trailer=b"\x0ecom/tarvo/demo"):
    body = b"\xde\xca\xff\xed" + bytes([1, 2, 0x04, 0, 1, len(aid)]) + aid + trailer
    return component(1, body)


def applet(aids=(APPLET_AID,)):
    body = bytes([len(aids)])
    for aid in aids:
        body += bytes([len(aid)]) + aid + b"\x00\x2a"
    return component(3, body)


def components(method_size=120, pool_size=60, spread=64):
    sizes = {"Directory.cap": (2, 31), "Import.cap": (4, 14), "Class.cap": (6, 40), "Method.cap": (7, method_size),
             "StaticField.cap": (8, 13), "Export.cap": (10, 20), "ConstantPool.cap": (5, pool_size),
             "RefLocation.cap": (9, 25), "Descriptor.cap": (11, 90)}
    result = {"Header.cap": header(), "Applet.cap": applet()}
    for name, (tag, size) in sizes.items():
        result[name] = component(tag, pattern(tag, size, spread))
    return result


def write_zip(path, entries, method=zipfile.ZIP_DEFLATED):
    """entries: list of (name, bytes); names ending in "/" are folder entries
    as Java tools write them (no MS-DOS directory attribute)."""
    with zipfile.ZipFile(path, "w", method) as archive:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_STORED if name.endswith("/") else method
            info.external_attr = 0o644 << 16
            archive.writestr(info, data)


def package_entries(parts, manifest=True, folders=True, order=None):
    entries = []
    if folders:
        entries += [("META-INF/", b"")] if manifest else []
        entries += [("com/", b""), ("com/tarvo/", b""), ("com/tarvo/demo/", b""), (FOLDER, b"")]
    if manifest:
        entries.append(("META-INF/MANIFEST.MF", MANIFEST))
    names = order or sorted(parts)
    entries += [(FOLDER + name, parts[name]) for name in names if name in parts]
    return entries


def load_file_data_block(parts):
    body = b"".join(parts[name] for name in LOAD_ORDER if name in parts)
    return b"\xc4\x82" + struct.pack(">H", len(body) & 0xFFFF) + body


def write_infozip(path, parts):
    stage = tempfile.mkdtemp()
    try:
        os.makedirs(os.path.join(stage, "META-INF"))
        os.makedirs(os.path.join(stage, FOLDER))
        with open(os.path.join(stage, "META-INF", "MANIFEST.MF"), "wb") as out:
            out.write(MANIFEST)
        for name, data in parts.items():
            with open(os.path.join(stage, FOLDER, name), "wb") as out:
                out.write(data)
        for root, dirs, files in os.walk(stage):
            for name in dirs + files:
                os.utime(os.path.join(root, name), (1704067200, 1704067200))
        if os.path.exists(path):
            os.remove(path)
        subprocess.run(["zip", "-q", "-r", "-X", path, "META-INF", "com"], cwd=stage, check=True)
    finally:
        shutil.rmtree(stage)


def patch_central(data, field_offset, value, fmt="<I"):
    """Overwrites a field of every central-directory record."""
    out = bytearray(data)
    at = out.find(b"PK\x01\x02")
    while at >= 0:
        struct.pack_into(fmt, out, at + field_offset, value)
        at = out.find(b"PK\x01\x02", at + 4)
    return bytes(out)


def zip_bytes(entries, method=zipfile.ZIP_DEFLATED):
    buffer = io.BytesIO()
    write_zip(buffer, entries, method)
    return buffer.getvalue()


def save(name, data):
    with open(os.path.join(HERE, name), "wb") as out:
        out.write(data)


def check(name, intact=True, empty=False, listing=None):
    path = os.path.join(HERE, name)
    listed = subprocess.run(["unzip", "-l", path], capture_output=True, text=True)
    tested = subprocess.run(["unzip", "-t", path], capture_output=True, text=True)
    if listing:
        # unzip believes the directory: it lists the size the test relies on.
        ok = listing in listed.stdout
    elif empty:
        # unzip warns (status 1) about an archive without entries.
        ok = "zipfile is empty" in tested.stderr + tested.stdout and listed.returncode == 1
    elif intact:
        ok = listed.returncode == 0 and tested.returncode == 0
    else:
        ok = tested.returncode != 0
    if not ok:
        raise SystemExit(f"{name}: unzip says\n{listed.stdout}{listed.stderr}{tested.stdout}{tested.stderr}")


# The token applet that the PKCS#11 module reloads: its package and applet
# class AIDs are fixed.
TOKEN_PACKAGE_AID = bytes.fromhex("F2D8470019AA0403040103")
TOKEN_CLASS_AID = bytes.fromhex("F2D8470019AB040304010301")


def write_token_applet():
    parts = components()
    parts["Header.cap"] = header(TOKEN_PACKAGE_AID)
    parts["Applet.cap"] = applet([TOKEN_CLASS_AID])
    write_zip(os.path.join(HERE, "token_applet.cap"), package_entries(parts))
    check("token_applet.cap")


def main():
    parts = components()
    fixtures = []

    write_zip(os.path.join(HERE, "full_zipfile.cap"), package_entries(parts, order=list(reversed(LOAD_ORDER))))
    fixtures.append("full_zipfile.cap")
    write_infozip(os.path.join(HERE, "full_infozip.cap"), parts)
    fixtures.append("full_infozip.cap")
    save("full.lfdb.hex", (load_file_data_block(parts).hex().upper() + "\n").encode())

    write_zip(os.path.join(HERE, "no_manifest.cap"), package_entries(parts, manifest=False))
    fixtures.append("no_manifest.cap")

    minimal = {k: v for k, v in parts.items() if k not in ("Applet.cap", "Export.cap", "Descriptor.cap")}
    write_zip(os.path.join(HERE, "minimal.cap"), package_entries(minimal, manifest=False, folders=False))
    fixtures.append("minimal.cap")
    save("minimal.lfdb.hex", (load_file_data_block(minimal).hex().upper() + "\n").encode())

    no_method = {k: v for k, v in parts.items() if k != "Method.cap"}
    write_zip(os.path.join(HERE, "no_method.cap"), package_entries(no_method))
    fixtures.append("no_method.cap")

    # Components of more than 65,535 bytes together.
    oversize = components(method_size=40000, pool_size=30000, spread=4)
    write_zip(os.path.join(HERE, "oversize.cap"), package_entries(oversize, folders=False))
    fixtures.append("oversize.cap")

    # About 65,000 bytes of components: the largest loadable kind of package.
    large = components(method_size=64400, spread=16)
    write_zip(os.path.join(HERE, "large.cap"), package_entries(large))
    fixtures.append("large.cap")

    write_zip(os.path.join(HERE, "duplicate.cap"),
              [("a/Header.cap", b"first"), ("b/Header.cap", b"second"), ("b/Other.cap", b"other")])
    write_zip(os.path.join(HERE, "case.cap"), [("pkg/header.cap", parts["Header.cap"]), ("pkg/HEADER.CAP", b"x")])
    write_zip(os.path.join(HERE, "empty_entry.cap"), [("pkg/Empty.cap", b""), ("pkg/Some.cap", b"some")])
    write_zip(os.path.join(HERE, "empty_archive.cap"), [])
    write_zip(os.path.join(HERE, "big_entry.cap"), [("pkg/Big.bin", pattern(42, 3000))])
    write_zip(os.path.join(HERE, "backslash.cap"), [("pkg\\sub\\Back.cap", b"back"), ("Plain.cap", b"plain")])
    fixtures += ["duplicate.cap", "case.cap", "empty_entry.cap", "big_entry.cap", "backslash.cap"]

    # The answers on the package and applet AIDs.
    def aid_case(name, head=None, app=None):
        entries = []
        if head is not None:
            entries.append(("pkg/Header.cap", head))
        if app is not None:
            entries.append(("pkg/Applet.cap", app))
        write_zip(os.path.join(HERE, name), entries)
        fixtures.append(name)

    aid4, aid5, aid16, aid17 = (bytes(range(0xA0, 0xA0 + n)) for n in (4, 5, 16, 17))
    aid_case("aid4.cap", header(aid4), applet([aid4]))
    aid_case("aid5.cap", header(aid5), applet([aid5]))
    aid_case("aid16.cap", header(aid16), applet([aid16]))
    aid_case("aid17.cap", header(aid17), applet([aid17]))
    # Thirteen header bytes whose AID length says 5: nothing of the AID left.
    aid_case("header13.cap", header(aid5, b"")[:13])
    aid_case("two_applets.cap", None, applet([APPLET_AID, aid5]))
    aid_case("short_parts.cap", header()[:12], applet()[:3])
    aid_case("applet_cut.cap", None, applet()[:5 + 4])
    aid_case("applet_size0.cap", None, b"\x03\x00\x00" + applet()[3:])

    # A corrupted entry: its stored bytes no longer match the CRC.
    data = bytearray(zip_bytes([("pkg/Header.cap", parts["Header.cap"])], zipfile.ZIP_STORED))
    name_length, extra_length = struct.unpack_from("<HH", data, 26)
    data[30 + name_length + extra_length + 5] ^= 0xFF
    save("corrupt.cap", bytes(data))
    # A deflated entry whose first block claims the reserved block type.
    data = bytearray(zip_bytes([("pkg/Method.cap", parts["Method.cap"])]))
    name_length, extra_length = struct.unpack_from("<HH", data, 26)
    data[30 + name_length + extra_length] = 0xFF
    save("corrupt_deflate.cap", bytes(data))

    # Directories that claim more than the library unpacks. Central-directory
    # record: uncompressed size at offset 24.
    one = zip_bytes([("pkg/Small.cap", b"small")], zipfile.ZIP_STORED)
    save("declared_entry.cap", patch_central(one, 24, 1024 * 1024 + 1))
    save("declared_4gib.cap", patch_central(one, 24, 0xFFFFFFFF))
    seventeen = zip_bytes([(f"pkg/Part{i:02}.cap", b"p") for i in range(17)], zipfile.ZIP_STORED)
    save("declared_total.cap", patch_central(seventeen, 24, 1024 * 1024))
    # End of central directory: entries on this disk at 8, in total at 10.
    two = bytearray(zip_bytes([("pkg/A.cap", b"a"), ("pkg/B.cap", b"b")]))
    end = two.rfind(b"PK\x05\x06")
    struct.pack_into("<HH", two, end + 8, 5000, 5000)
    save("many_entries.cap", bytes(two))

    for name in fixtures:
        check(name)
    check("empty_archive.cap", empty=True)
    for name in ("corrupt.cap", "corrupt_deflate.cap", "many_entries.cap"):
        check(name, intact=False)
    check("declared_entry.cap", listing="1048577")
    check("declared_4gib.cap", listing="4294967295")
    check("declared_total.cap", listing="17825792")
    write_token_applet()


if __name__ == "__main__":
    main()
