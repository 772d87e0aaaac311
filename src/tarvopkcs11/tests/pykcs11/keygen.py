# Keys generated through PyKCS11 on the rig's test application, each
# checked by a third party: a card RSA pair from explicit templates (its
# attributes read back, a card signature verified and a cryptogram of the
# public key deciphered on the card, both against python's cryptography
# package), then AES, DES3, DES, RC2, RC4 and RC5 session keys, each
# encrypting and decrypting, the module's cryptogram deciphered by a third
# party where one has the algorithm (cryptography; openssl's legacy
# provider for RC2; none for RC5). One line per check, then the time of
# each generation in milliseconds, then "done".
# Arguments: module path, user PIN.
import struct
import subprocess
import sys
import time

import PyKCS11
from PyKCS11.LowLevel import (CKA_CLASS, CKA_DECRYPT, CKA_ENCRYPT, CKA_EXTRACTABLE, CKA_ID, CKA_KEY_TYPE, CKA_LABEL, CKA_LOCAL,
                              CKA_MODULUS, CKA_MODULUS_BITS, CKA_PRIVATE, CKA_PUBLIC_EXPONENT, CKA_SENSITIVE,
                              CKA_SIGN, CKA_TOKEN, CKA_VALUE, CKA_VALUE_LEN, CKA_VERIFY, CKF_RW_SESSION,
                              CKF_SERIAL_SESSION, CKK_AES, CKK_DES, CKK_DES3, CKK_RC2, CKK_RC4, CKK_RC5, CKK_RSA,
                              CKM_AES_CBC_PAD, CKM_AES_KEY_GEN, CKM_DES3_CBC, CKM_DES3_KEY_GEN, CKM_DES_CBC_PAD,
                              CKM_DES_KEY_GEN, CKM_RC2_CBC, CKM_RC2_KEY_GEN, CKM_RC4, CKM_RC4_KEY_GEN, CKM_RC5_ECB,
                              CKM_RC5_KEY_GEN, CKM_RSA_PKCS, CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_SHA256_RSA_PKCS,
                              CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKO_SECRET_KEY)
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

module, pin = sys.argv[1], sys.argv[2]
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
slot = lib.getSlotList(tokenPresent=True)[0]
session = lib.openSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION)
session.login(pin)
timings = []


def timed(name, function):
    start = time.perf_counter()
    result = function()
    timings.append((name, (time.perf_counter() - start) * 1000))
    return result


def step(function):
    """Runs one check; a failure is printed and the next check still runs."""
    try:
        function()
    except Exception as e:  # the wrappers' own error types
        print(function.__name__, "failed:", type(e).__name__, e)


def key_pair():
    # An ID with a zero byte names the new key DID.
    ident = b"P\x00K"
    public_template = [(CKA_CLASS, CKO_PUBLIC_KEY), (CKA_KEY_TYPE, CKK_RSA), (CKA_TOKEN, True),
                       (CKA_MODULUS_BITS, 1024), (CKA_PUBLIC_EXPONENT, (0x01, 0x00, 0x01)),
                       (CKA_ENCRYPT, True), (CKA_VERIFY, True), (CKA_LABEL, "pypair"), (CKA_ID, ident)]
    private_template = [(CKA_CLASS, CKO_PRIVATE_KEY), (CKA_KEY_TYPE, CKK_RSA), (CKA_TOKEN, True),
                        (CKA_PRIVATE, True), (CKA_SENSITIVE, True), (CKA_DECRYPT, True), (CKA_SIGN, True),
                        (CKA_LABEL, "pypair"), (CKA_ID, ident)]
    public, private = timed("pair 1024", lambda: session.generateKeyPair(
        public_template, private_template, PyKCS11.Mechanism(CKM_RSA_PKCS_KEY_PAIR_GEN, None)))
    found = [len(session.findObjects([(CKA_CLASS, c), (CKA_ID, ident)])) for c in (CKO_PUBLIC_KEY, CKO_PRIVATE_KEY)]
    print("pair found", *found)
    label, local, bits = session.getAttributeValue(public, [CKA_LABEL, CKA_LOCAL, CKA_MODULUS_BITS])
    print("pair public", label, bool(local), bits)
    label, local, sign = session.getAttributeValue(private, [CKA_LABEL, CKA_LOCAL, CKA_SIGN])
    print("pair private", label, bool(local), bool(sign))

    modulus, exponent = session.getAttributeValue(public, [CKA_MODULUS, CKA_PUBLIC_EXPONENT])
    verifier = rsa.RSAPublicNumbers(int.from_bytes(bytes(exponent), "big"),
                                    int.from_bytes(bytes(modulus), "big")).public_key()
    data = b"signed by a key pair from templates"
    signature = bytes(session.sign(private, data, PyKCS11.Mechanism(CKM_SHA256_RSA_PKCS, None)))
    verifier.verify(signature, data, padding.PKCS1v15(), hashes.SHA256())
    print("pair signature verified")
    cryptogram = verifier.encrypt(b"for the card's key", padding.PKCS1v15())
    back = bytes(session.decrypt(private, cryptogram, PyKCS11.Mechanism(CKM_RSA_PKCS, None)))
    print("pair deciphered", back == b"for the card's key")


