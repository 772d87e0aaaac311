"""Drives `pkcs11-tool --test-hotplug` over the rig.

The tool lists the slots each time it reads a line. This sends a line, moves
a card into reader 1, then sends lines until a listing shows the token there
(or the time runs out), removes the card and does the same until the slot is
empty again, then ends the tool with "x". It prints the tool's whole output
and exits with the tool's status, or 3 when a card move failed.

usage: drive.py MODULE RIG_CARD_SCRIPT READER_NAME
"""

import os
import subprocess
import sys
import time

PROMPT = b"Please press return to continue"
NOTICE_SECONDS = 20.0


def main():
    module, card_script, reader = sys.argv[1:4]
    tool = subprocess.Popen(["pkcs11-tool", "--module", module, "--test-hotplug"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    transcript = bytearray()

    def next_prompt():
        """The output up to and including the next prompt's ": "."""
        start = len(transcript)
        while True:
            at = transcript.find(PROMPT, start)
            if at >= 0 and transcript.find(b": ", at) >= 0:
                return bytes(transcript[start:])
            chunk = os.read(tool.stdout.fileno(), 4096)
            if not chunk:
                raise EOFError
            transcript.extend(chunk)

    def listing():
        tool.stdin.write(b"\n")
        tool.stdin.flush()
        return next_prompt().decode("utf-8", "replace")

    def reader1(text):
        at = text.find(reader)
        if at < 0:
            return "not listed"
        end = text.find("\n", at)
        return "empty" if text.startswith("  (empty)", end + 1) else "token"

    def move(*words):
        return subprocess.run([card_script, "--reader", "1"] + list(words),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0

    def listing_until(wanted):
        deadline = time.monotonic() + NOTICE_SECONDS
        while reader1(listing()) != wanted and time.monotonic() < deadline:
            time.sleep(0.2)

    status = 0
    try:
        next_prompt()
        listing()
        if move("insert", "rec-brellin-cplc"):
            listing_until("token")
            if move("remove"):
                listing_until("empty")
            else:
                status = 3
        else:
            status = 3
        tool.stdin.write(b"x\n")
        tool.stdin.close()
    except (EOFError, BrokenPipeError):
        pass
    transcript.extend(tool.stdout.read())
    code = tool.wait()
    sys.stdout.write(transcript.decode("utf-8", "replace"))
    return status or code


if __name__ == "__main__":
    sys.exit(main())
