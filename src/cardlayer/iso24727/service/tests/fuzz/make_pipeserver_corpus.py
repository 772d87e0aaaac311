#!/usr/bin/env python3
"""Writes the seeds of cardhub_pipeserver_fuzz: byte 0 the bound and the
connection cap, then one-byte operations (kind in the low three bits, the
connection slot above them), as PipeServerFuzz.cpp describes."""
import os

H = b"22 serialization::archive 9"
here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pipeserver-corpus")

CONNECT, SEND, FILL, STALL, DRAIN, CLOSE, RAW, HALF = range(8)


def shape(bound_step, cap):
    """bound 2 KiB << bound_step (0..5), cap 1..3 connections."""
    return bytes([bound_step + 6 * (cap - 1)])


def op(kind, slot=0):
    return bytes([kind | slot << 3])


def send(data, slot=0):
    out = b""
    for at in range(0, len(data), 256):
        piece = data[at:at + 256]
        out += op(SEND, slot) + bytes([len(piece) - 1]) + piece
    return out


def fill(count256, byte, slot=0):
    return op(FILL, slot) + bytes([count256 - 1, byte])


def raw(data, slot=0):
    return op(RAW, slot) + bytes([len(data) - 1]) + data


def num(n):
    return H + b" %d\n" % n


def client(pid, tid):
    return H + b" 0 0 %d %d\n" % (pid, tid)


def string(s):
    return H + b" %d " % len(s) + s + b"\n"


def buf_head(n):
    return H + b" 0 0 %d\n\n" % n


def buf(b64, n):
    return H + b" 0 0 %d\n" % n + (b"\n" + b64 if n else b"") + b"\n"


initialize = num(1) + client(0, 1)
unregister = num(5) + client(3, 4) + num(7)
connect = num(12) + client(7, 9) + string(b"P") + num(1)
dsi_write = num(32) + client(1, 2) + num(5) + string(b"d") + buf(b"AQID", 3)
not_served = num(15) + client(1, 2) + num(9)
no_call = num(53) + client(1, 2)

seeds = {
    "calls": shape(3, 3) + op(CONNECT) + send(initialize) + op(DRAIN) + send(connect + unregister) + op(DRAIN)
    + send(dsi_write + not_served) + op(DRAIN) + op(CLOSE),
    "interleaved": shape(4, 3) + op(CONNECT, 0) + op(CONNECT, 1) + send(dsi_write[:40], 0) + send(connect, 1)
    + send(dsi_write[40:], 0) + op(DRAIN, 1) + op(DRAIN, 0) + send(initialize, 1) + op(DRAIN, 1),
    "cut-short": shape(2, 2) + op(CONNECT) + send(dsi_write[:len(dsi_write) - 9]) + op(CLOSE)
    + op(CONNECT, 1) + send(connect, 1) + op(DRAIN, 1),
    "huge-length": shape(5, 2) + op(CONNECT) + send(num(32) + client(1, 2) + num(5) + string(b"d")
                                                   + H + b" 0 0 4000000000\n\n") + fill(16, ord("A")) + op(DRAIN)
    + op(CONNECT, 1) + send(num(30) + client(1, 2) + num(5) + H + b" 999999999999 x\n", 1) + op(DRAIN, 1),
    "stalled": shape(3, 3) + op(CONNECT) + send(initialize) + send(connect[:30]) + op(STALL) + op(STALL)
    + send(connect[30:]) + op(DRAIN) + op(CONNECT, 1) + send(initialize, 1) + op(DRAIN, 1),
    "budget": shape(0, 3) + op(CONNECT, 0) + send(num(32) + client(1, 2) + num(5) + string(b"d")
                                                  + buf_head(6000), 0) + fill(6, ord("A"), 0)
    + op(CONNECT, 1) + send(num(32) + client(1, 2) + num(5) + string(b"e") + buf_head(600), 1)
    + fill(3, ord("B"), 1) + send(b"\n", 1) + op(DRAIN, 1) + op(DRAIN, 0) + op(STALL) + op(DRAIN, 1),
    "raw-key": shape(1, 3) + raw(b"\x30\x84\xff\xff\xff\xff", 0) + raw(b"\x30\x80\x00", 1) + op(CONNECT, 2)
    + send(initialize, 2) + op(DRAIN, 2) + op(CLOSE, 0) + raw(b"\x02\x01", 0) + op(HALF, 0),
    "cap": shape(2, 1) + raw(b"\x30", 1) + op(CONNECT, 0) + send(initialize, 0) + op(CONNECT, 1)
    + send(initialize, 1) + op(DRAIN, 0) + op(DRAIN, 1),
    "half-close": shape(3, 2) + op(CONNECT) + send(initialize + unregister) + op(HALF) + op(DRAIN)
    + send(no_call) + op(DRAIN) + op(CONNECT, 1) + send(no_call, 1) + op(DRAIN, 1),
}
os.makedirs(here, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
