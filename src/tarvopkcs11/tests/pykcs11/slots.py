#!/usr/bin/python3
"""A PyKCS11 slot listing, one client of the burst rig test.

Usage: slots.py MODULE

Prints "call NAME SECONDS WAITED" for each call (loading the module is its
C_Initialize): its time, and the part of it that the client spent waiting
for others rather than for a processor (its threads' time runnable but not
running, from /proc/self/task/*/schedstat, taken off). Then "token LABEL"
for each token; exits 1 when a call fails.
"""
import sys

import PyKCS11

from calltimes import timed

lib = PyKCS11.PyKCS11Lib()
try:
    timed("C_Initialize", lambda: lib.load(sys.argv[1]))
    for slot in timed("C_GetSlotList", lambda: lib.getSlotList(tokenPresent=True)):
        print("token", timed("C_GetTokenInfo", lambda: lib.getTokenInfo(slot)).label.strip(), flush=True)
except PyKCS11.PyKCS11Error as e:
    print("failed", e, flush=True)
    sys.exit(1)
