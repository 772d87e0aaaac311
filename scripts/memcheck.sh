#!/usr/bin/env bash
# Runs the test programs that spend their time in Crypto++ and OpenSSL, which
# the sanitizers do not instrument, under Valgrind's memcheck: an invalid read
# or write, or a jump on uninitialised data, fails the program. Leaks are left
# to the sanitizer build. Prints one line per program, "memcheck: NAME ok" or
# "memcheck: NAME FAILED", and exits non-zero when any failed.
# Usage: scripts/memcheck.sh BUILD_DIR [JOBS]  (a tree with -DQV_TESTS=ON)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$(cd "${1:?usage: scripts/memcheck.sh BUILD_DIR [JOBS]}" && pwd)
JOBS=${2:-$(nproc)}

# The kpx, certcodec and card cryptography tests, the card-application tests
# that hand certificates to certcodec and key values to Crypto++, the PKCS#11
# module's host random numbers and mechanism tests (data, keys and signatures
# through kpx, raw RSA through Crypto++), the host cipher tests (keys, data and
# output through kpx), RSA encryption and secret-key generation through kpx,
# and the kpx, certcodec, mechanism, host cipher and token mechanism corpus
# replay programs.
PROGRAMS=(
  kpx_core_tests kpx_symmetric_tests kpx_publickey_tests certcodec_tests cardcrypto_tests
  isolib_container_tests isolib_keypair_tests isolib_card_application_tests
  tarvopkcs11_random_tests
  kpx_cipher_fuzz kpx_dhkey_fuzz
  certcodec_x509_fuzz certcodec_pkcs10_fuzz certcodec_pkcs12_fuzz certcodec_cvc_fuzz
  tarvopkcs11_mechanism_tests tarvopkcs11_mechanism_fuzz
  tarvopkcs11_symcrypt_tests tarvopkcs11_symcrypt_fuzz
  tarvopkcs11_rsa_encrypt_tests tarvopkcs11_seckeygen_tests tarvopkcs11_token_mech_tests
  tarvopkcs11_token_mech_thread_tests tarvopkcs11_token_mech_fuzz
)

# The one place for cases left out here: the prime searches of a 2048-bit
# RSA key and of a safe-prime group, whose time at the checker's speed is long
# and varies from run to run; smaller key and group generation stays in. And
# the mechanism-list race, which hands nothing to Crypto++ or OpenSSL: its
# four spinning readers keep the reader-preferring lock from the rebuilding
# thread while the checker runs one thread at a time, 2 s alone and up to
# minutes beside another busy process (the sanitizer trees run it).
SKIPPED=(
  'RsaKeyPairGenerator.DefaultIs2048BitsWithF4AndConsistentCrtValues'
  'DiffieHellman.PipeGroupHas256BitSafePrime'
  'TokenMechThreads.ListQueriesWhileTheListIsRebuilt'
)
filter="-$(IFS=:; echo "${SKIPPED[*]}")"

OUT=$BUILD/memcheck
rm -rf "$OUT"
mkdir -p "$OUT"

# Each program's command line and working directory as CTest runs it.
python3 - "$BUILD" "$OUT" "${PROGRAMS[@]}" <<'EOF'
import json, shlex, subprocess, sys
build, out, wanted = sys.argv[1], sys.argv[2], sys.argv[3:]
listing = json.loads(subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, check=True,
                                    capture_output=True, text=True).stdout)
found = {}
for test in listing["tests"]:
    if test["name"] in wanted:
        workdir = build
        for prop in test.get("properties", []):
            if prop["name"] == "WORKING_DIRECTORY":
                workdir = prop["value"]
        found[test["name"]] = (workdir, test["command"])
for name in wanted:
    if name not in found:
        sys.exit("memcheck: %s is not a test of %s" % (name, build))
    workdir, command = found[name]
    with open("%s/%s.cmd" % (out, name), "w") as f:
        f.write("cd %s && exec %s\n" % (shlex.quote(workdir), " ".join(shlex.quote(c) for c in command)))
EOF

SUPPRESSIONS=()
if [ -f "$ROOT/cmake/valgrind.supp" ]; then
  SUPPRESSIONS=(--suppressions="$ROOT/cmake/valgrind.supp")
fi
export VALGRIND="valgrind --tool=memcheck --error-exitcode=99 --leak-check=no --num-callers=30 ${SUPPRESSIONS[*]}"
export GTEST_FILTER=$filter OUT

run_one() {
  local name=$1 started=$SECONDS
  local command
  command=$(sed "s|exec |exec $VALGRIND |" "$OUT/$name.cmd")
  if bash -c "$command" >"$OUT/$name.log" 2>&1; then
    echo "memcheck: $name ok ($((SECONDS - started))s)"
  else
    echo "memcheck: $name FAILED ($((SECONDS - started))s, see $OUT/$name.log)"
    grep -E '^==[0-9]+== ' "$OUT/$name.log" | head -n 40 || true
  fi
}
export -f run_one

printf '%s\n' "${PROGRAMS[@]}" | xargs -P "$JOBS" -I{} bash -c 'run_one {}' | tee "$OUT/summary.log"
! grep -q ' FAILED ' "$OUT/summary.log"
