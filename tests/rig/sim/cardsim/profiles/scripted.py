"""A card that answers from a table: profile "scripted:<file>".

The file holds one pair per line, the command and its answer in hexadecimal
(blanks allowed inside each), separated by ":". A line "ATR <hex>" chooses
the ATR; "#" starts a comment. A command not in the table gets 6D 00.
"""

from . import register
from ..apdu import response
from ..card import SW_INS_NOT_SUPPORTED, Card


def _hex(text):
    return bytes.fromhex("".join(text.split()))


class ScriptedCard(Card):
    name = "scripted"

    def __init__(self, path):
        super().__init__()
        self.table = {}
        with open(path, encoding="ascii") as script:
            for line in script:
                line = line.split("#", 1)[0].strip()
                if not line:
                    continue
                if line.upper().startswith("ATR "):
                    self.atr = _hex(line[4:])
                    continue
                command, answer = line.split(":", 1)
                self.table[_hex(command)] = _hex(answer)

    def process(self, raw):
        answer = self.table.get(bytes(raw))
        return answer if answer is not None else response(SW_INS_NOT_SUPPORTED)


def _create(argument=None):
    if not argument:
        raise ValueError('profile "scripted" needs a file: scripted:<file>')
    try:
        return ScriptedCard(argument)
    except (OSError, ValueError) as err:
        raise ValueError("scripted card file %r: %s" % (argument, err))


register("scripted", _create)
