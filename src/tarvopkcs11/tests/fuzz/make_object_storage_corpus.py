"""Seeds for tarvopkcs11_object_storage_fuzz: a data object's record from
../data/objectstorage (made with pyasn1) with a value, the same record over
openssl-made certificates, a record with only a label, and broken records.
Run in this directory."""
import os

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "objectstorage")
record = bytes.fromhex(open(os.path.join(DATA, "data_record.hex")).read().strip())
label_only = bytes([0x30, 0x08, 0xA3, 0x06, 0x04, 0x04]) + b"cert"
certificates = [open(os.path.join(DATA, n), "rb").read() for n in ("rsa1024.der", "rsa2048.der")]


def seed(name, selector, rec, value):
    with open(os.path.join("object_storage_corpus", name), "wb") as out:
        out.write(bytes([selector]) + len(rec).to_bytes(2, "big") + rec + value)


seed("public_data", 1, record, b"value")
seed("private_data", 2, record, b"\x00\x01\x02")
seed("certificate_1024", 0, label_only, certificates[0])
seed("certificate_2048", 0, record, certificates[1])
seed("certificate_not_der", 0, label_only, b"not a certificate")
seed("record_truncated", 1, record[:-1], b"v")
seed("record_long_length", 0, bytes([0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF]), b"")


# Templates (first byte 0x80 + class index), entries of type index, length
# and value; type indexes as in ObjectStorageFuzz.cpp's kTypes.
def template(name, class_index, entries):
    body = b"".join(bytes([t, len(v)]) + v for t, v in entries)
    with open(os.path.join("object_storage_corpus", name), "wb") as out:
        out.write(bytes([0x80 | class_index]) + body)


template("template_data", 0, [(1, b"value"), (2, b"ab"), (3, b"label"), (4, b"\x01"), (5, b"\x01")])
template("template_private_data", 0, [(1, b"v"), (4, b"\x01"), (3, b"\x00")])
template("template_certificate", 1, [(1, certificates[0][:255]), (3, b"c")])
template("template_secret_key", 3, [(3, b"k")])
