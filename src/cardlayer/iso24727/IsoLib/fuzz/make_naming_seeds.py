"""Writes the seeds of isolib_naming_fuzz (NamingFuzz.cpp): the number of
records on the card, two bytes for each (its shape: label, private, no
flags; its kept name), then the steps: 0 create (set and name), 1 value
write, 2 rename (object, label), 3 delete (object), 4 a new reading of the
card, 5 a card call that fails (kind, calls that pass first). An object is
picked by its place among the listed values, in sorted order."""
import os
import sys

LABELS = ["", "a", "dup", "0000000001", "0000000003", "container_names", "renamed"]
NAMES = ["", "a", "dup", "0000000001", "0000000002", "0000000003", "0000000002.1", "container_names", "tarv_1"]
FAILURES = ["card", "application", "card full", "channel", "host memory", "other"]


def shape(label, private=False, flagless=False):
    """The first shape byte that the target reads as this record."""
    for byte in range(256):
        got_label = None if byte % 5 == 0 else LABELS[(byte // 5) % 5]
        if (got_label == label and bool(byte & 0x40) == private
                and bool((byte & 0x80) and (byte & 0x20)) == flagless):
            return byte
    raise ValueError(label)


def record(label, private=False, flagless=False, kept=None):
    assert kept is None or 1 <= NAMES.index(kept) <= 4
    return [shape(label, private, flagless), 0 if kept is None else NAMES.index(kept) + 3]


def create(name, private=False):
    return [0, (NAMES.index(name) << 1) | (1 if private else 0)]


def write(target):
    return [1, target]


def rename(target, label):
    return [2, target, LABELS.index(label)]


def delete(target):
    return [3, target]


PULL = [4]


def failing(kind, passing=0):
    return [5, FAILURES.index(kind), passing]


def card(*records):
    out = [len(records)]
    for r in records:
        out += r
    return out


OLD_LABELS = card(record("a"), record("dup"), record("dup"), record("dup"))
OLD_EMPTY = card(record(""), record(None), record(""), record("", private=True))
SEEDS = {
    # Issue 108's cards: a rename, the delete of an earlier object, a pull.
    "shared-label-rename-delete": OLD_LABELS + rename(2, "renamed") + delete(0) + PULL + delete(0) + PULL,
    "empty-labels-rename-delete": OLD_EMPTY + rename(1, "renamed") + delete(0) + PULL + delete(1) + PULL,
    "kept-name-like-a-place": card(record(""), record(""), record("a", kept="0000000001"))
    + delete(0) + PULL + create("0000000002") + PULL,
    "first-step-a-delete": OLD_LABELS + delete(1) + PULL + delete(0) + PULL,
    "no-flags-counted": card(record("dup"), record("", flagless=True), record("dup"))
    + delete(0) + PULL,
    # Names that are nobody's or another's.
    "empty-name": card(record("a")) + create("") + create("", private=True) + PULL,
    "names-taken": OLD_LABELS + create("dup") + create("0000000003") + create("0000000002.1") + PULL,
    "reserved-label": OLD_LABELS + rename(1, "container_names") + create("container_names") + PULL,
    "value-writes": OLD_EMPTY + write(0) + write(3) + PULL + write(1) + delete(2) + PULL,
    # A card call failing while names are kept, after the write asked for.
    "pass-lost-channel-rename": OLD_LABELS + failing("channel", 1) + rename(2, "renamed") + PULL,
    "pass-card-full-create": OLD_LABELS + failing("card full", 1) + create("tarv_1") + PULL,
    "pass-host-memory-write": OLD_LABELS + failing("host memory", 1) + write(1) + PULL,
    # Before a delete: the objects it would move keep their names first.
    "delete-lost-channel": OLD_LABELS + failing("channel", 0) + delete(0) + PULL + delete(0) + PULL,
    "delete-card-refusal": OLD_EMPTY + failing("card", 1) + delete(0) + PULL + delete(0) + PULL,
    "delete-other-failure": OLD_LABELS + failing("other", 2) + delete(0) + delete(0) + PULL,
    # The write asked for fails itself.
    "asked-write-fails": OLD_LABELS + failing("application", 0) + rename(1, "a") + failing("channel", 0)
    + write(2) + failing("card", 0) + create("tarv_1") + PULL,
}

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
for name, body in SEEDS.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes(body))
