#!/usr/bin/python3
"""A new application's first calls of the ISO/IEC 24727-3 C interface.

Usage: iso_start.py LIBHUBCLIENT

Initialize, CardApplicationPath and each path's PathObjectCapabilities,
then Terminate. Prints "call NAME SECONDS WAITED" for each (WAITED is the
time less the process's waits for a processor) and "path PATH" for each
path; exits 1 when Initialize, CardApplicationPath or Terminate fail.
"""
import ctypes
import glob
import sys
import time


def processor_waits():
    total = 0
    for path in glob.glob("/proc/self/task/*/schedstat"):
        try:
            with open(path) as f:
                total += int(f.read().split()[1])
        except (OSError, IndexError, ValueError):
            pass
    return total / 1e9


def timed(name, call):
    began, waits = time.monotonic(), processor_waits()
    code = call()
    took = time.monotonic() - began
    waited = max(0.0, took - (processor_waits() - waits))
    print("call", name, "%.3f" % took, "%.3f" % waited, "code", code, flush=True)
    return code


lib = ctypes.CDLL(sys.argv[1])
lib.PathObjectCapabilities.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
lib.CardApplicationPath.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.POINTER(ctypes.c_char_p))]
lib.iso24727Free.argtypes = [ctypes.c_void_p]

if timed("Initialize", lib.Initialize) != 0:
    sys.exit(1)
paths = ctypes.POINTER(ctypes.c_char_p)()
if timed("CardApplicationPath", lambda: lib.CardApplicationPath(None, ctypes.byref(paths))) != 0:
    sys.exit(1)
names = []
i = 0
while paths[i]:
    names.append(paths[i])
    i += 1
for name in names:
    print("path", name.decode(errors="replace"), flush=True)
    record = ctypes.c_void_p()
    timed("PathObjectCapabilities", lambda: lib.PathObjectCapabilities(name, ctypes.byref(record)))
    lib.iso24727Free(record)
lib.iso24727Free(paths)
sys.exit(0 if timed("Terminate", lib.Terminate) == 0 else 1)
