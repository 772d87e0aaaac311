#!/usr/bin/python3
"""A new PKCS#11 application's first calls, as a desktop program makes them.

Usage: start.py MODULE

Prints "call NAME SECONDS WAITED" for each call (loading the module is its
C_Initialize): its time, and the part of it that the process spent waiting
for others rather than for a processor. Then "token LABEL" for each token
and, for each, the time of a session that opens, finds the token's objects
and closes. Exits 1 when a call fails.
"""
import sys

import PyKCS11

from calltimes import timed


def session(lib, slot):
    s = lib.openSession(slot)
    try:
        return s.findObjects()
    finally:
        s.closeSession()


lib = PyKCS11.PyKCS11Lib()
try:
    timed("C_Initialize", lambda: lib.load(sys.argv[1]))
    timed("C_GetSlotList(all)", lambda: lib.getSlotList(tokenPresent=False))
    for slot in timed("C_GetSlotList(token)", lambda: lib.getSlotList(tokenPresent=True)):
        print("token", timed("C_GetTokenInfo", lambda: lib.getTokenInfo(slot)).label.strip(), flush=True)
        timed("C_OpenSession+C_FindObjects", lambda: session(lib, slot))
except PyKCS11.PyKCS11Error as e:
    print("failed", e, flush=True)
    sys.exit(1)
