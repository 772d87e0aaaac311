#!/usr/bin/env bash
# Sets up, builds, and runs the main job of the highest layer built so far:
# the ISO 24727 framework in process, over the reader layer's PC/SC
# provider. Starts the card rig, runs isoframeworkdemo while cards are
# inserted into and removed from the rig's readers, then stops the rig.
# isoframeworkdemo registers itself as a client, prints every
# card-application path with a summary of its capability record, and
# prints the notifications as cards come and go; for the card-management
# application of each recognised card it opens a connection, prints
# CardApplicationList and the decoded access rules, and closes it.
# Then the plain C program hubclientdemo does the same over libhubclient.so
# and the card service cardhub, which the library starts: it prints each
# call and its code (paths, capability records, a connection to a card
# application, its access rules, DIDs, random bytes, the calls the service
# does not serve) and the notifications while a card leaves and comes back.
# Last, the PKCS#11 module libtarvopkcs11.so: a card whose test application
# holds a PIN and an RSA key pair, listed, logged in to and signed with by
# pkcs11-tool, and the signature verified by openssl with the public key
# read through the module. Each command is printed before it runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
# The PKCS#11 step's card application is the test application plug-in,
# which only trees with tests build: the same tree with tests turned on
# builds it (and nothing else is rebuilt).
cmake -S . -B build/release -DQV_TESTS=ON -DQV_RIG_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target tarvopkcs11 detection_card_b detection_applet \
  detection_application

