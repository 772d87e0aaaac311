# The token's objects as a new process reads them through PyKCS11: for
# every object a session logged in as the user finds, one line per
# attribute ("<value hex> <attribute type hex> <bytes hex>"; "-" for an
# attribute the object lacks or keeps secret, which PyKCS11 gives as None;
# "rv=<code>" for another failure), then how many objects a search by an
# empty label finds. The objects are told apart by the last 8 bytes of their values. The C++ rig test
# prints the same lines for its own sessions and compares.
# Arguments: module path, user PIN, attribute types (hexadecimal).
import sys

import PyKCS11
from PyKCS11.LowLevel import CKA_LABEL, CKA_VALUE, CKF_SERIAL_SESSION

module, pin = sys.argv[1], sys.argv[2]
types = [int(t, 16) for t in sys.argv[3:]]
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
slot = lib.getSlotList(tokenPresent=True)[0]
session = lib.openSession(slot, CKF_SERIAL_SESSION)
session.login(pin)


def read(handle, kind):
    try:
        value = session.getAttributeValue(handle, [kind], allAsBinary=True)[0]
    except PyKCS11.PyKCS11Error as e:
        return "rv=%x" % e.value
    return bytes(value).hex().upper() if value is not None else "-"


lines = []
for handle in session.findObjects([]):
    key = read(handle, CKA_VALUE)[-16:]
    for kind in types:
        lines.append("%s %x %s" % (key, kind, read(handle, kind)))
for line in sorted(lines):
    print(line)
print("empty label %d" % len(session.findObjects([(CKA_LABEL, "")])))
session.logout()
