"""Access rules, PIN change and on-card key generation of the Halcyte profiles.

Access rules: a file's FCP names a record (8B) of the rule file 0030; an
EF's record is read from the 0030 of the DF that holds it, a DF's from its
parent's. A record is a run of access descriptors, each followed by the
security conditions that guard it, in the subset the personalisation
scripts write:
  80 01 m     access-mode byte (EF: 01 read, 02 update, 04 write/append,
              40 delete; DF: 02 create EF, 04 create DF, 40 delete)
  84 n INS..  the instructions listed
  86 02 INS P1, 87 3k (INS P1 P2)*k  the commands listed
  90 00       always
  A4 .. 83 02 80 0n ..  PIN n verified in the DF that holds the file or one
              above it
  A0 ..       any one of the conditions inside
  B4 ..       the command came with secure messaging
Access modes a rule does not name are allowed, except reading the key file
0010, the PIN value file 0012 and private-key files (never).

Security state: a PIN verified in a DF counts while that DF or a DF below it
is current (on any channel); making another DF current drops it, so
selecting the MF drops every PIN.

CHANGE REFERENCE DATA P1 00 on the PIN files that VERIFY uses: the data is
split after as many bytes as the stored record's length byte gives; the
current value is checked as VERIFY checks it (a wrong one costs a try), the
new one is stored behind its length byte, DES-ECB under itself (the
simulator's reading: the card's own split and stored form are not known).

GENERATE ASYMMETRIC KEY PAIR (46 00 00) makes a new RSA key with Python's
cryptography for the key named by the preceding MSE B6 (84 03 s k 00):
the key descriptor of k (record 94 of EF 0013) names the private-key file
and the public-key file; the size follows from the public-key file. The
private key replaces the records of its file (92 to 97, smaller prime
first), the public key the start of its file (81 82 h l n 82 82 00 04 e).
"""

from cryptography.hazmat.primitives.asymmetric import rsa

from ..apdu import response
from ..card import (SW_BLOCKED, SW_CONDITIONS, SW_FILE_NOT_FOUND, SW_INCORRECT_P1P2, SW_OK, SW_REFERENCE_NOT_FOUND,
                    SW_SECURITY_STATUS, SW_WRONG_DATA)
from ..filesystem import DF, EF, RecordEF
from . import halcyte_tree as tree

READ, UPDATE, WRITE, DELETE = 0x01, 0x02, 0x04, 0x40
CREATE_EF, CREATE_DF = 0x02, 0x04
RULE_FILE = 0x0030
KEY_FILE = 0x0010
PIN_VALUE_FILE = 0x0012
KEY_DESCRIPTOR_FILE = 0x0013
PRIVATE_KEY_RULE = 6
CONDITIONS = (0x90, 0xA0, 0xA4, 0xB4)


def objects(data):
    """The one-byte-tag, one-byte-length objects of data."""
    out, at = [], 0
    data = bytes(data)
    while at + 2 <= len(data):
        tag, n = data[at], data[at + 1]
        out.append((tag, data[at + 2:at + 2 + n]))
        at += 2 + n
    return out


def rule_groups(record):
    """[(access descriptors, conditions)] of a rule record."""
    groups, descriptors, conditions = [], [], []
    for tag, value in objects(record):
        if tag in CONDITIONS:
            conditions.append((tag, value))
            continue
        if conditions:
            groups.append((descriptors, conditions))
            descriptors, conditions = [], []
        descriptors.append((tag, value))
    if descriptors:
        groups.append((descriptors, conditions))
    return groups


def names(descriptor, mode, header):
    tag, value = descriptor
    ins, p1, p2 = header
    if tag == 0x80:
        return bool(mode) and len(value) == 1 and value[0] & mode != 0
    if tag == 0x84:
        return ins in value
    if tag == 0x86:
        return bytes(value) == bytes([ins, p1])[:len(value)]
    if tag == 0x87:
        return any(bytes(value[i:i + 3]) == bytes([ins, p1, p2]) for i in range(0, len(value) - 2, 3))
    return False


def path_of(df):
    while df is not None:
        yield df
        df = df.parent


def holder_of(f):
    """The DF whose rule file holds f's rule: an EF's own DF, a DF's parent."""
    return f.parent


def rule_record(f):
    number = getattr(f, "rule", None)
    holder = holder_of(f)
    if not number or holder is None:
        return None
    rules = holder.child(RULE_FILE, RecordEF)
    return rules.record(number) if rules is not None else None


def is_private_key_file(f):
    return isinstance(f, RecordEF) and getattr(f, "rule", None) == PRIVATE_KEY_RULE


