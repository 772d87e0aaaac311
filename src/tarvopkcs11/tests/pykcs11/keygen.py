# Session secret keys generated through PyKCS11 on the rig's test
# application, each used to encrypt and decrypt: one line per key type,
# then "done".
# Arguments: module path, user PIN.
import sys

import PyKCS11
from PyKCS11.LowLevel import (CKA_CLASS, CKA_DECRYPT, CKA_ENCRYPT, CKA_KEY_TYPE, CKA_LOCAL, CKA_TOKEN,
                              CKA_VALUE_LEN, CKF_RW_SESSION, CKF_SERIAL_SESSION, CKK_AES, CKK_DES3,
                              CKM_AES_CBC_PAD, CKM_AES_KEY_GEN, CKM_DES3_CBC, CKM_DES3_KEY_GEN,
                              CKO_SECRET_KEY)

module, pin = sys.argv[1], sys.argv[2]
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
slot = lib.getSlotList(tokenPresent=True)[0]
session = lib.openSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION)
session.login(pin)
plain = b"generated session key at work 32"
for name, generator, key_type, cipher, iv, length in (
        ("AES", CKM_AES_KEY_GEN, CKK_AES, CKM_AES_CBC_PAD, bytes(range(16)), 16),
        ("DES3", CKM_DES3_KEY_GEN, CKK_DES3, CKM_DES3_CBC, bytes(range(8)), None)):
    template = [(CKA_CLASS, CKO_SECRET_KEY), (CKA_KEY_TYPE, key_type), (CKA_TOKEN, False),
                (CKA_ENCRYPT, True), (CKA_DECRYPT, True)]
    if length:
        template.append((CKA_VALUE_LEN, length))
    key = session.generateKey(template, PyKCS11.Mechanism(generator, None))
    mechanism = PyKCS11.Mechanism(cipher, iv)
    cipher_text = bytes(session.encrypt(key, plain, mechanism))
    back = bytes(session.decrypt(key, cipher_text, mechanism))
    local = session.getAttributeValue(key, [CKA_LOCAL])[0]
    print(name, "local", bool(local), "round trip", back == plain and cipher_text != plain)
session.logout()
print("done")
