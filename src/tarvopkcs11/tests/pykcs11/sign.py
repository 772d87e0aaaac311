# Signing and digests through PyKCS11 on the rig's test application with
# the configured pair 4B31 ("K1"), whose public key the `cryptography`
# package checks: each signature mechanism the token lists over "abc" (the
# DigestInfo inside compared with hashlib's digest, or with the published
# vectors of MD2, RIPEMD-128 and RIPEMD-160); multi-part signing through the
# low-level interface equal to single-part, with the length query first; a
# second session signing with the same key interleaved with the first; a
# digest in parts, and C_DigestKey of a session secret key equal to the
# digest of its value. Prints "<check> ok" or "<check> failed: <why>".
# Arguments: module path, user PIN, work directory (key.pub.pem).
import hashlib
import os
import sys

import PyKCS11
from cryptography.hazmat.primitives.serialization import load_pem_public_key
from PyKCS11.LowLevel import (CKA_CLASS, CKA_ID, CKA_KEY_TYPE, CKA_SIGN, CKA_TOKEN, CKA_VALUE, CKF_RW_SESSION,
                              CKF_SERIAL_SESSION, CKK_AES, CKM_MD2_RSA_PKCS, CKM_MD5_RSA_PKCS,
                              CKM_RIPEMD128_RSA_PKCS, CKM_RIPEMD160_RSA_PKCS, CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS,
                              CKM_SHA224_RSA_PKCS, CKM_SHA256, CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS,
                              CKM_SHA512_RSA_PKCS, CKM_SHA_1, CKO_PRIVATE_KEY, CKO_SECRET_KEY, CKR_OK, ckbytelist)

module, pin, work = sys.argv[1], sys.argv[2], sys.argv[3]
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
slot = lib.getSlotList(tokenPresent=True)[0]
s = lib.openSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION)
s.login(pin)
numbers = load_pem_public_key(open(os.path.join(work, "key.pub.pem"), "rb").read()).public_numbers()
k = (numbers.n.bit_length() + 7) // 8
key = s.findObjects([(CKA_CLASS, CKO_PRIVATE_KEY), (CKA_ID, b"K1")])[0]
# The configured pair carries no usage until a client gives it one.
if not s.getAttributeValue(key, [CKA_SIGN])[0]:
    s.setAttributeValue(key, [(CKA_SIGN, True)])

