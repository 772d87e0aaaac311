#!/usr/bin/python3
"""The module's queries through PyKCS11 on the card rig.

Usage: queries.py MODULE RIG_SCRIPTS

Prints one line per answer for the rig test to compare; a blocking
waitForSlotEvent runs in a thread while reader 1 gets a card.
"""
import subprocess
import sys
import threading

import PyKCS11

module, scripts = sys.argv[1], sys.argv[2]
lib = PyKCS11.PyKCS11Lib()
lib.load(module)

info = lib.getInfo()
print("info", info.manufacturerID.strip(), "|", info.libraryDescription.strip(),
      "|", "%d.%d" % (info.cryptokiVersion[0], info.cryptokiVersion[1]))
slots = lib.getSlotList()
present = lib.getSlotList(tokenPresent=True)
print("slots", len(slots), "present", len(present))
for slot in slots:
    print("slot", slot, lib.getSlotInfo(slot).slotDescription.strip())
for slot in present:
    token = lib.getTokenInfo(slot)
    print("token", slot, token.label.strip(), "|", token.serialNumber.strip())
    mechanisms = lib.getMechanismList(slot)
    print("mechanisms", len(mechanisms))
    for name in mechanisms:
        # Types PyKCS11 has no name for come back as text.
        if not isinstance(PyKCS11.CKM.get(name), int):
            print("mechanism", name, "unnamed")
            continue
        mechanism = lib.getMechanismInfo(slot, name)
        print("mechanism", name, mechanism.ulMinKeySize, mechanism.ulMaxKeySize, mechanism.flags,
              "%#x" % PyKCS11.CKM[name])

# Events of the start-up are drained first.
while True:
    try:
        lib.waitForSlotEvent(PyKCS11.CKF_DONT_BLOCK)
    except PyKCS11.PyKCS11Error as e:
        print("dont_block", PyKCS11.CKR[e.value])
        break

woken = []


def wait():
    try:
        woken.append(lib.waitForSlotEvent())
    except PyKCS11.PyKCS11Error as e:
        woken.append(PyKCS11.CKR[e.value])


# The insertion starts on its own: the binding may hold the interpreter's
# lock while it waits.
insertion = subprocess.Popen(
    ["sh", "-c", "sleep 2; exec '%s/rig-card.sh' --reader 1 insert rec-gemalto" % scripts],
    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
waiter = threading.Thread(target=wait, daemon=True)
waiter.start()
waiter.join(30)
insertion.wait()
print("woken", woken[0] if woken else "no")
lib.getSlotList()
print("present after", len(lib.getSlotList(tokenPresent=True)))