def openssl_rc2(key, iv, cryptogram):
    return subprocess.run(["openssl", "enc", "-d", "-rc2-cbc", "-nopad", "-K", key.hex(), "-iv", iv.hex(),
                           "-provider", "legacy", "-provider", "default"],
                          input=cryptogram, stdout=subprocess.PIPE, check=True).stdout


def third_party(name, key, iv, cryptogram):
    """The plain text of the module's cryptogram by another implementation, or None."""
    if name == "RC2":
        return openssl_rc2(key, iv, cryptogram)
    if name == "RC5":
        return None
    if name == "RC4":
        return Cipher(algorithms.ARC4(key), None).decryptor().update(cryptogram)
    algorithm = algorithms.AES(key) if name == "AES" else algorithms.TripleDES(key)
    decryptor = Cipher(algorithm, modes.CBC(iv)).decryptor()
    plain = decryptor.update(cryptogram) + decryptor.finalize()
    if name in ("AES", "DES"):  # the padding variants
        plain = plain[:-plain[-1]]
    return plain


def secret_keys():
    plain = b"generated session key at work 32"
    iv8, iv16 = bytes(range(8)), bytes(range(16))
    # RC2-CBC: CK_RC2_CBC_PARAMS (effective bits, IV); RC5-ECB:
    # CK_RC5_PARAMS (word size, rounds).
    for name, generator, key_type, cipher, iv, parameter, length in (
            ("AES", CKM_AES_KEY_GEN, CKK_AES, CKM_AES_CBC_PAD, iv16, iv16, 16),
            ("DES3", CKM_DES3_KEY_GEN, CKK_DES3, CKM_DES3_CBC, iv8, iv8, None),
            ("DES", CKM_DES_KEY_GEN, CKK_DES, CKM_DES_CBC_PAD, iv8, iv8, None),
            ("RC2", CKM_RC2_KEY_GEN, CKK_RC2, CKM_RC2_CBC, iv8, struct.pack("@L8s", 128, iv8), 16),
            ("RC4", CKM_RC4_KEY_GEN, CKK_RC4, CKM_RC4, None, None, 16),
            ("RC5", CKM_RC5_KEY_GEN, CKK_RC5, CKM_RC5_ECB, None, struct.pack("@LL", 4, 12), 16)):
        try:
            # Not sensitive and extractable: the value is read for the
            # third party.
            template = [(CKA_CLASS, CKO_SECRET_KEY), (CKA_KEY_TYPE, key_type), (CKA_TOKEN, False),
                        (CKA_SENSITIVE, False), (CKA_EXTRACTABLE, True), (CKA_ENCRYPT, True), (CKA_DECRYPT, True),
                        (CKA_LABEL, name)]
            if length:
                template.append((CKA_VALUE_LEN, length))
            key = timed(name, lambda: session.generateKey(template, PyKCS11.Mechanism(generator, None)))
            mechanism = PyKCS11.Mechanism(cipher, parameter)
            cryptogram = bytes(session.encrypt(key, plain, mechanism))
            back = bytes(session.decrypt(key, cryptogram, mechanism))
            local, value = session.getAttributeValue(key, [CKA_LOCAL, CKA_VALUE])
            other = third_party(name, bytes(value), iv, cryptogram)
            print(name, "local", bool(local), "length", len(value), "round trip",
                  back == plain and cryptogram != plain, "third party", "none" if other is None else other == plain)
        except Exception as e:  # the wrappers' own error types
            print(name, "failed:", type(e).__name__, e)


step(key_pair)
secret_keys()
session.logout()
for name, ms in timings:
    print("time", name, "%.1f ms" % ms)
print("done")