class AccessRules:
    """Mixed into HalcyteCard: needs mf, verified, current_df, channels and
    the protected flag."""

    def satisfied(self, condition, df):
        tag, value = condition
        if tag == 0x90:
            return True
        if tag == 0xB4:
            return self.protected
        if tag == 0xA0:
            return any(self.satisfied(c, df) for c in objects(value))
        if tag == 0xA4:
            for inner, ref in objects(value):
                if inner == 0x83 and len(ref) == 2:
                    return any((id(d), ref[1] & 0x1F) in self.verified for d in path_of(df))
            return False
        return False

    def refused(self, f, mode, header=(0, 0, 0)):
        """None when the command may touch f, else the status word."""
        if mode == READ and (f.fid in (KEY_FILE, PIN_VALUE_FILE) or is_private_key_file(f)):
            return SW_SECURITY_STATUS
        record = rule_record(f)
        if record is None:
            return None
        df = f if isinstance(f, DF) else f.parent
        return self.check_rule(record, df, mode, header)

    def check_rule(self, record, df, mode, header):
        for descriptors, conditions in rule_groups(record):
            if any(names(d, mode, header) for d in descriptors):
                if not any(self.satisfied(c, df) for c in conditions):
                    return SW_SECURITY_STATUS
        return None

    def forget_pins_outside(self):
        """Keeps the PINs of the DFs on the path of a current DF."""
        kept = set()
        for state in self.channels.values():
            kept.update(id(d) for d in path_of(state[0]))
        self.verified = {(df, number) for df, number in self.verified if df in kept}

    # CHANGE REFERENCE DATA -------------------------------------------------
    def change_reference_data(self, cmd):
        if cmd.p1 != 0x00 or not cmd.p2 & 0x80:
            return response(SW_INCORRECT_P1P2)
        number = cmd.p2 & 0x1F
        found = self.pin_records(number)
        if found is None or len(found[2]) < 9 or len(found[3]) < 2:
            return response(SW_REFERENCE_NOT_FOUND)
        index, values, stored, counter = found
        if counter[1] == 0:
            return response(SW_BLOCKED)
        split = stored[0]
        current, new = bytes(cmd.data[:split]), bytes(cmd.data[split:])
        if not new:
            return response(SW_WRONG_DATA)
        good = tree.des_self(current) == bytes(stored[1:9])
        if good:
            values.records[index - 1] = bytearray(bytes([len(new) & 0xFF]) + tree.des_self(new))
        return self.pin_outcome(number, counter, good)

    # GENERATE ASYMMETRIC KEY PAIR ------------------------------------------
    def key_descriptor(self, k):
        """(private fid, public fid, rule) of key k in the current DF."""
        descriptors = self.current_df.child(KEY_DESCRIPTOR_FILE, RecordEF)
        for record in descriptors.records if descriptors else ():
            found = objects(record)
            if found and found[0][0] == 0x94 and len(found[0][1]) >= 6 and found[0][1][0] == k:
                head = found[0][1]
                rule = None
                for tag, value in found[1:]:
                    if tag == 0xA1:
                        for inner, number in objects(value):
                            if inner == 0x8B and number:
                                rule = number[0]
                return int.from_bytes(head[2:4], "big"), int.from_bytes(head[4:6], "big"), rule
        return None

    def generate_key_pair(self, cmd):
        if cmd.p1p2 != 0:
            return response(SW_INCORRECT_P1P2)
        if 0xB6 not in self.environment:
            return response(SW_CONDITIONS)
        k = self.environment[0xB6][1]
        found = self.key_descriptor(k)
        if found is None:
            return response(SW_REFERENCE_NOT_FOUND)
        private_fid, public_fid, rule = found
        df = self.current_df
        if rule is not None:
            rules = df.child(RULE_FILE, RecordEF)
            record = rules.record(rule) if rules else None
            if record is not None:
                refused = self.check_rule(record, df, 0, (cmd.ins, cmd.p1, cmd.p2))
                if refused:
                    return response(refused)
        private_file, public_file = df.child(private_fid, RecordEF), df.child(public_fid, EF)
        if private_file is None or public_file is None:
            return response(SW_FILE_NOT_FOUND)
        bits = (len(public_file.content) - 12) * 8
        if bits not in (1024, 1536, 2048):
            return response(SW_WRONG_DATA)
        numbers = rsa.generate_private_key(public_exponent=65537, key_size=bits).private_numbers()
        p, q = sorted((numbers.p, numbers.q))
        e = numbers.public_numbers.e
        d = numbers.d
        values = (p, q, pow(q, -1, p), d % (p - 1), d % (q - 1), e)
        private_file.records = [bytearray(_long_tlv(tag, _unsigned(v))) for tag, v in zip(range(0x92, 0x98), values)]
        n = _unsigned(numbers.public_numbers.n).rjust(bits // 8, b"\x00")
        content = b"\x81\x82" + len(n).to_bytes(2, "big") + n + b"\x82\x82\x00\x04" + e.to_bytes(4, "big")
        public_file.content[:len(content)] = content
        return response(SW_OK)


def _unsigned(v):
    return v.to_bytes(max(1, (v.bit_length() + 7) // 8), "big")


def _long_tlv(tag, value):
    n = len(value)
    length = bytes([0x81, n]) if n < 0x100 else bytes([0x82]) + n.to_bytes(2, "big")
    return bytes([tag]) + length + bytes(value)
