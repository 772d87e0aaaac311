// The sign harness (a plain C client, harness/sign_harness.c) over the
// fake card service: it loads a copy of the module linked to the fake by
// its path, generates a pair on the card, signs with recovery, compares
// with C_Sign, recovers with C_VerifyRecover and copies objects. With
// tracing on, the log shows the calls and none of the PIN, the signed data
// or the signatures. PyKCS11 signs and digests over the same fake card.
#include <gtest/gtest.h>

#include <string>

#include "ClientCommands.h"
#include "HarnessChecks.h"
#include "OrganizerTestSupport.h"
#include "qvtest/TempDir.h"

namespace
{

TEST(SignHarness, SignsWithRecoveryOverTheFake)
{
    p11test::writeOrganizerConfiguration();
    qvtest::Environment::clearLog();
    qvtest::TempDir out;
    int status = -1;
    // The PIN the fake card of harness/FakeCard.cpp holds; a 1,024-bit pair.
    const std::string pin = "470815";
    const std::string report =
        p11rig::run(std::string("timeout 120 '") + SIGN_HARNESS + "' '" + FAKE_MODULE + "' " + pin +
                        " --generate 1024 --setup '" + FAKE_CARD + "' --out '" + out.path() + "'",
                    &status);
    EXPECT_EQ(status, 0) << report;
    EXPECT_FALSE(p11rig::has(report, "FAIL")) << report;
    for (const std::string &line : p11harness::expectedLines(128))
        EXPECT_TRUE(p11rig::has(report, line)) << line << " in\n" << report;

    const std::string log = qvtest::Environment::logMessages();
    const std::string packed = p11harness::compact(log);
    ASSERT_TRUE(p11rig::has(log, "C_SignRecover")) << "tracing is off";
    ASSERT_TRUE(p11rig::has(log, "C_VerifyRecover"));
    for (const auto &form : p11harness::secretForms(out.path(), 128, pin, true)) {
        ASSERT_FALSE(form.second.empty()) << form.first;
        EXPECT_FALSE(p11rig::has(log, form.second)) << form.first << " in the log";
        EXPECT_FALSE(p11rig::has(packed, form.second)) << form.first << " spaced out in the log";
    }
}

// PyKCS11's signing and digests (pykcs11/sign.py) over the same fake card,
// with a pair the card generates first.
TEST(SignHarness, PyKcs11SignsOverTheFake)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "python cannot load a module built with ThreadSanitizer";
#endif
    p11test::writeOrganizerConfiguration();
    qvtest::TempDir work;
    int status = -1;
    const std::string py =
        p11rig::run("timeout 120 env " + p11rig::sanitizerPreload() + "/usr/bin/python3 '" + PYKCS11_FAKE_SIGN + "' '" +
                        FAKE_CARD + "' '" + FAKE_MODULE + "' 470815 '" + work.path() + "'",
                    &status);
    EXPECT_EQ(status, 0) << py;
    EXPECT_FALSE(p11rig::has(py, "failed")) << py;
    for (const std::string expected :
         {"sign CKM_MD2_RSA_PKCS ok\n", "sign CKM_RIPEMD128_RSA_PKCS ok\n", "sign CKM_SHA512_RSA_PKCS ok\n",
          "sign CKM_RSA_PKCS ok\n", "multi-part CKM_SHA256_RSA_PKCS 7 ok\n", "interleaved ok\n", "digest in parts ok\n",
          "digest key ok\n", "done\n"})
        EXPECT_TRUE(p11rig::has(py, expected)) << expected << " in\n" << py;
}

} // namespace
