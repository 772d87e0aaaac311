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
