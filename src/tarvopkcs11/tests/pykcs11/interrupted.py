# Key-pair generations that the rig test interrupts. The script and the
# test take turns through files in the work directory: the script prints
# "ready <step>" and waits for the file of that name; the test then arms
# the interruption and creates the file.
#   pull: the card leaves at the generation's first command; after the test
#         put it back (file "back"), the keys of that generation are
#         counted and a new generation runs.
#   kill: the test kills cardhub while the card generates a 2,048-bit
#         pair; after C_Finalize and C_Initialize the keys of that
#         generation are counted and a new generation runs.
# Each result is the generation's return value, then the numbers of public
# and private keys with its label.
# Arguments: module path, user PIN, work directory, the step ("pull" when
# left out).
import os
import sys
import time

import PyKCS11
from PyKCS11.LowLevel import (CKA_CLASS, CKA_LABEL, CKA_MODULUS_BITS, CKA_PRIVATE, CKA_SIGN, CKA_TOKEN, CKA_VERIFY,
                              CKF_RW_SESSION, CKF_SERIAL_SESSION, CKM_RSA_PKCS_KEY_PAIR_GEN, CKO_PRIVATE_KEY,
                              CKO_PUBLIC_KEY, CKR_USER_ALREADY_LOGGED_IN)

module, pin, work = sys.argv[1], sys.argv[2], sys.argv[3]
step = sys.argv[4] if len(sys.argv) > 4 else "pull"
lib = PyKCS11.PyKCS11Lib()
lib.load(module)


def say(*words):
    print(*words, flush=True)


def wait_for(name):
    for _ in range(12000):
        if os.path.exists(os.path.join(work, name)):
            return
        time.sleep(0.01)
    say("no", name)
    sys.exit(1)


def user_session():
    """A logged-in session on the token, waiting up to 20 s for it."""
    for _ in range(200):
        try:
            session = lib.openSession(lib.getSlotList(tokenPresent=True)[0], CKF_SERIAL_SESSION | CKF_RW_SESSION)
            try:
                session.login(pin)
            except PyKCS11.PyKCS11Error as e:
                if e.value != CKR_USER_ALREADY_LOGGED_IN:
                    raise
            return session
        except (IndexError, PyKCS11.PyKCS11Error):
            time.sleep(0.1)
    say("no token")
    sys.exit(1)


def generate(session, label, bits):
    public = [(CKA_TOKEN, True), (CKA_MODULUS_BITS, bits), (CKA_LABEL, label), (CKA_VERIFY, True)]
    private = [(CKA_TOKEN, True), (CKA_PRIVATE, True), (CKA_LABEL, label), (CKA_SIGN, True)]
    try:
        session.generateKeyPair(public, private, PyKCS11.Mechanism(CKM_RSA_PKCS_KEY_PAIR_GEN, None))
        return "CKR_OK"
    except PyKCS11.PyKCS11Error as e:
        return PyKCS11.CKR.get(e.value, hex(e.value))


def keys(session, label):
    return [len(session.findObjects([(CKA_CLASS, c), (CKA_LABEL, label)])) for c in (CKO_PUBLIC_KEY, CKO_PRIVATE_KEY)]


session = user_session()
if step == "pull":
    say("ready pull")
    wait_for("pull")
    say("pulled", generate(session, "pulled", 1024))
    wait_for("back")
    session = user_session()
    say("after pull", *keys(session, "pulled"))
    result = generate(session, "again", 1024)
    say("again", result, *keys(session, "again"))
elif step == "kill":
    say("ready kill")
    wait_for("kill")
    say("killed", generate(session, "killed", 2048))
    say("finalize", PyKCS11.CKR[lib.lib.C_Finalize()])
    say("initialize", PyKCS11.CKR[lib.lib.C_Initialize()])
    session = user_session()
    say("after kill", *keys(session, "killed"))
    result = generate(session, "again", 1024)
    say("again", result, *keys(session, "again"))

say("done")
