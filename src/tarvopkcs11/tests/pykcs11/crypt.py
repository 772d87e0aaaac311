# Cryptography through PyKCS11 on the rig's test application, each result
# checked by the openssl command line. The configured pair 4B31 ("K1") is
# given a label and its usage first (stored on the card), then: RSA
# encryption under its public key deciphered by `openssl pkeyutl -decrypt`,
# an `openssl pkeyutl -encrypt` cryptogram deciphered on the card,
# verification of an `openssl dgst -sha256 -sign` signature (and of a
# changed one), session AES and DES3 keys from known bytes equal to
# `openssl enc` both ways, verify-recover when the wrapper has it; then the
# key records: both pairs read back from their DIDs with their attributes,
# and the pair 02 (imported by pkcs11-tool) renamed to 03 by CKA_ID (private
# key first).
# Arguments: module path, user PIN, work directory (key.pem of the pair
# 4B31, key2.pem of the pair 02, key.enc, data.bin, data.sig).
import os
import subprocess
import sys

import PyKCS11
from PyKCS11 import LowLevel
from PyKCS11.LowLevel import (CKA_CLASS, CKA_DECRYPT, CKA_ENCRYPT, CKA_ID, CKA_KEY_TYPE, CKA_LABEL,
                              CKA_MODULUS, CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT, CKA_SIGN, CKA_TOKEN, CKA_VALUE,
                              CKA_VERIFY, CKF_RW_SESSION, CKF_SERIAL_SESSION, CKK_AES, CKK_DES3, CKK_RSA,
                              CKM_AES_CBC_PAD, CKM_DES3_CBC, CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS,
                              CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKO_SECRET_KEY)

module, pin, work = sys.argv[1], sys.argv[2], sys.argv[3]
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
slot = lib.getSlotList(tokenPresent=True)[0]
s = lib.openSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION)
s.login(pin)


def path(name):
    return os.path.join(work, name)


def openssl(*arguments, data=None):
    return subprocess.run(["openssl"] + list(arguments), input=data, stdout=subprocess.PIPE,
                          check=True).stdout


def key(cls, ident):
    found = s.findObjects([(CKA_CLASS, cls), (CKA_ID, ident)])
    return found[0] if len(found) == 1 else None


def step(function):
    """Runs one check; a failure is printed and the next check still runs."""
    try:
        function()
    except Exception as e:  # the wrappers' own error types
        print(function.__name__, "failed:", type(e).__name__, e)


public, private = key(CKO_PUBLIC_KEY, b"K1"), key(CKO_PRIVATE_KEY, b"K1")


def attributes():
    # The configured pair carries no usage until it is given one.
    s.setAttributeValue(private, [(CKA_LABEL, "rigkey"), (CKA_DECRYPT, True), (CKA_SIGN, True)])
    s.setAttributeValue(public, [(CKA_LABEL, "rigkey"), (CKA_ENCRYPT, True), (CKA_VERIFY, True)])
    print("attributes set")


def rsa_encrypt():
    # Encrypted with the public key, deciphered by openssl.
    plain = b"enciphered by the module"
    cryptogram = bytes(s.encrypt(public, plain, PyKCS11.Mechanism(CKM_RSA_PKCS)))
    with open(path("py.enc"), "wb") as out:
        out.write(cryptogram)
    print("rsa encrypt", len(cryptogram),
          openssl("pkeyutl", "-decrypt", "-inkey", path("key.pem"), "-in", path("py.enc")) == plain)


def rsa_decrypt():
    # openssl's cryptogram deciphered on the card.
    cryptogram = open(path("key.enc"), "rb").read()
    print("rsa decrypt", bytes(s.decrypt(private, cryptogram, PyKCS11.Mechanism(CKM_RSA_PKCS))) == b"rig plain text")


