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

#include "ClientRigSupport.h"
#include "TokenRigSupport.h"

namespace
{

using namespace p11rig;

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

class DigestRig : public ClientRig
{
protected:
    void SetUp() override { start("pins=50494E:81:3,534F:82:3:so\n"); }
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
            tool("--hash -m " + tools.at(mechanism) + " -i '" + work_.path() + "/" + message + "' -o '" + out + "'",
                 &status);
        EXPECT_EQ(status, 0) << said;
        EXPECT_EQ(hexOf(readFile(out)), hex) << said;
        ++checked;
    }
    EXPECT_EQ(checked, 9);
}

} // namespace
