// Digests through an unchanged PKCS#11 client on the card rig: pkcs11-tool
// loads the module by its path and digests on the test application's token
// with every digest mechanism the token lists; each result equals the known
// answer of coreutils, openssl or the published vectors (data/sign).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "TokenRigSupport.h"

namespace
{

using namespace p11rig;

const std::string kModule = std::string(LIBRARY_DIR) + "/libtarvopkcs11.so";

// Standard output and error of a shell command, and its exit status.
std::string run(const std::string &command, int *status)
{
    std::string output;
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return output;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    const int rc = pclose(pipe);
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return output;
}

// A module built with AddressSanitizer needs its runtime first in a client
// that is not.
std::string sanitizerPreload()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const auto at = line.find('/');
        if (at != std::string::npos && line.find("libasan.so") != std::string::npos)
            return "LD_PRELOAD='" + line.substr(at) +
                   " libstdc++.so.6' ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 ";
    }
    return "";
}

std::string hexOf(const std::string &bytes)
{
    std::string hex;
    char digits[3];
    for (unsigned char c : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", c);
        hex += digits;
    }
    return hex;
}

class DigestRig : public ::testing::Test, protected RigService
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(prepare());
        ASSERT_TRUE(insertTestCard("pins=50494E:81:3,534F:82:3:so\n")) << "the test application did not appear";
        std::ofstream(g_environment.userConfigDir() + "/Quorvane.conf", std::ios::trunc)
            << "IFD\n{\n  Provider\n  {\n    pcscplug \"\"\n  }\n  ProviderMonitoringInterval 1\n}\n"
            << "TARVOPKCS11\n{\n  AID\n  {\n    " << kTestAid << "\n  }\n  MECH\n}\n";
        prefix_ = sanitizerPreload();
    }
    void TearDown() override { finish(); }

    std::string prefix_;
    qvtest::TempDir work_;
};

TEST_F(DigestRig, Pkcs11ToolDigestsEqualTheKnownAnswers)
{
    const std::map<std::string, std::string> tools = {
        {"CKM_SHA_1", "SHA-1"},   {"CKM_SHA224", "SHA224"},       {"CKM_SHA256", "SHA256"},
        {"CKM_SHA384", "SHA384"}, {"CKM_SHA512", "SHA512"},       {"CKM_MD5", "MD5"},
        {"CKM_MD2", "MD2"},       {"CKM_RIPEMD128", "RIPEMD128"}, {"CKM_RIPEMD160", "RIPEMD160"},
    };
    std::ofstream(work_.path() + "/abc", std::ios::binary) << "abc";

    std::ifstream known(std::string(TARVOPKCS11_SIGN_DATA) + "/digests.txt");
    std::string mechanism, message, hex;
    int checked = 0;
    while (known >> mechanism >> message >> hex) {
        // Rig time counts (a client run takes seconds): every mechanism over
        // "abc"; the fake's tests take the other messages.
        if (message != "abc")
            continue;
        SCOPED_TRACE(mechanism + " " + message);
        const std::string out = work_.path() + "/digest";
        std::remove(out.c_str());
        int status = -1;
        const std::string said =
            run("timeout 60 env " + prefix_ + "pkcs11-tool --module '" + kModule + "' --hash -m " +
                    tools.at(mechanism) + " -i '" + work_.path() + "/" + message + "' -o '" + out + "'",
                &status);
        EXPECT_EQ(status, 0) << said;
        EXPECT_EQ(hexOf(readFile(out)), hex) << said;
        ++checked;
    }
    EXPECT_EQ(checked, 9);
}

} // namespace