# A configuration of the demo's own, found through APPDATA, naming the
# PC/SC provider.
demo_dir=$(mktemp -d "${TMPDIR:-/tmp}/qv-demo-XXXXXX")
demo_pid=
c_pid=
# The cardhub that hubclientdemo's library started for this demo's runtime
# directory.
demo_service() {
  local f pid
  for f in /proc/[0-9]*/environ; do
    pid=${f#/proc/}
    pid=${pid%/environ}
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$PWD/build/release/lib/cardhub" ] || continue
    tr '\0' '\n' <"$f" 2>/dev/null | grep -qxF "XDG_RUNTIME_DIR=$demo_dir/run" && echo "$pid"
  done
  return 0
}
cleanup() {
  [ -n "$demo_pid" ] && kill -TERM "$demo_pid" 2>/dev/null && wait "$demo_pid" 2>/dev/null || true
  [ -n "$c_pid" ] && kill -TERM "$c_pid" 2>/dev/null && wait "$c_pid" 2>/dev/null || true
  for pid in $(demo_service); do kill -TERM "$pid" 2>/dev/null || true; done
  scripts/rig-stop.sh >/dev/null 2>&1 || true
  rm -rf "$demo_dir"
}
trap cleanup EXIT
export APPDATA=$demo_dir/apps TEMP=$demo_dir/temp XDG_RUNTIME_DIR=$demo_dir/run
mkdir -p "$APPDATA/Tarvo/Veldmark/conf" "$TEMP"
mkdir -m 700 "$XDG_RUNTIME_DIR"
cat >"$APPDATA/Tarvo/Veldmark/conf/Quorvane.conf" <<'CONF'
IFD
{
  Provider
  {
    pcscplug ""
  }
  ProviderMonitoringInterval 1
}
CONF

scripts/rig-start.sh --removed >/dev/null
build/release/bin/isoframeworkdemo &
demo_pid=$!
sleep 2
echo "demo: inserting a Brellin card into reader 0"
scripts/rig-card.sh --reader 0 insert rec-brellin-cplc >/dev/null
sleep 2
echo "demo: inserting a Gemalto card into reader 1"
scripts/rig-card.sh --reader 1 insert rec-gemalto >/dev/null
sleep 2
echo "demo: removing the card from reader 0"
scripts/rig-card.sh --reader 0 remove >/dev/null
sleep 2
echo "demo: stopping the reader service"
scripts/rig-pcscd.sh stop >/dev/null
sleep 3
echo "demo: starting the reader service again"
scripts/rig-pcscd.sh start >/dev/null
sleep 3
kill -TERM "$demo_pid"
wait "$demo_pid" || true
demo_pid=

echo "demo: the C program hubclientdemo, through libhubclient.so and cardhub"
scripts/rig-card.sh --reader 0 insert rec-brellin-cplc >/dev/null
build/release/bin/hubclientdemo --watch 5 &
c_pid=$!
sleep 4
echo "demo: removing the card from reader 1"
scripts/rig-card.sh --reader 1 remove >/dev/null
sleep 2
echo "demo: inserting a Gemalto card into reader 1"
scripts/rig-card.sh --reader 1 insert rec-gemalto >/dev/null
wait "$c_pid" || echo "demo: hubclientdemo ended with status $?"
c_pid=
for pid in $(demo_service); do
  kill -TERM "$pid" || true
done

# PKCS#11: the service started again with the test plug-ins, for a card
# whose test application holds the user PIN "1234" (reference 81) and the
# key pair "K1" (CKA_ID 4b31) at key reference 30, whose signing needs
# that PIN.
for _ in $(seq 50); do
  [ -z "$(demo_service)" ] && break
  sleep 0.2
done
run() {
  echo "demo: \$ $*"
  "$@"
}
module=build/release/lib/libtarvopkcs11.so
pin=1234
p11_dir=$demo_dir/p11
stage=$p11_dir/lib
conf=$APPDATA/Tarvo/Veldmark/conf
mkdir -p "$stage"
# cardhub loads its plug-ins from the directory of the configuration
# library it finds first.
for name in libqvcfgl.so pcscplug.so; do cp "build/release/lib/$name" "$stage/"; done
for row in detection_card_b:card detection_applet:applet detection_application:application; do
  name=${row%%:*}
  cp "build/release/lib/$name.so" "$stage/"
  echo "<qvplugin type=\"${row#*:}\" file_name=\"$name\" entry_point=\"QueryPlugin\" config_file=\"$name.conf\"/>" \
    >"$stage/$name.plugin"
done
echo "answer=Test Card" >"$conf/detection_card_b.conf"
cat >"$conf/detection_application.conf" <<'CONF'
card=A000000001515649534F
objects=5100
pins=50494E:81:3,534F:82:3:so
keys=4B31:30
keyrules.4B31=03:always;04:50494E
signatures=1.2.840.113549.1.1.11,1.2.840.113549.1.1.5
ciphers=1.2.840.113549.1.1.1
CONF
cat >>"$conf/Quorvane.conf" <<'CONF'
TARVOPKCS11
{
  AID
  {
    A000000001515649534F
  }
  MECH
}
CONF
export LD_LIBRARY_PATH=$stage
echo "demo: PKCS#11: inserting a card whose test application holds a PIN and an RSA key pair into reader 0"
scripts/rig-card.sh --reader 1 remove >/dev/null
scripts/rig-card.sh --reader 0 remove >/dev/null
scripts/rig-card.sh --reader 0 insert iso7816 >/dev/null
run openssl genrsa -out "$p11_dir/key.pem" 2048 2>/dev/null
# The card computes the rest of the private key from its primes.
primes=$(/usr/bin/python3 -c "from cryptography.hazmat.primitives.serialization import load_pem_private_key as l
k = l(open('$p11_dir/key.pem', 'rb').read(), None).private_numbers()
print('00DB309280%0256X 00DB309380%0256X' % (k.p, k.q))")
echo "demo: \$ python3 tests/rig/pcsc_tool.py transmit 'Virtual PCD 00 00' 00DB309280<p> 00DB309380<q>"
# shellcheck disable=SC2086
answers=$(/usr/bin/python3 tests/rig/pcsc_tool.py transmit 'Virtual PCD 00 00' $primes)
unset primes
echo "$answers"
[ "$answers" = $'9000\n9000' ] || { echo "demo: the card did not take the key"; exit 1; }
# The first client starts cardhub, which finds the card's application.
for _ in $(seq 30); do
  pkcs11-tool --module "$module" -L 2>/dev/null | grep -q "token label" && break
  sleep 1
done
# The configured pair carries no usage until a client gives it one.
echo "demo: \$ python3 (PyKCS11): login, then C_SetAttributeValue on K1: CKA_LABEL \"demo key\", CKA_SIGN TRUE"
/usr/bin/python3 - "$module" "$pin" <<'PY'
import sys

import PyKCS11
from PyKCS11.LowLevel import (CKA_CLASS, CKA_ID, CKA_LABEL, CKA_SIGN, CKF_RW_SESSION, CKF_SERIAL_SESSION,
                              CKO_PRIVATE_KEY, CKO_PUBLIC_KEY)

lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
session = lib.openSession(lib.getSlotList(tokenPresent=True)[0], CKF_SERIAL_SESSION | CKF_RW_SESSION)
session.login(sys.argv[2])
private, = session.findObjects([(CKA_CLASS, CKO_PRIVATE_KEY), (CKA_ID, b"K1")])
public, = session.findObjects([(CKA_CLASS, CKO_PUBLIC_KEY), (CKA_ID, b"K1")])
session.setAttributeValue(private, [(CKA_LABEL, "demo key"), (CKA_SIGN, True)])
session.setAttributeValue(public, [(CKA_LABEL, "demo key")])
session.logout()
session.closeSession()
PY
printf 'signed on the card through the PKCS#11 module\n' >"$p11_dir/data.txt"
run pkcs11-tool --module "$module" -L
run pkcs11-tool --module "$module" --login --pin "$pin" -O
run pkcs11-tool --module "$module" --login --pin "$pin" -s -m SHA256-RSA-PKCS --id 4b31 \
  -i "$p11_dir/data.txt" -o "$p11_dir/data.sig"
run pkcs11-tool --module "$module" --read-object --type pubkey --id 4b31 -o "$p11_dir/key.pub.der"
run openssl rsa -pubin -inform DER -in "$p11_dir/key.pub.der" -out "$p11_dir/key.pub.pem"
run openssl dgst -sha256 -verify "$p11_dir/key.pub.pem" -signature "$p11_dir/data.sig" "$p11_dir/data.txt"
for pid in $(demo_service); do
  kill -TERM "$pid" || true
done
