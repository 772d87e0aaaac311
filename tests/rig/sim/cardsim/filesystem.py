"""ISO/IEC 7816-4 file tree: dedicated files holding elementary files."""


class File:
    def __init__(self, fid, parent=None):
        self.fid = fid
        self.parent = parent


class EF(File):
    """Transparent elementary file; pin names the PIN reference that READ
    BINARY, UPDATE BINARY and DELETE FILE need verified (None: free). A file
    made by CREATE FILE stays in its creation state, where the PIN is not
    asked for, until ACTIVATE FILE."""

    def __init__(self, fid, content=b"", sfi=None, pin=None, active=True):
        super().__init__(fid)
        self.content = bytearray(content)
        self.sfi = sfi
        self.pin = pin
        self.active = active

    def guard(self):
        """The PIN reference that guards the file now (None: free)."""
        return self.pin if self.active else None

    def fcp(self):
        body = tlv(0x82, b"\x01")  # working EF, transparent
        body += tlv(0x83, self.fid.to_bytes(2, "big"))
        body += tlv(0x80, len(self.content).to_bytes(2, "big"))
        if self.sfi is not None:
            body += tlv(0x88, bytes([self.sfi << 3]))
        return tlv(0x62, body)


class RecordEF(File):
    """Linear record EF: fixed-length records (descriptor 42) or records of
    any length up to max_length (44). max_records bounds APPEND RECORD;
    total is the size that a linear variable EF's FCP announces (85)."""

    def __init__(self, fid, variable, max_length, max_records, records=(), total=None, pin=None):
        super().__init__(fid)
        self.variable = variable
        self.max_length = max_length
        self.max_records = max_records
        self.records = [bytearray(r) for r in records]
        self.total = total
        self.pin = pin

    @property
    def descriptor(self):
        return 0x44 if self.variable else 0x42

    def guard(self):
        return self.pin

    def fits(self, record):
        """Whether the record may stand in this file."""
        if self.variable:
            return 0 < len(record) <= self.max_length
        return len(record) == self.max_length

    def append(self, record):
        """False when the file is full or the record does not fit."""
        if len(self.records) >= self.max_records or not self.fits(record):
            return False
        self.records.append(bytearray(record))
        return True

    def record(self, number):
        """Record number (from 1), or None."""
        return self.records[number - 1] if 1 <= number <= len(self.records) else None

    def fcp(self):
        body = tlv(0x82, bytes([self.descriptor, 0x41]) + self.max_length.to_bytes(2, "big") +
                   bytes([self.max_records]))
        body += tlv(0x83, self.fid.to_bytes(2, "big"))
        if self.variable and self.total is not None:
            body += tlv(0x85, self.total.to_bytes(2, "big"))
        return tlv(0x62, body)


class DF(File):
    def __init__(self, fid, name=None):
        super().__init__(fid)
        self.name = bytes(name) if name else None
        self.children = []

    def add(self, child):
        child.parent = self
        self.children.append(child)
        return child

    def child(self, fid, kind=None):
        for c in self.children:
            if c.fid == fid and (kind is None or isinstance(c, kind)):
                return c
        return None

    def remove(self, child):
        self.children.remove(child)
        child.parent = None

    def by_sfi(self, sfi):
        for c in self.children:
            if isinstance(c, EF) and c.sfi == sfi:
                return c
        return None

    def walk(self):
        yield self
        for c in self.children:
            if isinstance(c, DF):
                yield from c.walk()
            else:
                yield c

    def fcp(self):
        body = tlv(0x82, b"\x38")  # DF
        body += tlv(0x83, self.fid.to_bytes(2, "big"))
        if self.name:
            body += tlv(0x84, self.name)
        return tlv(0x62, body)


def tlv(tag, value):
    value = bytes(value)
    n = len(value)
    if n < 0x80:
        length = bytes([n])
    elif n < 0x100:
        length = bytes([0x81, n])
    else:
        length = bytes([0x82]) + n.to_bytes(2, "big")
    return bytes([tag]) + length + value
