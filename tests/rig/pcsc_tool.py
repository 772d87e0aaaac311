#!/usr/bin/python3
"""A second PC/SC client for the rig scripts: list readers, wait for a
card state, reset a card, send APDUs, hold a card as another program would, and take a simulator's card out or put
it in and wait until pcscd sees it (one process for what would otherwise be
four: starting Python is the slow part of a card swap). Talks to pcscd
through libpcsclite with ctypes."""

import argparse
import ctypes
import socket
import sys
import time

SCARD_S_SUCCESS = 0
SCARD_E_TIMEOUT = 0x8010000A
SCARD_E_NO_SMARTCARD = 0x8010000C
SCARD_E_NO_READERS_AVAILABLE = 0x8010002E
SCARD_SCOPE_SYSTEM = 2
SCARD_SHARE_EXCLUSIVE = 1
SCARD_SHARE_SHARED = 2
SCARD_SHARE_DIRECT = 3
SCARD_PROTOCOL_ANY = 3
SCARD_LEAVE_CARD = 0
SCARD_RESET_CARD = 1
SCARD_STATE_UNAWARE = 0
SCARD_STATE_CHANGED = 0x2
SCARD_STATE_EMPTY = 0x10
SCARD_STATE_PRESENT = 0x20
SCARD_STATE_MUTE = 0x200


class ReaderState(ctypes.Structure):
    _fields_ = [
        ("szReader", ctypes.c_char_p),
        ("pvUserData", ctypes.c_void_p),
        ("dwCurrentState", ctypes.c_ulong),
        ("dwEventState", ctypes.c_ulong),
        ("cbAtr", ctypes.c_ulong),
        ("rgbAtr", ctypes.c_ubyte * 33),
    ]


class PcscError(Exception):
    def __init__(self, function, code):
        super().__init__("%s failed: 0x%08X" % (function, code & 0xFFFFFFFF))
        self.code = code & 0xFFFFFFFF


lib = ctypes.CDLL("libpcsclite.so.1")


def check(function, rv):
    rv &= 0xFFFFFFFF
    if rv != SCARD_S_SUCCESS:
        raise PcscError(function, rv)


def establish():
    ctx = ctypes.c_long()
    check("SCardEstablishContext", lib.SCardEstablishContext(SCARD_SCOPE_SYSTEM, None, None, ctypes.byref(ctx)))
    return ctx


def readers(ctx):
    size = ctypes.c_ulong()
    rv = lib.SCardListReaders(ctx, None, None, ctypes.byref(size)) & 0xFFFFFFFF
    if rv == SCARD_E_NO_READERS_AVAILABLE:
        return []
    check("SCardListReaders", rv)
    buf = ctypes.create_string_buffer(size.value)
    rv = lib.SCardListReaders(ctx, None, buf, ctypes.byref(size)) & 0xFFFFFFFF
    if rv == SCARD_E_NO_READERS_AVAILABLE:
        return []
    check("SCardListReaders", rv)
    return [n.decode() for n in buf.raw[: size.value].split(b"\0") if n]


def state_of(ctx, reader, known=SCARD_STATE_UNAWARE, wait_ms=0):
    """The reader's state; with a known state, waits up to wait_ms for pcscd
    to report a different one (and returns the known one if none came)."""
    rs = ReaderState(reader.encode(), None, known, 0, 0)
    rv = lib.SCardGetStatusChange(ctx, wait_ms, ctypes.byref(rs), 1) & 0xFFFFFFFF
    if rv == SCARD_E_TIMEOUT:
        return known
    check("SCardGetStatusChange", rv)
    return rs.dwEventState & ~SCARD_STATE_CHANGED


def shown(reader):
    """The reader's state as pcscd shows it now, its event count in the high
    half; None without pcscd or the reader."""
    try:
        ctx = establish()
    except PcscError:
        return None
    try:
        return state_of(ctx, reader) if reader in readers(ctx) else None
    except PcscError:
        return None
    finally:
        lib.SCardReleaseContext(ctx)


