// Token objects through unchanged PKCS#11 clients on the card rig:
// pkcs11-tool writes a certificate, data objects and an RSA key pair (from
// `openssl`) onto the test application, lists them with and without login,
// reads the certificate back byte for byte and deletes each kind; PyKCS11
// searches, reads, creates, changes and destroys objects, interleaves two
// sessions' searches and sees a second process's change; a process deletes
// the objects that another, the module loaded by its path, still lists. One
// cardhub and one card for all of it.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ClientRigSupport.h"
#include "ModuleLoad.h"
#include "TokenRigSupport.h"

namespace
{

using namespace p11rig;

const std::string kUserPin = "1234";

class ObjectRig : public ClientRig
{
protected:
    void SetUp() override { start("objects=5100\npins=50494E:81:3,534F:82:3:so\n"); }

    // Keys and a certificate made by openssl, and a data file, in the
    // test's folder; pkcs11-tool writes them as a certificate (ID 01), a
    // public and a private data object (d1, d2) and a key pair (ID 02).
    void writeObjects()
    {
        int status = -1;
        const std::string made = run("cd '" + work_.path() +
                                         "' && openssl genrsa -out key.pem 1024 && "
                                         "openssl rsa -in key.pem -outform DER -out priv.der && "
                                         "openssl rsa -in key.pem -pubout -outform DER -out pub.der && "
                                         "openssl req -new -x509 -key key.pem -subj /CN=rig -days 2 -outform DER "
                                         "-out cert.der && printf 'rig data' > data.bin",
                                     &status);
        ASSERT_EQ(status, 0) << made;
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
            const std::string out = tool(login_ + w.arguments, &status);
            EXPECT_EQ(status, 0) << w.what << ":\n" << out;
        }
    }

    const std::string login_ = "--login --pin " + kUserPin + " ";
};

TEST_F(ObjectRig, ClientsWriteListReadAndDeleteObjects)
{
    int status = -1;
    ASSERT_NO_FATAL_FAILURE(writeObjects());
    const std::string &login = login_;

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

// Another process deletes every object from the card while this one, the
// module loaded by its path, still lists them: each delete here finds its
// object gone (the service's answer for a value DSI, a key's removal
// marker and the DID of the last key), answers CKR_OK and takes the object
// off the list.
TEST_F(ObjectRig, ADeleteOfAnObjectAlreadyGoneFromTheCardAnswersOk)
{
    ASSERT_NO_FATAL_FAILURE(writeObjects());
    void *module = nullptr;
    CK_FUNCTION_LIST_PTR f = nullptr;
    ASSERT_TRUE(openModule(kModule, module, f));
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    // A failed assertion leaves the module finalised for the fixture's end.
    struct Finalize {
        CK_FUNCTION_LIST_PTR f;
        ~Finalize() { f->C_Finalize(nullptr); }
    } finalize{f};
    // The first slot with a token, as pkcs11-tool takes it.
    CK_SLOT_ID slots[4] = {};
    CK_ULONG count = 0;
    for (int i = 0; i < 300 && count == 0; ++i) {
        count = 4;
        if (f->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK)
            count = 0;
        if (count == 0)
            std::this_thread::sleep_for(100ms);
    }
    ASSERT_NE(count, 0u) << "no token";
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    std::string pin = kUserPin;
    ASSERT_EQ(f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size()), CKR_OK);
    const auto listed = [&] {
        std::map<CK_OBJECT_HANDLE, CK_OBJECT_CLASS> objects;
        EXPECT_EQ(f->C_FindObjectsInit(session, nullptr, 0), CKR_OK);
        CK_OBJECT_HANDLE found[16];
        CK_ULONG n = 0;
        EXPECT_EQ(f->C_FindObjects(session, found, 16, &n), CKR_OK);
        EXPECT_EQ(f->C_FindObjectsFinal(session), CKR_OK);
        for (CK_ULONG i = 0; i < n; ++i) {
            CK_OBJECT_CLASS objectClass = CKO_VENDOR_DEFINED;
            CK_ATTRIBUTE entry{CKA_CLASS, &objectClass, sizeof objectClass};
            EXPECT_EQ(f->C_GetAttributeValue(session, found[i], &entry, 1), CKR_OK);
            objects[found[i]] = objectClass;
        }
        return objects;
    };
    const auto objects = listed();
    ASSERT_EQ(objects.size(), 5u);

    int status = -1;
    for (const std::string type :
         {"cert --id 01", "privkey --id 02", "pubkey --id 02", "data --label d1", "data --label d2"}) {
        const std::string out = tool(login_ + "--delete-object --type " + type, &status);
        ASSERT_EQ(status, 0) << type << ":\n" << out;
    }
    for (const auto &object : objects) {
        EXPECT_EQ(f->C_DestroyObject(session, object.first), CKR_OK) << "class " << object.second;
        CK_ATTRIBUTE entry{CKA_CLASS, nullptr, 0};
        EXPECT_EQ(f->C_GetAttributeValue(session, object.first, &entry, 1), CKR_OBJECT_HANDLE_INVALID)
            << "class " << object.second;
    }
    EXPECT_TRUE(listed().empty());
}

} // namespace
