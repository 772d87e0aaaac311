"""One virtual card in one vpcd reader, with a control socket and a log.

The card is "inserted" while the simulator holds a connection to vpcd and
"removed" when it closes it. The control socket takes one text command per
line and answers one line:

  insert [profile]   connect to the reader (optionally with another profile)
  remove             close the connection: the reader sees no card
  remove-after N     remove the card when the Nth command from now arrives,
                     before it is answered (a card pulled during a command)
  stall INS SECONDS  answer the next command with instruction byte INS (hex)
                     only after SECONDS, the simulator standing still as a
                     slow card does (a command that is surely in progress)
  reset              forget the card's session state (current file, ...)
  status             "ok <inserted|removed> <profile> <wanted: in|out>"
  count              number of command APDUs received so far
  loaded             "ok <hex>": the Load File Data Block the card last
                     reassembled from LOAD commands (card content profiles)
  session            "ok <hex> ...": the card's current secure-channel
                     session keys (secure-channel profiles)
  file FID [HEX]     "ok <hex>": the content of the card's transparent file
                     FID (hex), first replaced by HEX (the file keeps its
                     size), past the card's access rules: card contents as
                     an earlier program left them
  quit               stop the simulator
"""

import os
import select
import socket
import time

from . import profiles, vpcd


class ApduLog:
    """Every exchange as hex lines: "> command", "< response", "# event"."""

    def __init__(self, path):
        self.file = open(path, "a", buffering=1) if path else None
        self.commands = 0

    def command(self, raw):
        self.commands += 1
        self._write("> " + raw.hex().upper())

    def response(self, raw):
        self._write("< " + raw.hex().upper())

    def event(self, text):
        self._write("# " + text)

    def _write(self, line):
        if self.file:
            self.file.write(line + "\n")

    def close(self):
        if self.file:
            self.file.close()