def wait(reader, want, timeout, before=None):
    """Waits until pcscd runs, the reader exists and shows the wanted state.
    A card shown before (the state then) counts as gone only once pcscd's
    poll of the reader saw it go, which moves the reader's event count:
    pcscd also marks a reader empty on its own when a reset fails as the
    card goes, and a card put in before the poll's next look would read to
    it as the old one still there, never powered up, the reader empty for
    good."""
    deadline = time.monotonic() + timeout
    last = "pcscd not reachable"
    while time.monotonic() < deadline:
        try:
            ctx = establish()
        except PcscError as err:
            last = str(err)
            time.sleep(0.1)
            continue
        try:
            state = None
            while time.monotonic() < deadline:
                if reader not in readers(ctx):
                    last = "reader %r not listed" % reader
                    state = None
                    time.sleep(0.1)
                    continue
                if state is None:
                    state = state_of(ctx, reader)
                else:
                    # pcscd wakes us when the state changes; the bound keeps
                    # a reader that goes away from holding us to the deadline.
                    left = max(1, min(500, int((deadline - time.monotonic()) * 1000)))
                    state = state_of(ctx, reader, state, left)
                present = bool(state & SCARD_STATE_PRESENT) and not state & SCARD_STATE_MUTE
                unseen = (want == "absent" and before is not None and before & SCARD_STATE_PRESENT
                          and state >> 16 == before >> 16)
                if (want == "reader" or (want == "present") == present) and not unseen:
                    return True
                last = "reader %r state 0x%X%s" % (reader, state, " (its poll has not seen the card go)"
                                                   if unseen and not present else "")
        except PcscError as err:
            last = str(err)
        finally:
            lib.SCardReleaseContext(ctx)
    print("pcsc_tool: timed out after %gs: %s" % (timeout, last), file=sys.stderr)
    return False


