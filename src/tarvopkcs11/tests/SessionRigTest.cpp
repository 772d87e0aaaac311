// Sessions, logins and random numbers through unchanged PKCS#11 clients on
// the card rig: pkcs11-tool, PyKCS11 and NSS's modutil load the module by
// its path and reach the test application's PINs on the rig's iso7816
// card (user PIN 81, security officer's PIN 82). Each client runs once per
// case.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "ClientRigSupport.h"
#include "TokenRigSupport.h"

namespace
{

using namespace p11rig;

const std::string kUserPin = "1234";
const std::string kSoPin = "87654321";
const std::string kWrongPin = "975318";

// Where the PIN stands in the log as a form of its own, npos where it does
// not. The digits as text count only where no digit stands beside them: a
// random handle the log gives in decimal (a connection's, a notification
// registration's) holds six given digits now and then, and so failed a
// clean run once. The hex forms count anywhere, inside a dump of an APDU
// too.
std::size_t standingAlone(const std::string &log, const std::string &form, bool text)
{
    const auto digit = [&](std::size_t at) { return std::isdigit(static_cast<unsigned char>(log[at])) != 0; };
    for (std::size_t at = log.find(form); at != std::string::npos; at = log.find(form, at + 1))
        if (!text || ((at == 0 || !digit(at - 1)) && (at + form.size() >= log.size() || !digit(at + form.size()))))
            return at;
    return std::string::npos;
}

// The PIN in the forms a log line could carry it: as text and as hex.
std::vector<std::string> formsOf(const std::string &pin)
{
    std::string upper, lower;
    char digits[3];
    for (unsigned char c : pin) {
        std::snprintf(digits, sizeof digits, "%02X", c);
        upper += digits;
        std::snprintf(digits, sizeof digits, "%02x", c);
        lower += digits;
    }
    return {pin, upper, lower};
}

class SessionRig : public ClientRig
{
protected:
    void SetUp() override { start("pins=50494E:81:3,534F:82:3:so\n"); }
};

TEST_F(SessionRig, Pkcs11ToolLogsInAndDrawsRandomNumbers)
{
    qvtest::Environment::clearLog();
    int status = -1;
    const std::string out = work_.path() + "/random.bin";
    const std::string drawn =
        tool("--login --pin " + kUserPin + " --generate-random 32 --output-file '" + out + "'", &status);
    EXPECT_EQ(status, 0) << drawn;
    EXPECT_EQ(readFile(out).size(), 32u) << drawn;

    const std::string wrong = tool("--login --pin " + kWrongPin + " --generate-random 8", &status);
    EXPECT_NE(status, 0) << wrong;
    EXPECT_NE(wrong.find("CKR_PIN_INCORRECT"), std::string::npos) << wrong;
    const std::string flags = tool("-T", &status);
    EXPECT_EQ(status, 0) << flags;
    EXPECT_NE(flags.find("user PIN count low"), std::string::npos) << flags;

    // pkcs11-tool draws random numbers in a read-only session, where the
    // security officer may not log in (PyKCS11 logs him in read/write).
    const std::string so = tool(
        "--login --login-type so --so-pin " + kSoPin + " --generate-random 8 --output-file '" + out + "'", &status);
    EXPECT_NE(status, 0) << so;
    EXPECT_NE(so.find("CKR_SESSION_READ_ONLY_EXISTS"), std::string::npos) << so;
    // The correct user PIN clears the count bit again.
    tool("--login --pin " + kUserPin + " --generate-random 1 --output-file '" + out + "'", &status);
    const std::string after = tool("-T", &status);
    EXPECT_EQ(after.find("user PIN count low"), std::string::npos) << after;

    // The module and the client library logged the logins, never a PIN.
    const std::string log = qvtest::Environment::logMessages();
    ASSERT_NE(log.find("C_Login"), std::string::npos) << "tracing is off";
    for (const std::string &pin : {kSoPin, kWrongPin})
        for (const std::string &form : formsOf(pin)) {
            const std::size_t at = standingAlone(log, form, form == pin);
            EXPECT_EQ(at, std::string::npos) << form << " in: " << log.substr(at < 80 ? 0 : at - 80, 160 + form.size());
        }
}

TEST_F(SessionRig, PyKcs11SessionsAndLogins)
{
    const std::string script = work_.path() + "/sessions.py";
    std::ofstream(script) << R"(import sys
import PyKCS11
lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
slot = lib.getSlotList(tokenPresent=True)[0]
ro = lib.openSession(slot)
rw = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
print("public", ro.getSessionInfo().state, rw.getSessionInfo().state)
rw.login(sys.argv[2])
print("user", ro.getSessionInfo().state, rw.getSessionInfo().state)
try:
    rw.login(sys.argv[3], PyKCS11.CKU_SO)
except PyKCS11.PyKCS11Error as e:
    print("so over user", e.value)
rw.logout()
print("logged out", ro.getSessionInfo().state, rw.getSessionInfo().state)
try:
    ro.login(sys.argv[3], PyKCS11.CKU_SO)
except PyKCS11.PyKCS11Error as e:
    print("so read-only", e.value)
ro.closeSession()
rw.login(sys.argv[3], PyKCS11.CKU_SO)
print("so", rw.getSessionInfo().state)
rw.logout()
print("random", len(rw.generateRandom(48)))
rw.seedRandom([1, 2, 3, 4])
lib.closeAllSessions(slot)
try:
    rw.getSessionInfo()
except PyKCS11.PyKCS11Error as e:
    print("closed", e.value)
print("done")
)";
    int status = -1;
    const std::string out = run("timeout 60 env " + prefix_ + "/usr/bin/python3 '" + script + "' '" + kModule + "' " +
                                    kUserPin + " " + kSoPin,
                                &status);
    EXPECT_EQ(status, 0) << out;
    for (const std::string expected : {"public 0 2\n", "user 1 3\n", "so over user 260\n", "logged out 0 2\n",
                                       "so read-only 183\n", "so 4\n", "random 48\n", "closed 179\n", "done\n"})
        EXPECT_NE(out.find(expected), std::string::npos) << expected << " in\n" << out;
}

