#!/usr/bin/env python3
"""Writes the seeds of hubclient_setup_fuzz: byte 0 the call (0 the thread's
first call, 1 Initialize, 2 the next call after the service has gone), then
one byte per connection: the low three bits what the listener does (0 close
at once, 1 read 16 * p bytes then close, 2 read the key message and write p
bytes of its own then close, 3 key then close, 4 key, read a byte of the
request then close, 5 stall 20 * p ms then close, 6 serve, 7 close and stop
listening), the other five bits p."""
import os

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "setup_corpus")


def step(kind, p=0):
    return (p << 3) | kind


FIRST, INITIALIZE, AFTER_LOSS = 0, 1, 2

seeds = {
    "first-served": [FIRST],
    "initialize-served": [INITIALIZE],
    "after-loss-served": [AFTER_LOSS],
    "first-closed-at-accept": [FIRST, step(0), step(0)],
    "initialize-closed-in-key-message": [INITIALIZE, step(1, 4), step(1, 31)],
    "initialize-half-key-message": [INITIALIZE, step(2, 5), step(2, 1)],
    "first-keyed-then-closed": [FIRST, step(3), step(3)],
    "initialize-keyed-then-closed": [INITIALIZE, step(3), step(4)],
    "after-loss-request-read-then-closed": [AFTER_LOSS, step(4), step(4), step(4)],
    "first-stalls": [FIRST, step(5, 10), step(5, 31)],
    "initialize-refused-every-time": [INITIALIZE] + [step(0)] * 20,
    "initialize-service-dies-each-time": [INITIALIZE, step(7), step(7), step(7), step(7)],
    "after-loss-service-dies-each-time": [AFTER_LOSS, step(7), step(7), step(7)],
    "first-service-dies": [FIRST, step(7)],
    "after-loss-mixed": [AFTER_LOSS, step(1, 2), step(7), step(3), step(5, 3), step(4)],
}

os.makedirs(here, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(bytes(data))
