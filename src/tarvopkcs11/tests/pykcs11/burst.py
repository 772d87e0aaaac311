#!/usr/bin/python3
"""Clients of the module started all at once, for the burst rig test.

Usage: burst.py MODULE SLOTS_SCRIPT COUNT FOLDER [NAME=VALUE...]

Forks COUNT clients, the even ones "pkcs11-tool --module MODULE -L", the
odd ones "python3 SLOTS_SCRIPT MODULE", each held before its exec until all
are there; then opens the gate for all at once. They run as a script beside
a desktop starts them: in a session of their own, at a lower priority. The
NAME=VALUE pairs go into the clients' environment only (a sanitizer's
runtime). Each client's output goes to FOLDER/client-N.txt.

Prints "open T" when the gate opens (T on the monotonic clock, as the
caller's steady clock counts), then "client N KIND STATUS SECONDS" as each
ends (STATUS its exit status, or minus the signal that ended it; SECONDS
from the gate) and "done". A client still running after 300 s is killed.
"""
import os
import signal
import sys
import time

module, slots, count, folder = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
environment = dict(os.environ)
for pair in sys.argv[5:]:
    name, value = pair.split("=", 1)
    environment[name] = value

os.setsid()
os.nice(10)
gate_read, gate_write = os.pipe()
clients = {}
for n in range(count):
    if n % 2 == 0:
        kind, command = "pkcs11-tool", ["pkcs11-tool", "--module", module, "-L"]
    else:
        kind, command = "pykcs11", ["/usr/bin/python3", slots, module]
    pid = os.fork()
    if pid == 0:
        try:
            os.close(gate_write)
            out = os.open(os.path.join(folder, "client-%d.txt" % n), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            os.dup2(out, 1)
            os.dup2(out, 2)
            # The end of the gate's pipe: every client goes at once.
            os.read(gate_read, 1)
            os.execvpe(command[0], command, environment)
        finally:
            os._exit(127)
    clients[pid] = (n, kind)
os.close(gate_read)
opened = time.monotonic()
os.close(gate_write)
print("open %.6f" % opened, flush=True)

deadline = opened + 300
while clients:
    pid, status = os.waitpid(-1, os.WNOHANG)
    if pid == 0:
        if time.monotonic() > deadline:
            for left in clients:
                os.kill(left, signal.SIGKILL)
            deadline = float("inf")
        time.sleep(0.01)
        continue
    n, kind = clients.pop(pid)
    code = os.waitstatus_to_exitcode(status)
    print("client %d %s %d %.3f" % (n, kind, code, time.monotonic() - opened), flush=True)
print("done", flush=True)