TEST_F(SessionRig, NssListsTheSlotsAndTokens)
{
    if (run("command -v modutil").empty())
        GTEST_SKIP() << "modutil missing (libnss3-tools)";
    const std::string db = "sql:" + work_.path() + "/nss";
    fs::create_directories(work_.path() + "/nss");
    int status = -1;
    const std::string created = run("timeout 60 modutil -create -force -dbdir " + db, &status);
    ASSERT_EQ(status, 0) << created;
    qvtest::Environment::clearLog();
    const std::string added =
        run("timeout 60 env " + prefix_ + "modutil -dbdir " + db + " -add tarvo -libfile '" + kModule + "' -force",
            &status);
    EXPECT_EQ(status, 0) << added;
    // modutil ends with an error once it meets a slot without a token (the
    // rig's second reader is empty), after listing what it found.
    const std::string listed = run("timeout 60 env " + prefix_ + "modutil -dbdir " + db + " -list tarvo", &status);
    EXPECT_NE(listed.find(qvtest::rigReaderName(0)), std::string::npos) << listed;
    EXPECT_NE(listed.find("Token Name"), std::string::npos) << listed;
    // NSS offers its lock callbacks without thread creation, is told to
    // let the module create threads and initialises again without
    // arguments.
    const std::string log = qvtest::Environment::logMessages();
    const auto refused = log.find("CKR_NEED_TO_CREATE_THREADS");
    EXPECT_NE(refused, std::string::npos) << log.substr(0, 4000);
    EXPECT_NE(log.find("C_Initialize", refused), std::string::npos);
}

} // namespace
