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
# Last, the PKCS#11 module libtarvopkcs11.so from a tree installed into a
# temporary prefix (cmake --install), with the card plug-in and the PKCS#15
# plug-in: a blank Halcyte card personalised by pkcs11-tool (--init-token,
# --init-pin), a key pair generated on it, a signature made on the card and
# verified by openssl with the public key read through the module, and a
# certificate for that key stored and listed again after the card was
# pulled and put back. Each command is printed before it runs; the demo
# stops at the first step that fails, with a line that says so and a
# non-zero status.
set -euo pipefail
trap 'echo "demo: stopped: the command on line $LINENO of scripts/demo.sh failed"' ERR
cd "$(dirname "$0")/.."
# The rig runs beside whatever pcscd the machine runs, which stays as it
# is: where namespaces can be made the demo goes on in mount and network
# namespaces of its own (scripts/rig-ns.sh); elsewhere a pcscd of the
# machine stops the demo before the build, with the line that names it.
if [ -z "${QV_DEMO_INSIDE:-}" ]; then
  bash scripts/setup.sh
  if ! apart=$(scripts/rig-ns.sh true 2>&1); then
    echo "demo: the rig runs in this machine's namespaces (${apart#rig-ns: })"
    (source scripts/rig-common.sh && rig_pcscd_check_alone)
    apart=
  else
    apart=1
  fi
  # The tree the README's install steps build too. One the test command
  # made here before its trees had a folder of their own, or one of a clone
  # since moved, is configured afresh.
  source scripts/tree-common.sh
  tree_fit build/release
  # The compiler flags of the test command's Release tree, and paths hashed
  # relative to the clone as that command hashes them, so that one compiler
  # cache serves both; no tests.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="-O3 -DNDEBUG -g1" -DCMAKE_CXX_FLAGS_RELEASE="-O3 -DNDEBUG -g1" -DQV_TESTS=OFF >/dev/null
  cmake --build build/release -j "$(nproc)"
  if [ -n "$apart" ]; then
    trap - ERR
    QV_DEMO_INSIDE=1 exec scripts/rig-ns.sh bash scripts/demo.sh
  fi
fi