class Simulator:
    def __init__(self, host, port, profile, log_path=None, control_path=None, inserted=True):
        self.host = host
        self.port = port
        self.profile_name = profile
        self.card = profiles.create(profile)
        self.log = ApduLog(log_path)
        self.want_inserted = inserted
        self.link = None
        self.running = True
        self.control = None
        self.clients = {}
        self.remove_after = None
        self.stall = None
        if control_path:
            if os.path.exists(control_path):
                os.unlink(control_path)
            self.control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.control.bind(control_path)
            os.chmod(control_path, 0o600)
            self.control.listen(4)
        self.control_path = control_path

    # Reader link -------------------------------------------------------------
    def _connect(self):
        try:
            self.link = vpcd.connect(self.host, self.port, timeout=1.0)
        except OSError:
            self.link = None
            return False
        self.log.event("inserted %s" % self.profile_name)
        return True

    def _connect_within(self, seconds):
        # Right after a card leaves, vpcd refuses the next connection until
        # its driver has noticed the close; a re-insert retries meanwhile.
        deadline = time.monotonic() + seconds
        while not self._connect():
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.1)
        return True

    def _disconnect(self, why):
        if self.link is not None:
            self.link.close()
            self.link = None
            self.card.power_off()
            self.log.event(why)

    def _serve_reader(self):
        try:
            msg = vpcd.receive(self.link)
        except (vpcd.Closed, OSError):
            # pcscd went away; try again while the card should be in.
            self._disconnect("reader closed the connection")
            return
        if len(msg) == 1:
            ctrl = msg[0]
            if ctrl == vpcd.CTRL_OFF:
                self.card.power_off()
                self.log.event("power off")
            elif ctrl == vpcd.CTRL_ON:
                self.card.power_on()
                self.log.event("power on")
            elif ctrl == vpcd.CTRL_RESET:
                self.card.reset()
                self.log.event("reset")
            elif ctrl == vpcd.CTRL_ATR:
                self._send(self.card.atr)
            else:
                self.log.event("unknown control %d" % ctrl)
            return
        self.log.command(msg)
        if self.remove_after is not None:
            self.remove_after -= 1
            if self.remove_after == 0:
                self.remove_after = None
                self.want_inserted = False
                self._disconnect("removed during a command")
                return
        answer = self.card.process(msg)
        if self.stall is not None and len(msg) > 1 and msg[1] == self.stall[0]:
            seconds = self.stall[1]
            self.stall = None
            time.sleep(seconds)
        if len(answer) > vpcd.MAX_MESSAGE:
            # vpcd's frame cannot carry it (an extended Le near 65536): a
            # wrong-length answer instead of a send failure that would end
            # the simulator and with it the card.
            answer = bytes([0x67, 0x00])
        self.log.response(answer)
        self._send(answer)

    def _send(self, payload):
        try:
            vpcd.send(self.link, payload)
        except OSError:
            self._disconnect("reader closed the connection")

    # Control socket ----------------------------------------------------------
    def _accept(self):
        conn, _ = self.control.accept()
        self.clients[conn] = b""

    def _serve_client(self, conn):
        try:
            data = conn.recv(4096)
        except OSError:
            data = b""
        if not data:
            self._drop(conn)
            return
        buf = self.clients[conn] + data
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            reply = self.execute(line.decode("ascii", "replace").strip())
            try:
                conn.sendall((reply + "\n").encode("ascii"))
            except OSError:
                self._drop(conn)
                return
        self.clients[conn] = buf

    def _drop(self, conn):
        self.clients.pop(conn, None)
        conn.close()

    def execute(self, line):
        words = line.split()
        if not words:
            return "error empty command"
        cmd, args = words[0], words[1:]
        if cmd == "insert":
            if args:
                try:
                    card = profiles.create(args[0])
                except ValueError as err:
                    return "error %s" % err
                self._disconnect("removed")
                self.card, self.profile_name = card, args[0]
            self.want_inserted = True
            if self.link is None and not self._connect_within(3.0):
                return "error reader not reachable"
            return "ok"
        if cmd == "remove-after":
            try:
                count = int(args[0])
            except (IndexError, ValueError):
                return "error remove-after needs a count"
            if count < 1:
                return "error remove-after needs a count"
            self.remove_after = count
            return "ok"
        if cmd == "stall":
            try:
                ins, seconds = int(args[0], 16), float(args[1])
            except (IndexError, ValueError):
                return "error stall needs an instruction byte and seconds"
            if not 0 <= ins <= 0xFF or not 0 < seconds <= 30:
                return "error stall needs an instruction byte and seconds"
            self.stall = (ins, seconds)
            return "ok"
        if cmd == "remove":
            self.want_inserted = False
            self._disconnect("removed")
            return "ok"
        if cmd == "reset":
            self.card.reset_state()
            self.log.event("state reset")
            return "ok"
        if cmd == "status":
            state = "inserted" if self.link is not None else "removed"
            return "ok %s %s %s" % (state, self.profile_name, "in" if self.want_inserted else "out")
        if cmd == "count":
            return "ok %d" % self.log.commands
        if cmd == "loaded":
            return ("ok " + getattr(self.card, "last_load", b"").hex().upper()).rstrip()
        if cmd == "session":
            keys = self.card.session_keys() if hasattr(self.card, "session_keys") else []
            return " ".join(["ok"] + keys)
        if cmd == "file":
            try:
                content = self.card.file_content(int(args[0], 16))
                given = bytes.fromhex(args[1]) if len(args) > 1 else None
            except (IndexError, ValueError):
                return "error file FID [HEX]"
            if content is None:
                return "error no such file"
            if given is not None:
                if len(given) > len(content):
                    return "error the file holds %d bytes" % len(content)
                content[:] = given + bytes(len(content) - len(given))
            return "ok " + bytes(content).hex()
        if cmd == "quit":
            self.running = False
            return "ok"
        return "error unknown command %r" % cmd

    # Main loop ---------------------------------------------------------------
    def run(self):
        next_try = 0.0
        while self.running:
            if self.want_inserted and self.link is None and time.monotonic() >= next_try:
                if not self._connect():
                    next_try = time.monotonic() + 0.2
            waiting = list(self.clients)
            if self.control is not None:
                waiting.append(self.control)
            if self.link is not None:
                waiting.append(self.link)
            ready, _, _ = select.select(waiting, [], [], 0.2)
            for sock in ready:
                if sock is self.control:
                    self._accept()
                elif sock is self.link:
                    self._serve_reader()
                elif sock in self.clients:
                    self._serve_client(sock)
        self.close()

    def close(self):
        self._disconnect("simulator stopped")
        for conn in list(self.clients):
            self._drop(conn)
        if self.control is not None:
            self.control.close()
            if self.control_path and os.path.exists(self.control_path):
                os.unlink(self.control_path)
        self.log.close()
