#!/usr/bin/python3
"""The rig scripts' guard against a second pcscd: only a pcscd that shares
the rig's /run/pcscd (mount namespace) or its loopback ports (network
namespace) stops a rig from starting. Needs root and unshare; starts no
rig, and its stand-in pcscd lives in namespaces of the test's own."""

import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.environ.get("QV_RIG_SCRIPTS", os.path.join(HERE, "..", "..", "scripts"))

# Runs inside mount and network namespaces of its own, so that neither a
# real pcscd elsewhere nor the stand-in ever meets another rig. The stand-in
# is sleep started under the name pcscd, in the namespaces given by $2.
PROBE = r"""
set -u
source "$1/rig-common.sh"
ln -s "$(command -v sleep)" "$3/pcscd"
unshare $2 "$3/pcscd" 60 &
fake=$!
for _ in $(seq 1 100); do
  [ "$(cat /proc/$fake/comm 2>/dev/null)" = pcscd ] && break
  sleep 0.05
done
echo "fake $fake"
echo "colliding $(rig_pcscd_colliding | tr '\n' ' ')"
kill $fake
"""


def namespaces_usable():
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    return subprocess.run(["unshare", "--mount", "--net", "true"], capture_output=True).returncode == 0


@unittest.skipUnless(namespaces_usable(), "needs root and unshare")
class SecondPcscd(unittest.TestCase):
    # The stand-in's namespaces of its own, and whether it collides.
    CASES = [
        ("", True),
        ("--net", True),  # same /run/pcscd
        ("--mount", True),  # same ports
        ("--mount --net", False),  # another rig's
    ]

    def test_only_a_pcscd_in_the_same_mount_or_network_namespace_collides(self):
        for own, collides in self.CASES:
            with self.subTest(own=own or "none"), tempfile.TemporaryDirectory() as work:
                out = subprocess.run(
                    ["unshare", "--mount", "--net", "--propagation", "private", "bash", "-c", PROBE, "probe",
                     SCRIPTS, own, work],
                    capture_output=True, text=True, timeout=60)
                lines = dict(line.split(" ", 1) for line in out.stdout.splitlines() if " " in line)
                self.assertIn("fake", lines, out.stdout + out.stderr)
                self.assertEqual(lines["fake"] in lines.get("colliding", "").split(), collides,
                                 out.stdout + out.stderr)


if __name__ == "__main__":
    unittest.main()
