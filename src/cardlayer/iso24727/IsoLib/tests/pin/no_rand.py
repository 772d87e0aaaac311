"""Fails when an object file of the access-control layer, the card
applications, the DIDs or the authenticators refers to rand, srand, random
or srandom.

usage: no_rand.py LIBISOLIB_ARCHIVE
"""
import re
import subprocess
import sys

MEMBERS = re.compile(r"(acl|application|protocol)/|ChannelAuthenticator|AbstractAccessControlled|"
                     r"AbstractDifferentialIdentity|PinCompare|UninitializedApplication")
FORBIDDEN = {"rand", "srand", "random", "srandom", "rand_r", "drand48", "srand48"}


def main():
    output = subprocess.run(["nm", "-u", "-A", sys.argv[1]], check=True, capture_output=True, text=True).stdout
    checked, bad = set(), []
    for line in output.splitlines():
        location, _, rest = line.partition(": ")
        member = location.split(":")[-1]
        if not MEMBERS.search(member):
            continue
        checked.add(member)
        symbol = rest.split()[-1].split("@")[0]
        if symbol in FORBIDDEN:
            bad.append((member, symbol))
    for needed in ("AbstractAccessControlled", "PinCompare", "ChannelAuthenticator"):
        if not any(needed in m for m in checked):
            print("no object file of %s found" % needed)
            return 1
    for member, symbol in bad:
        print("%s refers to %s" % (member, symbol))
    print("%d object files checked" % len(checked))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