# The DigestInfo prefixes of RFC 8017 section 9.2 (RIPEMD from their OIDs)
# and the digest of "abc" by each hash: hashlib's, or the published vectors
# (RFC 1319; the RIPEMD authors' reference values).
DIGEST_OF_ABC = {
    CKM_MD2_RSA_PKCS: ("3020300c06082a864886f70d020205000410", "da853b0d3f88d99b30283a69e6ded6bb"),
    CKM_MD5_RSA_PKCS: ("3020300c06082a864886f70d020505000410", hashlib.md5(b"abc").hexdigest()),
    CKM_SHA1_RSA_PKCS: ("3021300906052b0e03021a05000414", hashlib.sha1(b"abc").hexdigest()),
    CKM_SHA224_RSA_PKCS: ("302d300d06096086480165030402040500041c", hashlib.sha224(b"abc").hexdigest()),
    CKM_SHA256_RSA_PKCS: ("3031300d060960864801650304020105000420", hashlib.sha256(b"abc").hexdigest()),
    CKM_SHA384_RSA_PKCS: ("3041300d060960864801650304020205000430", hashlib.sha384(b"abc").hexdigest()),
    CKM_SHA512_RSA_PKCS: ("3051300d060960864801650304020305000440", hashlib.sha512(b"abc").hexdigest()),
    CKM_RIPEMD128_RSA_PKCS: ("301d300906052b2403020205000410", "c14a12199c66e4ba84636b0f69144c77"),
    CKM_RIPEMD160_RSA_PKCS: ("3021300906052b2403020105000414", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"),
}
# For CKM_RSA_PKCS the test makes the SHA-256 DigestInfo itself.
RAW_INPUT = bytes.fromhex(DIGEST_OF_ABC[CKM_SHA256_RSA_PKCS][0] + DIGEST_OF_ABC[CKM_SHA256_RSA_PKCS][1])


def recovered(signature):
    """The block inside a PKCS#1 v1.5 type 01 signature; None if malformed."""
    block = pow(int.from_bytes(bytes(signature), "big"), numbers.e, numbers.n).to_bytes(k, "big")
    if len(signature) != k or block[:2] != b"\x00\x01":
        return None
    end = block.index(b"\x00", 2)
    return block[end + 1:] if end >= 10 and set(block[2:end]) == {0xFF} else None


def report(check, passed, why=""):
    print(check, "ok" if passed else "failed: " + why)


def step(check, function):
    try:
        function()
    except Exception as e:  # the wrappers' own error types
        report(check, False, type(e).__name__ + " " + str(e))


def mechanism(type_):
    return PyKCS11.Mechanism(type_, None)


listed = set(lib.getMechanismList(slot))


def each_mechanism():
    for type_ in sorted(DIGEST_OF_ABC) + [CKM_RSA_PKCS]:
        name = PyKCS11.CKM[type_]
        if name not in listed and type_ not in listed:
            report("sign " + name, False, "not listed")
            continue
        data = RAW_INPUT if type_ == CKM_RSA_PKCS else b"abc"
        expected = RAW_INPUT if type_ == CKM_RSA_PKCS else bytes.fromhex("".join(DIGEST_OF_ABC[type_]))
        block = recovered(s.sign(key, data, mechanism(type_)))
        report("sign " + name, block == expected, "block %s" % (block.hex() if block else None))


def low_level_sign(session, type_, parts):
    """C_SignInit, C_SignUpdate for each part, the length query, C_SignFinal."""
    rv = lib.lib.C_SignInit(session.session, mechanism(type_).to_native(), key)
    if rv != CKR_OK:
        raise PyKCS11.PyKCS11Error(rv)
    for part in parts:
        rv = lib.lib.C_SignUpdate(session.session, ckbytelist(part))
        if rv != CKR_OK:
            raise PyKCS11.PyKCS11Error(rv)
    signature = ckbytelist()
    rv = lib.lib.C_SignFinal(session.session, signature)
    if rv != CKR_OK or len(signature) != k:
        raise PyKCS11.PyKCS11Error(rv)
    rv = lib.lib.C_SignFinal(session.session, signature)
    if rv != CKR_OK:
        raise PyKCS11.PyKCS11Error(rv)
    return bytes(signature)


MESSAGE = bytes(range(256)) * 12 + b"tail"


def split(data, size):
    return [data[i:i + size] for i in range(0, len(data), size)]


def multi_part():
    for type_, size in ((CKM_SHA256_RSA_PKCS, 7), (CKM_SHA256_RSA_PKCS, 1000), (CKM_SHA1_RSA_PKCS, 333)):
        single = bytes(s.sign(key, MESSAGE, mechanism(type_)))
        parts = low_level_sign(s, type_, split(MESSAGE, size))
        report("multi-part %s %d" % (PyKCS11.CKM[type_], size), parts == single and recovered(single) is not None)


def interleaved():
    s2 = lib.openSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION)
    first, second = split(MESSAGE, 500), split(MESSAGE[::-1], 700)
    for session, type_ in ((s, CKM_SHA256_RSA_PKCS), (s2, CKM_SHA1_RSA_PKCS)):
        rv = lib.lib.C_SignInit(session.session, mechanism(type_).to_native(), key)
        if rv != CKR_OK:
            raise PyKCS11.PyKCS11Error(rv)
    for i in range(max(len(first), len(second))):
        for session, parts in ((s, first), (s2, second)):
            if i < len(parts):
                rv = lib.lib.C_SignUpdate(session.session, ckbytelist(parts[i]))
                if rv != CKR_OK:
                    raise PyKCS11.PyKCS11Error(rv)
    results = []
    for session in (s2, s):
        signature = ckbytelist()
        for _ in range(2):
            rv = lib.lib.C_SignFinal(session.session, signature)
            if rv != CKR_OK:
                raise PyKCS11.PyKCS11Error(rv)
        results.append(bytes(signature))
    report("interleaved", results[0] == bytes(s.sign(key, MESSAGE[::-1], mechanism(CKM_SHA1_RSA_PKCS))) and
           results[1] == bytes(s.sign(key, MESSAGE, mechanism(CKM_SHA256_RSA_PKCS))))
    s2.closeSession()


def digests():
    session = s.digestSession(mechanism(CKM_SHA256))
    for part in split(MESSAGE, 100):
        session.update(part)
    report("digest in parts", bytes(session.final()) == hashlib.sha256(MESSAGE).digest())
    value = bytes(range(0x40, 0x60))
    secret = s.createObject([(CKA_CLASS, CKO_SECRET_KEY), (CKA_KEY_TYPE, CKK_AES), (CKA_TOKEN, False),
                             (CKA_VALUE, value)])
    session = s.digestSession(mechanism(CKM_SHA_1))
    session.update(b"prefix")
    session.digestKey(secret)
    report("digest key", bytes(session.final()) == hashlib.sha1(b"prefix" + value).digest())


step("each mechanism", each_mechanism)
step("multi-part", multi_part)
step("interleaved", interleaved)
step("digests", digests)
s.logout()
s.closeSession()
print("done")