# A configuration of the demo's own, found through APPDATA, naming the
# PC/SC provider.
demo_dir=$(mktemp -d "${TMPDIR:-/tmp}/qv-demo-XXXXXX")
demo_pid=
c_pid=
# The cardhub processes that the client library started for this demo's
# runtime directories: the build tree's, then the installed tree's.
demo_service() {
  local f pid exe
  for f in /proc/[0-9]*/environ; do
    pid=${f#/proc/}
    pid=${pid%/environ}
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
    case $exe in
      "$PWD/build/release/lib/cardhub" | "$demo_dir"/*/cardhub) ;;
      *) continue ;;
    esac
    tr '\0' '\n' <"$f" 2>/dev/null | grep -q "^XDG_RUNTIME_DIR=$demo_dir/" && echo "$pid"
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
# The rig's state too: no rig by hand shares it.
export QV_RIG_DIR=$demo_dir/rig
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

# PKCS#11 through an installed tree: cmake --install lays out cardhub, the
# libraries, the plug-ins with their descriptors and configuration files
# and a Quorvane.conf that names the PC/SC provider and the PKCS#15 AID, all
# in one folder; the module is loaded by its path there. The card is a
# blank Halcyte card, its token made by the card plug-in and the PKCS#15
# plug-in.
for _ in $(seq 50); do
  [ -z "$(demo_service)" ] && break
  sleep 0.2
done
# A step that fails ends the demo with that step named; no later step runs
# on a token left half made.
fail() {
  echo "demo: stopped at the step above: $*"
  exit 1
}
# Prints a command as it would be typed, then runs it.
run() {
  local status=0 line
  line=$(printf '%q ' "$@")
  echo "demo: \$ ${line% }"
  "$@" || status=$?
  [ "$status" = 0 ] || fail "$1 ended with status $status"
}
# As run, and the output must hold the text of the first argument.
run_expect() {
  local expected=$1 out status=0 line
  shift
  line=$(printf '%q ' "$@")
  echo "demo: \$ ${line% }"
  out=$("$@" 2>&1) || status=$?
  echo "$out"
  [ "$status" = 0 ] || fail "$1 ended with status $status"
  grep -qF -- "$expected" <<<"$out" || fail "$1 printed no \"$expected\""
}
p11_dir=$demo_dir/p11
prefix=$p11_dir/prefix
module=$prefix/lib/tarvo/libtarvopkcs11.so
so_pin=87654321
pin=135790
mkdir -p "$p11_dir"
run cmake --install build/release --prefix "$prefix"
# The installed service gets a runtime directory of its own.
export XDG_RUNTIME_DIR=$p11_dir/run
mkdir -m 700 "$XDG_RUNTIME_DIR"
echo "demo: PKCS#11: inserting a blank Halcyte 3.2 card into reader 0"
scripts/rig-card.sh --reader 1 remove >/dev/null
scripts/rig-card.sh --reader 0 remove >/dev/null
scripts/rig-card.sh --reader 0 insert halcyte32-blank >/dev/null
# The first client starts cardhub, which finds the card.
for _ in $(seq 30); do
  pkcs11-tool --module "$module" -L 2>/dev/null | grep -q "token state" && break
  sleep 1
done
run_expect "uninitialized" pkcs11-tool --module "$module" -L
run pkcs11-tool --module "$module" --init-token --label "demo token" --so-pin "$so_pin"
run pkcs11-tool --module "$module" --login --login-type so --so-pin "$so_pin" --init-pin --new-pin "$pin"
run pkcs11-tool --module "$module" --login --pin "$pin" --keypairgen --key-type rsa:2048 --id 01 \
  --label "demo key"
printf 'signed on the card through the PKCS#11 module\n' >"$p11_dir/data.txt"
run pkcs11-tool --module "$module" --login --pin "$pin" -s -m SHA256-RSA-PKCS --id 01 \
  -i "$p11_dir/data.txt" -o "$p11_dir/data.sig"
run pkcs11-tool --module "$module" --read-object --type pubkey --id 01 -o "$p11_dir/key.pub.der"
run openssl rsa -pubin -inform DER -in "$p11_dir/key.pub.der" -out "$p11_dir/key.pub.pem"
run_expect "Verified OK" openssl dgst -sha256 -verify "$p11_dir/key.pub.pem" -signature "$p11_dir/data.sig" \
  "$p11_dir/data.txt"
# A certificate for the card's key, issued by a CA key of openssl's.
run openssl genrsa -out "$p11_dir/ca.key" 2048
run openssl req -x509 -new -key "$p11_dir/ca.key" -subj "/CN=Demo CA" -days 30 -out "$p11_dir/ca.pem"
run openssl req -new -key "$p11_dir/ca.key" -subj "/CN=demo key" -out "$p11_dir/card.csr"
run openssl x509 -req -in "$p11_dir/card.csr" -force_pubkey "$p11_dir/key.pub.pem" -CA "$p11_dir/ca.pem" \
  -CAkey "$p11_dir/ca.key" -set_serial 1 -days 30 -outform DER -out "$p11_dir/cert.der"
run pkcs11-tool --module "$module" --login --pin "$pin" --write-object "$p11_dir/cert.der" --type cert \
  --id 01 --label "demo cert"
# The listing after the pull comes from the card, not from what the
# service knew of it: the token must be gone before the card returns.
echo "demo: pulling the card from reader 0"
scripts/rig-card.sh --reader 0 remove >/dev/null
for _ in $(seq 30); do
  pkcs11-tool --module "$module" -L 2>/dev/null | grep -q "demo token" || break
  sleep 1
done
echo "demo: putting the card back into reader 0"
scripts/rig-card.sh --reader 0 insert >/dev/null
for _ in $(seq 30); do
  pkcs11-tool --module "$module" -L 2>/dev/null | grep -q "demo token" && break
  sleep 1
done
run_expect "demo token" pkcs11-tool --module "$module" -L
run_expect "demo cert" pkcs11-tool --module "$module" --login --pin "$pin" -O
for pid in $(demo_service); do
  kill -TERM "$pid" || true
done
echo "demo: done"
