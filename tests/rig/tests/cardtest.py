"""Commands to a simulated card, for the profile tests."""


class CardCommands:
    """Sends hexadecimal commands to a card object: (data, status word)."""

    def send(self, card, hexcmd):
        answer = card.process(bytes.fromhex(hexcmd))
        return answer[:-2], answer[-2] << 8 | answer[-1]

    def sw(self, card, hexcmd):
        return self.send(card, hexcmd)[1]
