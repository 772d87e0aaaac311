// The sign harness (a plain C client, harness/sign_harness.c) over the
// fake card service: it loads a copy of the module linked to the fake by
// its path, generates a pair on the card, signs with recovery, compares
// with C_Sign, recovers with C_VerifyRecover and copies objects. With
// tracing on, the log shows the calls and none of the PIN, the signed data
// or the signatures.
#include <gtest/gtest.h>

#include <string>

#include "ClientRigSupport.h"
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
    ASSERT_TRUE(p11rig::has(log, "C_SignRecover")) << "tracing is off";
    ASSERT_TRUE(p11rig::has(log, "C_VerifyRecover"));
    for (const auto &form : p11harness::secretForms(out.path(), 128, pin, true)) {
        ASSERT_FALSE(form.second.empty()) << form.first;
        EXPECT_FALSE(p11rig::has(log, form.second)) << form.first << " in the log";
    }
}

} // namespace
