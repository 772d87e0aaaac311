"""The vpcd socket protocol: two-byte big-endian length, then the bytes.

A one-byte message from the reader is a control: 0 power off, 1 power on,
2 reset, 4 send the ATR. Anything longer is a command APDU and is answered
with the response APDU. Closing the connection removes the card.
"""

import socket
import struct

CTRL_OFF = 0
CTRL_ON = 1
CTRL_RESET = 2
CTRL_ATR = 4

# The length prefix is two bytes.
MAX_MESSAGE = 0xFFFF


class Closed(Exception):
    """The reader side closed the connection."""


def connect(host, port, timeout):
    sock = socket.create_connection((host, port), timeout=timeout)
    if sock.getsockname() == sock.getpeername():
        # The readers' ports lie in the kernel's range for local ports: with
        # nobody listening (pcscd restarting) a connect may take the reader's
        # port as its own and meet itself. That link reads as a card in but
        # reaches no reader, and it holds the port, so the next vpcd cannot
        # listen there and pcscd comes up without its readers. Dropped
        # with a reset: a plain close would leave it in TIME_WAIT, which
        # keeps vpcd's port for a minute just as well.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()
        raise ConnectionRefusedError("connected to itself on port %d" % port)
    sock.settimeout(None)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def _quick_ack(sock):
    # vpcd writes the length and the APDU separately; acknowledging at once
    # keeps its second write from waiting for our delayed ACK (about 40 ms
    # per exchange otherwise). Linux clears the flag again, so set it per read.
    if hasattr(socket, "TCP_QUICKACK"):
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        except OSError:
            pass


def _read_exact(sock, n):
    data = bytearray()
    while len(data) < n:
        _quick_ack(sock)
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise Closed()
        data += chunk
    return bytes(data)


def receive(sock):
    (length,) = struct.unpack(">H", _read_exact(sock, 2))
    return _read_exact(sock, length)


def send(sock, payload):
    payload = bytes(payload)
    if len(payload) > MAX_MESSAGE:
        raise ValueError("message too long for vpcd")
    sock.sendall(struct.pack(">H", len(payload)) + payload)
