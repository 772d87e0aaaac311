# sign.py over the fake card service: loads the library that scripts the
# fake card (harness/FakeCard.cpp) into this process, generates the pair
# "K1" on the card through the module, writes its public key as key.pub.pem
# and runs sign.py against the same module.
# Arguments: fake card library, module linked to the fake, user PIN, work
# directory.
import ctypes
import os
import runpy
import sys

import PyKCS11
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.rsa import RSAPublicNumbers
from PyKCS11.LowLevel import (CKA_ID, CKA_MODULUS, CKA_MODULUS_BITS, CKA_PRIVATE, CKA_PUBLIC_EXPONENT, CKA_TOKEN,
                              CKF_RW_SESSION, CKF_SERIAL_SESSION)

card, module, pin, work = sys.argv[1:5]
if ctypes.CDLL(card, mode=ctypes.RTLD_GLOBAL).tarvo_harness_setup() != 0:
    sys.exit("the fake card was not set up")
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
s = lib.openSession(lib.getSlotList(tokenPresent=True)[0], CKF_SERIAL_SESSION | CKF_RW_SESSION)
s.login(pin)
public, _ = s.generateKeyPair([(CKA_MODULUS_BITS, 2048), (CKA_ID, b"K1"), (CKA_TOKEN, True)],
                              [(CKA_ID, b"K1"), (CKA_TOKEN, True), (CKA_PRIVATE, True)])
modulus, exponent = (int.from_bytes(bytes(v), "big")
                     for v in s.getAttributeValue(public, [CKA_MODULUS, CKA_PUBLIC_EXPONENT]))
with open(os.path.join(work, "key.pub.pem"), "wb") as out:
    out.write(RSAPublicNumbers(exponent, modulus).public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
s.logout()
s.closeSession()
# sign.py loads the module again and initialises it afresh.
lib.lib.C_Finalize()
sys.argv = [os.path.join(os.path.dirname(__file__), "sign.py"), module, pin, work]
runpy.run_path(sys.argv[0], run_name="__main__")
