"""A card for content detection: profile "detection:<file>".

The file holds one setting per line ("#" starts a comment):
  ATR <hex>                 the card's ATR
  applet <aid hex> <0|1>    an applet; its SELECT answers one byte, 01 when
                            the applet is initialised, 00 when not
  application <aid hex>     an application; its SELECT answers 90 00
  delay <ms>                how long every answer takes
A SELECT by name of anything else gets 6A 82, any other command 6D 00. A card
pulled out mid-detection is "rig-card.sh remove-after COUNT".
"""

import time

from . import register
from ..apdu import response
from ..card import SW_FILE_NOT_FOUND, SW_INS_NOT_SUPPORTED, SW_OK, Card
from ..settings import setting_lines



def _hex(text):
    return bytes.fromhex("".join(text.split()))


class DetectionCard(Card):
    name = "detection"

    def __init__(self, path):
        super().__init__()
        self.applets = {}
        self.applications = set()
        self.delay = 0.0
        for words in setting_lines(path):
            key = words[0].lower()
            if key == "atr":
                self.atr = _hex("".join(words[1:]))
            elif key == "applet":
                self.applets[_hex(words[1])] = words[2] == "1"
            elif key == "application":
                self.applications.add(_hex(words[1]))
            elif key == "delay":
                self.delay = int(words[1]) / 1000.0
            else:
                raise ValueError("unknown setting %r" % words[0])

    def process(self, raw):
        if self.delay:
            time.sleep(self.delay)
        raw = bytes(raw)
        if len(raw) < 5 or raw[1] != 0xA4 or raw[2] != 0x04:
            return response(SW_INS_NOT_SUPPORTED)
        aid = raw[5:5 + raw[4]]
        if aid in self.applets:
            return response(SW_OK, b"\x01" if self.applets[aid] else b"\x00")
        if aid in self.applications:
            return response(SW_OK)
        return response(SW_FILE_NOT_FOUND)


def _create(argument=None):
    if not argument:
        raise ValueError('profile "detection" needs a file: detection:<file>')
    try:
        return DetectionCard(argument)
    except (OSError, ValueError, IndexError) as err:
        raise ValueError("detection card file %r: %s" % (argument, err))


register("detection", _create)
