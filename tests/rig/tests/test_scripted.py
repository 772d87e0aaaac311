import os
import tempfile
import unittest

from cardsim import profiles


class ScriptedProfileTest(unittest.TestCase):
    def setUp(self):
        handle, self.path = tempfile.mkstemp()
        with os.fdopen(handle, "w") as script:
            script.write("# test table\nATR 3B 02 14 50\n00 A4 04 00 02 3F 00 : 6F 01 90 00\n"
                         "00CA9F7F00:6A88  # not there\n")

    def tearDown(self):
        os.remove(self.path)

    def test_table_atr_and_default(self):
        card = profiles.create("scripted:" + self.path)
        self.assertEqual(card.atr, bytes.fromhex("3B021450"))
        self.assertEqual(card.process(bytes.fromhex("00A40400023F00")), bytes.fromhex("6F019000"))
        self.assertEqual(card.process(bytes.fromhex("00CA9F7F00")), bytes.fromhex("6A88"))
        self.assertEqual(card.process(bytes.fromhex("00B0000000")), bytes.fromhex("6D00"))

    def test_needs_a_file(self):
        with self.assertRaises(ValueError):
            profiles.create("scripted")

    def test_listed(self):
        self.assertIn("scripted", profiles.names())


if __name__ == "__main__":
    unittest.main()
