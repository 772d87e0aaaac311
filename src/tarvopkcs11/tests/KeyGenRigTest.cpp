// Key generation through unchanged clients on the card rig: pkcs11-tool
// has the test application generate a 1,024-bit RSA pair, lists both keys
// with their ID and label, signs with the new private key and reads the
// public key back, and openssl verifies the signature with it; PyKCS11
// generates AES and DES3 session keys and encrypts and decrypts with them.
// One cardhub and one card for all of it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "ClientRigSupport.h"
#include "TokenRigSupport.h"

namespace
{

using namespace p11rig;

const std::string kUserPin = "1234";

class KeyGenRig : public ClientRig
{
protected:
    // The application reports SHA-256 with RSA and RSA deciphering.
    void SetUp() override
    {
        start("objects=5100\npins=50494E:81:3,534F:82:3:so\n"
              "signatures=1.2.840.113549.1.1.11\nciphers=1.2.840.113549.1.1.1\n");
    }
    // Key generation on the card takes its time.
    std::string tool(const std::string &arguments, int *status) { return ClientRig::tool(arguments, status, 120); }
};

TEST_F(KeyGenRig, ClientsGenerateAndUseKeys)
{
    int status = -1;
    const std::string login = "--login --pin " + kUserPin + " ";
    const std::string made = tool(login + "--keypairgen --key-type rsa:1024 --id 03 --label k3", &status);
    ASSERT_EQ(status, 0) << made;

    const std::string all = tool(login + "-O", &status);
    EXPECT_EQ(status, 0) << all;
    EXPECT_TRUE(has(all, "Private Key Object")) << all;
    EXPECT_TRUE(has(all, "Public Key Object")) << all;
    EXPECT_TRUE(has(all, "ID:         03")) << all;
    EXPECT_TRUE(has(all, "label:      k3")) << all;
    EXPECT_TRUE(has(all, "RSA 1024")) << all;

    // A signature by the new key, verified by openssl with the public key
    // read back.
    run("printf 'signed by a generated key' > '" + file("data.bin") + "'");
    const std::string signed_ = tool(login + "--sign --id 03 -m SHA256-RSA-PKCS --input-file '" + file("data.bin") +
                                         "' --output-file '" + file("data.sig") + "'",
                                     &status);
    EXPECT_EQ(status, 0) << signed_;
    const std::string read =
        tool("--read-object --type pubkey --id 03 --output-file '" + file("pub.der") + "'", &status);
    EXPECT_EQ(status, 0) << read;
    const std::string verified = run("openssl rsa -pubin -inform DER -in '" + file("pub.der") + "' -out '" +
                                         file("pub.pem") + "' && openssl dgst -sha256 -verify '" + file("pub.pem") +
                                         "' -signature '" + file("data.sig") + "' '" + file("data.bin") + "'",
                                     &status);
    EXPECT_EQ(status, 0) << verified;
    EXPECT_TRUE(has(verified, "Verified OK")) << verified;

    const std::string py =
        run("timeout 120 env " + prefix_ + "/usr/bin/python3 '" + PYKCS11_KEYGEN + "' '" + kModule + "' " + kUserPin,
            &status);
    EXPECT_EQ(status, 0) << py;
    for (const std::string expected :
         {"AES local True round trip True\n", "DES3 local True round trip True\n", "done\n"})
        EXPECT_TRUE(has(py, expected)) << expected << " in\n" << py;
}

} // namespace