def verify():
    # openssl's signature, then a changed one.
    data = open(path("data.bin"), "rb").read()
    signature = bytearray(open(path("data.sig"), "rb").read())
    sha256 = PyKCS11.Mechanism(CKM_SHA256_RSA_PKCS)
    good = s.verify(public, data, bytes(signature), sha256)
    signature[10] ^= 1
    print("verify", good, s.verify(public, data, bytes(signature), sha256))


def secret_keys():
    # Session keys from known bytes, both ways against openssl enc.
    text = b"The quick brown fox jumps over a dog."
    for name, key_type, mechanism, cipher, key_hex, iv_hex, message in (
            ("AES", CKK_AES, CKM_AES_CBC_PAD, "-aes-128-cbc", "000102030405060708090a0b0c0d0e0f",
             "f0e0d0c0b0a090807060504030201000", text),
            ("DES3", CKK_DES3, CKM_DES3_CBC, "-des-ede3-cbc",
             "0123456789abcdeffedcba98765432100011223344556677", "1122334455667788", text[:32])):
        secret = s.createObject([(CKA_CLASS, CKO_SECRET_KEY), (CKA_KEY_TYPE, key_type), (CKA_TOKEN, False),
                                 (CKA_ENCRYPT, True), (CKA_DECRYPT, True), (CKA_VALUE, bytes.fromhex(key_hex))])
        mech = PyKCS11.Mechanism(mechanism, bytes.fromhex(iv_hex))
        enciphered = bytes(s.encrypt(secret, message, mech))
        pad = [] if name == "AES" else ["-nopad"]
        expected = openssl("enc", "-e", cipher, "-K", key_hex, "-iv", iv_hex, *pad, data=message)
        back = bytes(s.decrypt(secret, expected, mech))
        print("secret", name, enciphered == expected, back == message)
        s.destroyObject(secret)


def read_back():
    # The key pairs as the card's key DIDs give them back.
    for ident, pem in ((b"K1", "key.pem"), (b"\x02", "key2.pem")):
        text = openssl("rsa", "-in", path(pem), "-noout", "-modulus").decode()
        modulus = bytes.fromhex(text.split("=")[1].strip())
        private_key, public_key = key(CKO_PRIVATE_KEY, ident), key(CKO_PUBLIC_KEY, ident)
        if private_key is None or public_key is None:
            print("key", ident.hex(), "missing", private_key, public_key)
            continue
        label, n, e, bits, kind = s.getAttributeValue(
            public_key, [CKA_LABEL, CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_MODULUS_BITS, CKA_KEY_TYPE])
        plabel, pn, decrypt = s.getAttributeValue(private_key, [CKA_LABEL, CKA_MODULUS, CKA_DECRYPT])
        print("key", ident.hex(), label, plabel, bytes(n) == modulus, bytes(pn) == modulus, bytes(e).hex(), bits,
              kind == CKK_RSA, decrypt)


def rename():
    # The pair 02 renamed by CKA_ID, the private key first: the card renames
    # the DID, so the public key reads back as 03 too and its own rename
    # finds its partner already renamed.
    def found():
        return (key(CKO_PRIVATE_KEY, b"\x02"), key(CKO_PUBLIC_KEY, b"\x02"),
                key(CKO_PRIVATE_KEY, b"\x03") is not None, key(CKO_PUBLIC_KEY, b"\x03") is not None)
    s.setAttributeValue(key(CKO_PRIVATE_KEY, b"\x02"), [(CKA_ID, b"\x03")])
    print("renamed", *found())
    s.setAttributeValue(key(CKO_PUBLIC_KEY, b"\x03"), [(CKA_ID, b"\x03")])
    print("partner renamed", *found())


for check in (attributes, rsa_encrypt, rsa_decrypt, verify, secret_keys, read_back, rename):
    step(check)
# Verify-recover: PyKCS11 has no wrapper for C_VerifyRecover.
print("verify recover", "available" if hasattr(LowLevel.CPKCS11Lib, "C_VerifyRecover") else "skipped")
s.logout()
print("done")
