#!/usr/bin/python3
"""A new application's first calls of the ISO/IEC 24727-3 C interface.

Usage: iso_start.py LIBHUBCLIENT

Initialize, CardApplicationPath and each path's PathObjectCapabilities,
then Terminate. Prints "call NAME SECONDS WAITED" for each (WAITED is the
time less the process's waits for a processor) and "path PATH" for each
path; exits 1 when Initialize, CardApplicationPath or Terminate fail.
"""
import ctypes
import sys

from calltimes import timed


def code(answer):
    return "code %d" % answer


lib = ctypes.CDLL(sys.argv[1])
lib.PathObjectCapabilities.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
lib.CardApplicationPath.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.POINTER(ctypes.c_char_p))]
lib.iso24727Free.argtypes = [ctypes.c_void_p]

if timed("Initialize", lib.Initialize, code) != 0:
    sys.exit(1)
paths = ctypes.POINTER(ctypes.c_char_p)()
if timed("CardApplicationPath", lambda: lib.CardApplicationPath(None, ctypes.byref(paths)), code) != 0:
    sys.exit(1)
names = []
i = 0
while paths[i]:
    names.append(paths[i])
    i += 1
for name in names:
    print("path", name.decode(errors="replace"), flush=True)
    record = ctypes.c_void_p()
    timed("PathObjectCapabilities", lambda: lib.PathObjectCapabilities(name, ctypes.byref(record)), code)
    lib.iso24727Free(record)
lib.iso24727Free(paths)
sys.exit(0 if timed("Terminate", lib.Terminate, code) == 0 else 1)
