"""ISO/IEC 7816-4 PIN handling that card profiles share.

A PinStore holds PIN reference data by reference number (P2 of VERIFY):
the value, padded to a fixed length, a maximum number of tries and the tries
left. It answers
  VERIFY (20): with data, the comparison (9000, 63Cx with the tries left,
    63C0 on the try that blocks, 6983 once blocked); without data, the
    status (9000 when verified, 63Cx otherwise, 6983 blocked); P1 FF ends
    the verification;
  CHANGE REFERENCE DATA (24): P1 00 with the current then the new value,
    P1 01 with the new value once verified;
  RESET RETRY COUNTER (2C): P1 02 with a new value, P1 03 without, both
    only once a security officer's PIN is verified.
Every verification status is lost on a reset and on power-off. A profile
calls install(card) and clear_status() from its reset_state(); files guard
their content with may_access(reference).
"""

from .apdu import ApduError, response

SW_OK = 0x9000
SW_WRONG_LENGTH = 0x6700
SW_SECURITY_STATUS = 0x6982
SW_BLOCKED = 0x6983
SW_FUNC_NOT_SUPPORTED = 0x6A81
SW_INCORRECT_P1P2 = 0x6A86
SW_REFERENCE_NOT_FOUND = 0x6A88


class Pin:
    def __init__(self, value, max_tries=3, length=8, pad=0xFF, officer=False):
        self.length = length
        self.pad = pad
        self.max_tries = max_tries
        self.tries = max_tries
        self.officer = officer
        self.verified = False
        self.value = self.padded(value)

    def padded(self, value):
        value = bytes(value)
        if len(value) > self.length:
            raise ValueError("PIN longer than its stored length")
        return value + bytes([self.pad]) * (self.length - len(value))

    @property
    def blocked(self):
        return self.tries == 0

    def status(self):
        if self.blocked:
            return SW_BLOCKED
        return SW_OK if self.verified else 0x63C0 | self.tries

    def compare(self, data):
        """Spends a try on a wrong value; a right one restores the tries."""
        if self.blocked:
            return SW_BLOCKED
        if bytes(data) == self.value:
            self.tries = self.max_tries
            self.verified = True
            return SW_OK
        self.verified = False
        self.tries -= 1
        return 0x63C0 | self.tries


class PinStore:
    def __init__(self):
        self.pins = {}

    def add(self, reference, value, **options):
        self.pins[reference] = Pin(value, **options)
        return self.pins[reference]

    def install(self, card):
        card.register(0x20, self.verify)
        card.register(0x24, self.change_reference_data)
        card.register(0x2C, self.reset_retry_counter)

    def clear_status(self):
        for pin in self.pins.values():
            pin.verified = False

    def may_access(self, reference):
        """True when no PIN guards (None) or the guarding PIN is verified."""
        if reference is None:
            return True
        pin = self.pins.get(reference)
        return pin is not None and pin.verified

    def officer_verified(self):
        return any(pin.officer and pin.verified for pin in self.pins.values())

    def _pin(self, cmd):
        pin = self.pins.get(cmd.p2)
        if pin is None:
            raise ApduError(SW_REFERENCE_NOT_FOUND)
        return pin

    def verify(self, cmd):
        if cmd.p1 == 0xFF:
            if cmd.data:
                raise ApduError(SW_WRONG_LENGTH)
            self._pin(cmd).verified = False
            return response(SW_OK)
        if cmd.p1 != 0x00:
            return response(SW_INCORRECT_P1P2)
        pin = self._pin(cmd)
        if not cmd.data:
            return response(pin.status())
        if len(cmd.data) != pin.length:
            raise ApduError(SW_WRONG_LENGTH)
        return response(pin.compare(cmd.data))

    def change_reference_data(self, cmd):
        pin = self._pin(cmd)
        if cmd.p1 == 0x00:
            if len(cmd.data) != 2 * pin.length:
                raise ApduError(SW_WRONG_LENGTH)
            sw = pin.compare(cmd.data[:pin.length])
            if sw != SW_OK:
                return response(sw)
            pin.value = bytes(cmd.data[pin.length:])
            return response(SW_OK)
        if cmd.p1 == 0x01:
            if len(cmd.data) != pin.length:
                raise ApduError(SW_WRONG_LENGTH)
            if pin.blocked:
                return response(SW_BLOCKED)
            if not pin.verified:
                return response(SW_SECURITY_STATUS)
            pin.value = bytes(cmd.data)
            return response(SW_OK)
        return response(SW_INCORRECT_P1P2)

    def reset_retry_counter(self, cmd):
        pin = self._pin(cmd)
        if cmd.p1 not in (0x02, 0x03):
            return response(SW_FUNC_NOT_SUPPORTED if cmd.p1 in (0x00, 0x01) else SW_INCORRECT_P1P2)
        if cmd.p1 == 0x02 and len(cmd.data) != pin.length:
            raise ApduError(SW_WRONG_LENGTH)
        if cmd.p1 == 0x03 and cmd.data:
            raise ApduError(SW_WRONG_LENGTH)
        if not self.officer_verified():
            return response(SW_SECURITY_STATUS)
        if cmd.p1 == 0x02:
            pin.value = bytes(cmd.data)
        pin.tries = pin.max_tries
        pin.verified = False
        return response(SW_OK)