def wait_service(timeout):
    """Waits until pcscd accepts a context."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            lib.SCardReleaseContext(establish())
            return True
        except PcscError:
            time.sleep(0.1)
    print("pcsc_tool: pcscd not reachable after %gs" % timeout, file=sys.stderr)
    return False


def reset(reader):
    """Resets the card as another application would, behind other connections."""
    ctx = establish()
    try:
        card = ctypes.c_long()
        proto = ctypes.c_ulong()
        check("SCardConnect", lib.SCardConnect(ctx, reader.encode(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_ANY,
                                               ctypes.byref(card), ctypes.byref(proto)))
        try:
            check("SCardReconnect", lib.SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_ANY,
                                                       SCARD_RESET_CARD, ctypes.byref(proto)))
        finally:
            lib.SCardDisconnect(card, SCARD_LEAVE_CARD)
    finally:
        lib.SCardReleaseContext(ctx)


class Missed(Exception):
    """The card was not had in time; says why."""


def take_when_in(ctx, reader, share, card, proto, deadline):
    """Waits for the card and asks for it as soon as pcscd shows it (as a
    card daemon does), again and again until it has it."""
    # One context for the wait and the connection: nothing between pcscd's
    # news of the card and the request for it.
    state = SCARD_STATE_UNAWARE
    while True:
        try:
            state = state_of(ctx, reader, state, 100 if state != SCARD_STATE_UNAWARE else 0)
        except PcscError:
            state = SCARD_STATE_UNAWARE
        if state & SCARD_STATE_PRESENT and not state & SCARD_STATE_MUTE:
            break
        if time.monotonic() > deadline:
            raise Missed(": no card")
        if state == SCARD_STATE_UNAWARE:
            time.sleep(0.01)
    while True:
        rv = lib.SCardConnect(ctx, reader.encode(), share, SCARD_PROTOCOL_ANY, ctypes.byref(card),
                              ctypes.byref(proto)) & 0xFFFFFFFF
        if rv == SCARD_S_SUCCESS:
            return
        if time.monotonic() > deadline:
            raise Missed(" 0x%08X" % rv)
        time.sleep(0.001)


def take_first(ctx, reader, share, card, proto, timeout):
    """Takes the empty reader (a direct connection, in a transaction, which
    pcscd allows without a card) and prints 'ready': the card put in after
    that is ours before anyone else's, as others' connections wait for the
    transaction. Then asks for the card with that connection until it has
    it, keeping the transaction. Asked again and again rather than woken by
    pcscd's news, it mostly has the card before the others have heard of
    it, so that they are refused, as beside a card daemon, rather than kept
    waiting."""
    rv = lib.SCardConnect(ctx, reader.encode(), SCARD_SHARE_DIRECT, 0, ctypes.byref(card),
                          ctypes.byref(proto)) & 0xFFFFFFFF
    if rv != SCARD_S_SUCCESS:
        raise Missed(" 0x%08X" % rv)
    check("SCardBeginTransaction", lib.SCardBeginTransaction(card))
    # Others' connections to a card already in are not kept out.
    if state_of(ctx, reader) & SCARD_STATE_PRESENT:
        raise Missed(": a card is in already")
    print("ready", flush=True)
    deadline = time.monotonic() + timeout
    while True:
        rv = lib.SCardReconnect(card, share, SCARD_PROTOCOL_ANY, SCARD_LEAVE_CARD, ctypes.byref(proto)) & 0xFFFFFFFF
        if rv == SCARD_S_SUCCESS:
            return
        if time.monotonic() > deadline:
            raise Missed(": no card" if rv == SCARD_E_NO_SMARTCARD else " 0x%08X" % rv)
        time.sleep(0.001)


def go_exclusive(card, proto):
    """Turns the connection exclusive inside its transaction, as a program
    that keeps others off the card for a long step does; pcsc-lite's client
    asks again every 100 ms while another handle is on the card. Prints
    'exclusive after N.NN s', the time the step waited."""
    asked = time.monotonic()
    check("SCardReconnect", lib.SCardReconnect(card, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_ANY, SCARD_LEAVE_CARD,
                                               ctypes.byref(proto)))
    print("exclusive after %.2f s" % (time.monotonic() - asked), flush=True)


def hand_over(ctx, reader, card, proto, timeout):
    """Probes the new card in a shared transaction and lets go, then at once
    connects exclusively, as a card daemon that opens the cards it knows
    does: others' connections waiting in pcscd for the transaction race the
    exclusive one. Asks again every 10 ms until it has the card. Prints
    'probed' and 'exclusive after N.NN s' (from letting go)."""
    take_when_in(ctx, reader, SCARD_SHARE_SHARED, card, proto, time.monotonic() + timeout)
    check("SCardBeginTransaction", lib.SCardBeginTransaction(card))
    name = ctypes.create_string_buffer(256)
    name_length = ctypes.c_ulong(len(name))
    state = ctypes.c_ulong()
    atr = (ctypes.c_ubyte * 33)()
    atr_length = ctypes.c_ulong(len(atr))
    check("SCardStatus", lib.SCardStatus(card, name, ctypes.byref(name_length), ctypes.byref(state),
                                         ctypes.byref(proto), atr, ctypes.byref(atr_length)))
    lib.SCardEndTransaction(card, SCARD_LEAVE_CARD)
    lib.SCardDisconnect(card, SCARD_LEAVE_CARD)
    card.value = 0
    let_go = time.monotonic()
    print("probed", flush=True)
    tries = 1
    while True:
        rv = lib.SCardConnect(ctx, reader.encode(), SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_ANY, ctypes.byref(card),
                              ctypes.byref(proto)) & 0xFFFFFFFF
        if rv == SCARD_S_SUCCESS:
            break
        if time.monotonic() - let_go > timeout:
            raise Missed(": exclusive connect 0x%08X for %gs" % (rv, timeout))
        tries += 1
        time.sleep(0.01)
    print("exclusive after %.2f s (%d tries)" % (time.monotonic() - let_go, tries), flush=True)


def hold(reader, mode, seconds, timeout, disposition, first=False, exclusive_after=None):
    """Takes the card as another program would and keeps it for a while:
    'exclusive' keeps an exclusive connection; 'transaction' takes the card
    exclusively, opens a transaction and shares the connection again, so that
    others connect but wait for the transaction; 'shared' connects shared and
    keeps a transaction (beside others' connections). It waits for the card
    and asks for it as soon as pcscd shows it, or with first is surely
    before anyone else (take_first). 'handover' probes the card in a shared
    transaction, lets go and connects exclusively at once (hand_over). With
    exclusive_after, a transaction turns its connection exclusive after that
    many seconds (go_exclusive) and keeps the card the given seconds from
    then. Prints 'held' once it has the card and 'released' once it let go
    (with the disposition), or 'missed' when the time ran out."""
    ctx = establish()
    card = ctypes.c_long()
    proto = ctypes.c_ulong()
    try:
        try:
            if mode == "handover":
                hand_over(ctx, reader, card, proto, timeout)
            elif first:
                # Straight to the share it keeps: an exclusive spell on the
                # way to a transaction would be more than that mode does.
                take_first(ctx, reader, SCARD_SHARE_EXCLUSIVE if mode == "exclusive" else SCARD_SHARE_SHARED, card,
                           proto, timeout)
            else:
                take_when_in(ctx, reader, SCARD_SHARE_SHARED if mode == "shared" else SCARD_SHARE_EXCLUSIVE, card,
                             proto, time.monotonic() + timeout)
        except Missed as why:
            print("missed%s" % why, flush=True)
            return False
        if mode == "handover":
            pass
        elif first and mode == "exclusive":
            # The exclusive connection keeps the others out now.
            lib.SCardEndTransaction(card, SCARD_LEAVE_CARD)
        elif not first and mode != "exclusive":
            check("SCardBeginTransaction", lib.SCardBeginTransaction(card))
            if mode == "transaction":
                check("SCardReconnect", lib.SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_ANY,
                                                           SCARD_LEAVE_CARD, ctypes.byref(proto)))
        print("held", flush=True)
        if exclusive_after is not None and mode in ("transaction", "shared"):
            time.sleep(exclusive_after)
            go_exclusive(card, proto)
        time.sleep(seconds)
        if mode in ("transaction", "shared"):
            lib.SCardEndTransaction(card, disposition)
        lib.SCardDisconnect(card, disposition if mode in ("exclusive", "handover") else SCARD_LEAVE_CARD)
        card.value = 0
        print("released", flush=True)
        return True
    finally:
        # A disconnect ends a transaction too.
        if card.value:
            lib.SCardDisconnect(card, SCARD_LEAVE_CARD)
        lib.SCardReleaseContext(ctx)


class IoRequest(ctypes.Structure):
    _fields_ = [("dwProtocol", ctypes.c_ulong), ("cbPciLength", ctypes.c_ulong)]


def transmit(reader, commands):
    """Sends command APDUs over one shared connection; returns the responses."""
    ctx = establish()
    try:
        card = ctypes.c_long()
        proto = ctypes.c_ulong()
        check("SCardConnect", lib.SCardConnect(ctx, reader.encode(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_ANY,
                                               ctypes.byref(card), ctypes.byref(proto)))
        try:
            pci = IoRequest(proto.value, ctypes.sizeof(IoRequest))
            answers = []
            for command in commands:
                send = (ctypes.c_ubyte * len(command)).from_buffer_copy(command)
                recv = (ctypes.c_ubyte * 65538)()
                length = ctypes.c_ulong(len(recv))
                check("SCardTransmit", lib.SCardTransmit(card, ctypes.byref(pci), send, len(command), None, recv,
                                                         ctypes.byref(length)))
                answers.append(bytes(recv[: length.value]))
            return answers
        finally:
            lib.SCardDisconnect(card, SCARD_LEAVE_CARD)
    finally:
        lib.SCardReleaseContext(ctx)


def control(path, line):
    """Sends one line to a simulator's control socket; returns its answer."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(10)
    try:
        s.connect(path)
        s.sendall((line + "\n").encode())
        reply = b""
        while not reply.endswith(b"\n"):
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
        return reply.decode().strip()
    except OSError as err:
        return "error no simulator on that reader (%s)" % err
    finally:
        s.close()


def card(path, reader, action, profile, timeout):
    """Takes the card out and, for insert, puts it (or another profile) back;
    each step waits until pcscd shows it, so that a swap is never so quick
    that pcscd misses the old card going."""
    steps = [("remove", "absent")]
    if action == "insert":
        steps.append(("insert" + (" " + profile if profile else ""), "present"))
    for line, state in steps:
        before = shown(reader) if state == "absent" else None
        answer = control(path, line)
        if not answer.startswith("ok"):
            print("pcsc_tool: %s: %s" % (line, answer), file=sys.stderr)
            return False
        if not wait(reader, state, timeout, before):
            return False
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("list")
    w = sub.add_parser("wait")
    w.add_argument("reader")
    w.add_argument("state", choices=["present", "absent", "reader"])
    w.add_argument("--timeout", type=float, default=10.0)
    t = sub.add_parser("transmit")
    t.add_argument("reader")
    t.add_argument("apdu", nargs="+", help="command APDUs in hexadecimal")
    s = sub.add_parser("service")
    s.add_argument("--timeout", type=float, default=10.0)
    r = sub.add_parser("reset")
    r.add_argument("reader")
    h = sub.add_parser("hold")
    h.add_argument("reader")
    h.add_argument("mode", choices=["exclusive", "transaction", "shared", "handover"])
    h.add_argument("seconds", type=float)
    h.add_argument("--timeout", type=float, default=10.0, help="how long to ask for the card")
    h.add_argument("--reset", action="store_true", help="reset the card when letting go")
    h.add_argument("--first", action="store_true",
                   help="take the empty reader first (prints 'ready'): nobody else reaches the next card before it")
    h.add_argument("--exclusive-after", type=float, metavar="SECONDS",
                   help="a transaction or shared hold turns exclusive after SECONDS, then keeps the card")
    c = sub.add_parser("card")
    c.add_argument("socket", help="the simulator's control socket")
    c.add_argument("reader")
    c.add_argument("action", choices=["insert", "remove"])
    c.add_argument("profile", nargs="?")
    c.add_argument("--timeout", type=float, default=10.0)
    args = parser.parse_args()
    try:
        if args.command == "list":
            ctx = establish()
            try:
                for name in readers(ctx):
                    print(name)
            finally:
                lib.SCardReleaseContext(ctx)
            return 0
        if args.command == "wait":
            return 0 if wait(args.reader, args.state, args.timeout) else 1
        if args.command == "transmit":
            for answer in transmit(args.reader, [bytes.fromhex(a) for a in args.apdu]):
                print(answer.hex().upper())
            return 0
        if args.command == "service":
            return 0 if wait_service(args.timeout) else 1
        if args.command == "card":
            return 0 if card(args.socket, args.reader, args.action, args.profile, args.timeout) else 1
        if args.command == "reset":
            reset(args.reader)
            return 0
        if args.command == "hold":
            disposition = SCARD_RESET_CARD if args.reset else SCARD_LEAVE_CARD
            return 0 if hold(args.reader, args.mode, args.seconds, args.timeout, disposition, args.first,
                               args.exclusive_after) else 1
    except PcscError as err:
        print("pcsc_tool: %s" % err, file=sys.stderr)
        return 1
    return 2


if __name__ == "__main__":
    sys.exit(main())
