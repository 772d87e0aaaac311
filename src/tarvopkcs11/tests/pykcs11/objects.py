# Objects through PyKCS11 on the rig's test application: searches with
# templates, attribute reads (a sensitive value comes back as None, the
# low-level call shows the code with the other entries filled), session and
# token objects created, changed and destroyed, the object size through the
# low-level interface, two sessions searching interleaved, and a second
# process whose change shows at the next search.
# Arguments: module path, user PIN; "child" as third argument makes this the
# second process, which writes ("write") or deletes ("delete") one token
# data object labelled "second".
import subprocess
import sys
import time

import PyKCS11
from PyKCS11 import LowLevel
from PyKCS11.LowLevel import (CKA_CLASS, CKA_ID, CKA_LABEL, CKA_MODULUS, CKA_PRIME_1, CKA_PRIVATE,
                              CKA_TOKEN, CKA_VALUE, CKF_RW_SESSION, CKF_SERIAL_SESSION,
                              CKO_DATA, CKO_PRIVATE_KEY, CKR_OK)

module, pin = sys.argv[1], sys.argv[2]
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
slot = lib.getSlotList(tokenPresent=True)[0]


def rw_session():
    return lib.openSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION)


def labels(session, template):
    return sorted(session.getAttributeValue(o, [CKA_LABEL])[0] for o in session.findObjects(template))


if len(sys.argv) > 3:
    session = rw_session()
    session.login(pin)
    if sys.argv[3] == "write":
        session.createObject([(CKA_CLASS, CKO_DATA), (CKA_TOKEN, True), (CKA_LABEL, "second"),
                              (CKA_ID, b"second"), (CKA_VALUE, b"from the second process")])
    else:
        for handle in session.findObjects([(CKA_CLASS, CKO_DATA), (CKA_ID, b"second")]):
            session.destroyObject(handle)
    session.logout()
    sys.exit(0)

s = rw_session()
s.login(pin)

# A session object: created, changed, sized, destroyed.
h = s.createObject([(CKA_CLASS, CKO_DATA), (CKA_TOKEN, False), (CKA_LABEL, "sd"), (CKA_VALUE, b"abc")])
s.setAttributeValue(h, [(CKA_LABEL, "sd2")])
print("session object", s.getAttributeValue(h, [CKA_LABEL])[0])
try:
    holder = LowLevel.CK_OBJECT_HANDLE()
    rv = s.lib.C_GetObjectSize(s.session, h, holder)
    print("object size", rv, holder.value())
except Exception as e:  # the wrapper's own typing
    print("object size unavailable", type(e).__name__, e)

# A token object: created, found by template, changed, destroyed.
t = s.createObject([(CKA_CLASS, CKO_DATA), (CKA_TOKEN, True), (CKA_LABEL, "py"), (CKA_ID, b"py"),
                    (CKA_VALUE, b"token data")])
print("token find", labels(s, [(CKA_CLASS, CKO_DATA), (CKA_ID, b"py")]))
s.setAttributeValue(t, [(CKA_LABEL, "py2")])
print("token label", s.getAttributeValue(t, [CKA_LABEL])[0])

# The private key written by pkcs11-tool: its private part is sensitive.
keys = s.findObjects([(CKA_CLASS, CKO_PRIVATE_KEY), (CKA_ID, b"\x02")])
print("private keys", len(keys))
if keys:
    modulus, prime = s.getAttributeValue(keys[0], [CKA_MODULUS, CKA_PRIME_1])
    print("modulus bytes", len(modulus), "prime", prime)
    template = LowLevel.ckattrlist(2)
    template[0].SetType(CKA_MODULUS)
    template[1].SetType(CKA_PRIME_1)
    rv = s.lib.C_GetAttributeValue(s.session, keys[0], template)
    # A key read back from the card holds no private parts at all.
    print("low level", hex(rv))

# Two sessions, different templates, interleaved one handle at a time.
a = rw_session()
b = lib.openSession(slot)
for i in range(3):
    s.createObject([(CKA_CLASS, CKO_DATA), (CKA_TOKEN, False), (CKA_LABEL, "m%d" % i), (CKA_VALUE, b"x")])
# The high-level findObjects runs a whole search: the low level interleaves.
la = LowLevel.ckattrlist(1)
la[0].SetNum(CKA_CLASS, CKO_DATA)
lb = LowLevel.ckattrlist(1)
lb[0].SetString(CKA_LABEL, "m1")
assert a.lib.C_FindObjectsInit(a.session, la) == CKR_OK
assert b.lib.C_FindObjectsInit(b.session, lb) == CKR_OK
found_a, found_b = [], []
done_a = done_b = False
while not (done_a and done_b):
    for session, found, name in ((a, found_a, "a"), (b, found_b, "b")):
        if (name == "a" and done_a) or (name == "b" and done_b):
            continue
        out = LowLevel.ckobjlist(1)
        rv = session.lib.C_FindObjects(session.session, out)
        if rv != CKR_OK or len(out) == 0:
            if name == "a":
                done_a = True
            else:
                done_b = True
        else:
            found.append(out[0].value())
a.lib.C_FindObjectsFinal(a.session)
b.lib.C_FindObjectsFinal(b.session)
print("interleaved", len(found_a) == len(set(found_a)), len(found_a) >= 4, len(found_b))

# A second process writes a token object, then deletes it.
before = labels(s, [(CKA_CLASS, CKO_DATA), (CKA_ID, b"second")])
subprocess.check_call([sys.executable, sys.argv[0], module, pin, "write"])
seen = []
for _ in range(50):
    seen = labels(s, [(CKA_CLASS, CKO_DATA), (CKA_ID, b"second")])
    if seen:
        break
    time.sleep(0.2)
print("second process wrote", before, seen)
subprocess.check_call([sys.executable, sys.argv[0], module, pin, "delete"])
for _ in range(50):
    seen = labels(s, [(CKA_CLASS, CKO_DATA), (CKA_ID, b"second")])
    if not seen:
        break
    time.sleep(0.2)
print("second process deleted", seen)

s.destroyObject(t)
s.destroyObject(h)
print("token after destroy", labels(s, [(CKA_CLASS, CKO_DATA), (CKA_ID, b"py")]))
s.logout()
print("logged out private", len(s.findObjects([(CKA_PRIVATE, True)])))
print("done")
