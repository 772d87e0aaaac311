"""The personalisation command lists (golden, made by
make_halcyte_personalisation.py) played into the blank Halcyte profiles
build the file tree of the personalised profiles, file by file."""
import os
import unittest

from cardsim import profiles
from cardsim.filesystem import DF, EF, RecordEF
from cardsim.profiles import halcyte
from cardsim.profiles import halcyte_tree as tree

DATA = os.path.join(os.path.dirname(__file__), "..", "..", "..", "src", "cardlayer", "TarvoCardPlugin", "tests",
                    "data")


def golden(name):
    header, commands = None, []
    with open(os.path.join(DATA, name)) as f:
        for line in f:
            line = line.strip()
            if line.startswith("#"):
                header = line
            elif line:
                commands.append(bytes.fromhex(line))
    # "# serial S, SO PIN P, label L, ..."
    fields = dict(part.strip().split(" ", 1) if not part.strip().startswith("SO PIN") else
                  ("so", part.strip()[len("SO PIN "):]) for part in header[2:].split(","))
    return commands, fields


def describe(f):
    """Kind, identifier, sizes, record layout, rule and contents."""
    common = (type(f).__name__, f.fid, getattr(f, "rule", None))
    if isinstance(f, DF):
        return common + (f.name,)
    if isinstance(f, RecordEF):
        return common + (f.variable, f.max_length, f.max_records, f.total, [bytes(r) for r in f.records])
    return common + (len(f.content), bytes(f.content), f.sfi)


def flatten(df, path=""):
    out = {}
    for child in df.children:
        key = "%s/%04X" % (path, child.fid)
        out[key] = describe(child)
        if isinstance(child, DF):
            out.update(flatten(child, key))
    return out


class BlankProfiles(unittest.TestCase):
    def play(self, profile, commands):
        card = profiles.create(profile)
        card.power_on()
        for command in commands:
            answer = card.process(command)
            self.assertEqual(answer[-2:], b"\x90\x00", command.hex().upper())
        return card

    def test_blank_twins_keep_the_atr_and_identification(self):
        for twin in ("halcyte30", "halcyte31", "halcyte32", "halcyte33"):
            blank = twin + "-blank"
            with self.subTest(profile=blank):
                a, b = profiles.create(blank), profiles.create(twin)
                a.power_on()
                b.power_on()
                self.assertEqual(a.atr, b.atr)
                self.assertEqual(a.identification, b.identification)
                self.assertEqual(a.mf.children, [])
                self.assertEqual(a.process(bytes.fromhex("00A4020C022F02"))[-2:], b"\x6a\x82")

    def test_golden_lists_build_the_personalised_tree(self):
        for profile, name, old in (("halcyte32-blank", "halcyte_personalisation_32.txt", False),
                                   ("halcyte30-blank", "halcyte_personalisation_30.txt", True),
                                   ("halcyte32-blank", "halcyte_personalisation_rig32.txt", False),
                                   ("halcyte30-blank", "halcyte_personalisation_rig30.txt", True)):
            with self.subTest(profile=profile, list=name):
                commands, inputs = golden(name)
                self.assertEqual(len(commands), 98 if old else 100)
                card = self.play(profile, commands)
                serial = bytes.fromhex(inputs["serial"])
                key_record = halcyte.OLD_KEY_RECORD if old else halcyte.KEY_RECORD
                expected = tree.personalised_tree(old, serial, bytes.fromhex(inputs["so"]), tree.DEFAULT_USER_PIN,
                                                  key_record, bytes.fromhex(inputs["label"]))
                built, wanted = flatten(card.mf), flatten(expected)
                self.assertEqual(sorted(built), sorted(wanted))
                for path in wanted:
                    self.assertEqual(built[path], wanted[path], path)
                # The script ends in the MF, which it activated.
                self.assertIs(card.current_df, card.mf)
                self.assertEqual(card.mf.lcs, 0x05)

    def test_a_personalised_twin_refuses_the_first_command(self):
        commands, _ = golden("halcyte_personalisation_32.txt")
        card = profiles.create("halcyte32")
        card.power_on()
        self.assertEqual(card.process(commands[0])[-2:], b"\x6a\x89")


if __name__ == "__main__":
    unittest.main()
