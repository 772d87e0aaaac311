"""Each call's time for the clients that measure their first calls: its
time, and the part of it the process spent waiting for others rather than
for a processor (its threads' time runnable but not running, from
/proc/self/task/*/schedstat, taken off)."""
import glob
import time


def processor_waits():
    """Seconds the process's threads have waited for a processor so far."""
    total = 0
    for path in glob.glob("/proc/self/task/*/schedstat"):
        try:
            with open(path) as f:
                total += int(f.read().split()[1])
        except (OSError, IndexError, ValueError):
            pass
    return total / 1e9


def timed(name, call, *also):
    """Makes the call and prints "call NAME SECONDS WAITED" and whatever
    `also` makes of its answer; returns the answer."""
    began, waits = time.monotonic(), processor_waits()
    answer = call()
    took = time.monotonic() - began
    waited = max(0.0, took - (processor_waits() - waits))
    print("call", name, "%.3f" % took, "%.3f" % waited, *[f(answer) for f in also], flush=True)
    return answer
