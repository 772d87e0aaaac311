// Token objects through unchanged PKCS#11 clients on the card rig:
// pkcs11-tool writes a certificate, data objects and an RSA key pair (from
// `openssl`) onto the test application, lists them with and without login,
// reads the certificate back byte for byte and deletes each kind; PyKCS11
// searches, reads, creates, changes and destroys objects, interleaves two
// sessions' searches and sees a second process's change. One cardhub and
// one card for all of it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "ClientRigSupport.h"
#include "TokenRigSupport.h"

namespace
{

using namespace p11rig;

const std::string kUserPin = "1234";

class ObjectRig : public ClientRig
{
protected:
    void SetUp() override { start("objects=5100\npins=50494E:81:3,534F:82:3:so\n"); }
};

TEST_F(ObjectRig, ClientsWriteListReadAndDeleteObjects)
{
    int status = -1;
    // Keys and a certificate made by openssl.
    const std::string made = run("cd '" + work_.path() +
                                     "' && openssl genrsa -out key.pem 1024 && "
                                     "openssl rsa -in key.pem -outform DER -out priv.der && "
                                     "openssl rsa -in key.pem -pubout -outform DER -out pub.der && "
                                     "openssl req -new -x509 -key key.pem -subj /CN=rig -days 2 -outform DER "
                                     "-out cert.der && printf 'rig data' > data.bin",
                                 &status);
    ASSERT_EQ(status, 0) << made;

    const std::string login = "--login --pin " + kUserPin + " ";
    const struct {
        const char *what;
        std::string arguments;
    } writes[] = {
        {"certificate", "--write-object '" + file("cert.der") + "' --type cert --id 01 --label c1"},
        {"data", "--write-object '" + file("data.bin") + "' --type data --label d1 --application-label a1"},
        {"private data", "--write-object '" + file("data.bin") + "' --type data --label d2 --private"},
        {"private key", "--write-object '" + file("priv.der") + "' --type privkey --id 02 --label k2"},
        {"public key", "--write-object '" + file("pub.der") + "' --type pubkey --id 02 --label k2"},
    };
    for (const auto &w : writes) {
        const std::string out = tool(login + w.arguments, &status);
        EXPECT_EQ(status, 0) << w.what << ":\n" << out;
    }

    const std::string open = tool("-O", &status);
    EXPECT_EQ(status, 0) << open;
    EXPECT_TRUE(has(open, "Certificate Object")) << open;
    EXPECT_TRUE(has(open, "Public Key Object")) << open;
    EXPECT_TRUE(has(open, "Data object")) << open;
    EXPECT_FALSE(has(open, "Private Key Object")) << open;

    const std::string all = tool(login + "-O", &status);
    EXPECT_EQ(status, 0) << all;
    EXPECT_TRUE(has(all, "Private Key Object")) << all;
    EXPECT_TRUE(has(all, "ID:         01")) << all;
    EXPECT_TRUE(has(all, "ID:         02")) << all;
    EXPECT_TRUE(has(all, "label:      c1")) << all;
    EXPECT_TRUE(has(all, "RSA 1024")) << all;

    const std::string read =
        tool("--read-object --type cert --id 01 --output-file '" + file("back.der") + "'", &status);
    EXPECT_EQ(status, 0) << read;
    run("cmp '" + file("cert.der") + "' '" + file("back.der") + "'", &status);
    EXPECT_EQ(status, 0) << "the certificate came back changed";

    // PyKCS11 while the objects are there.
    const std::string py =
        run("timeout 120 env " + prefix_ + "/usr/bin/python3 '" + PYKCS11_OBJECTS + "' '" + kModule + "' " + kUserPin,
            &status);
    EXPECT_EQ(status, 0) << py;
    for (const std::string expected :
         {"session object sd2\n", "token find ['py']\n", "token label py2\n", "private keys 1\n",
          "modulus bytes 128 prime None\n", "low level 0x12\n", "object size 0 15\n", "interleaved True True 1\n",
          "second process wrote [] ['second']\n", "second process deleted []\n", "token after destroy []\n",
          "logged out private 0\n", "done\n"})
        EXPECT_TRUE(has(py, expected)) << expected << " in\n" << py;

    for (const std::string type : {"cert --id 01", "privkey --id 02", "pubkey --id 02"}) {
        const std::string out = tool(login + "--delete-object --type " + type, &status);
        EXPECT_EQ(status, 0) << type << ":\n" << out;
    }
    const std::string data = tool(login + "--delete-object --type data --label d2", &status);
    EXPECT_EQ(status, 0) << data;
    const std::string left = tool(login + "-O", &status);
    EXPECT_FALSE(has(left, "Certificate Object")) << left;
    EXPECT_FALSE(has(left, "ID:         01")) << left;
    EXPECT_FALSE(has(left, "ID:         02")) << left;
}

} // namespace
