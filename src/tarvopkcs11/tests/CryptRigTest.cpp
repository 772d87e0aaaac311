// Card decryption, encryption, verification and key records through
// unchanged clients on the card rig, each result checked by `openssl`. The
// test application's configured key DID "K1" gets an openssl key put on the
// card; pkcs11-tool imports a second openssl pair into a new DID. PyKCS11
// gives K1 a label and its usage, encrypts under its public key, deciphers
// on the card, verifies, checks session AES and DES3 keys against
// `openssl enc`, reads both pairs back from their DIDs and renames the
// imported one by CKA_ID. New pkcs11-tool processes then list the pairs as
// stored, decipher `openssl pkeyutl` cryptograms on the card with each, and
// verify an `openssl dgst` signature and refuse a changed one, and sign
// with K1 on the card for `openssl dgst` and `pkeyutl`. The key DIDs
// are looked at through the C interface before and after. One cardhub and
// one card for all of it.
#include <gtest/gtest.h>

#include <algorithm>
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
// The DID protocol of generic-cryptography (key) DIDs.
const char kKeyProtocol[] = "1.0.24727.3.0.0.2";

class CryptRig : public ClientRig
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(prepare());
        // Two openssl pairs: "key" for the key DID "K1" the test application
        // is configured with at key reference 30, "key2" for import; an
        // openssl cryptogram and signature for each client.
        int status = -1;
        const std::string made =
            run("cd '" + work_.path() +
                    "' && openssl genrsa -out key.pem 2048 && openssl genrsa -out key2.pem 1024 && "
                    "openssl rsa -in key2.pem -outform DER -out key2.priv.der && "
                    "openssl rsa -in key2.pem -pubout -outform DER -out key2.pub.der && "
                    "printf 'rig plain text' > plain.bin && for k in key key2; do "
                    "openssl rsa -in $k.pem -pubout -out $k.pub.pem && "
                    "openssl pkeyutl -encrypt -pubin -inkey $k.pub.pem -in plain.bin -out $k.enc; done && "
                    "printf 'data signed by openssl' > data.bin && "
                    "openssl dgst -sha256 -sign key.pem -out data.sig data.bin && : > empty.bin && "
                    "openssl dgst -sha256 -binary data.bin > data.sha256 && "
                    "/usr/bin/python3 -c \"open('info.bin', 'wb').write(bytes.fromhex("
                    "'3031300d060960864801650304020105000420') + open('data.sha256', 'rb').read())\" && "
                    "/usr/bin/python3 -c \"s = bytearray(open('data.sig', 'rb').read()); s[40] ^= 1; "
                    "open('bad.sig', 'wb').write(s)\"",
                &status);
        ASSERT_EQ(status, 0) << made;

        // The application reports SHA-256 with RSA and RSA deciphering.
        ASSERT_TRUE(insertKeyCard(*this, work_.path(),
                                  "signatures=1.2.840.113549.1.1.11,1.2.840.113549.1.1.5\n"
                                  "ciphers=1.2.840.113549.1.1.1\n"));
        configureModule();
    }

    // The names of the application's key DIDs, each read back by DIDGet
    // with its markers.
    std::vector<std::string> keyDids()
    {
        std::vector<std::string> names;
        unsigned long handle = 0;
        std::string path = application_, protocol = kKeyProtocol;
        if (CardApplicationConnect(&path[0], false, &handle) != API_OK)
            return {"no connection"};
        if (DIDList_dnt(handle, &protocol[0], &names) != API_OK)
            names = {"no list"};
        for (std::string &name : names) {
            tagDIDDiscoveryData discovery{nullptr, nullptr, nullptr};
            tagOctetString attributes{nullptr, 0};
            if (DIDGet_dnt(handle, static_cast<DIDScope>(0), name, &discovery, &attributes) != API_OK ||
                discovery.Protocol == nullptr || protocol != discovery.Protocol || discovery.Markers == nullptr)
                name += " (not a key DID)";
            iso24727Free(discovery.Protocol);
            iso24727Free(discovery.Markers);
            iso24727Free(discovery.Qualifier);
            iso24727Free(attributes.data);
        }
        CardApplicationDisconnect(handle);
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(CryptRig, ClientsDecryptEncryptVerifyAndStoreKeys)
{
    int status = -1;
    EXPECT_EQ(keyDids(), std::vector<std::string>{"K1"});

    // The pair 02 imported into a new key DID.
    const std::string login = "--login --pin " + kUserPin + " ";
    for (const std::string write : {"key2.priv.der' --type privkey", "key2.pub.der' --type pubkey"}) {
        const std::string out = tool(login + "--write-object '" + file(write) + " --id 02 --label k2", &status);
        EXPECT_EQ(status, 0) << write << ":\n" << out;
    }
    EXPECT_EQ(keyDids(), (std::vector<std::string>{std::string(1, '\x02'), "K1"}));

    // PyKCS11: K1's attributes changed, then encryption, card decryption,
    // verification and session keys; the pairs read back, 02 renamed.
    const std::string py = run("timeout 120 env " + prefix_ + "/usr/bin/python3 '" + PYKCS11_CRYPT + "' '" + kModule +
                                   "' " + kUserPin + " '" + work_.path() + "'",
                               &status);
    EXPECT_EQ(status, 0) << py;
    for (const std::string expected :
         {"attributes set\n", "rsa encrypt 256 True\n", "rsa decrypt True\n", "verify True False\n",
          "secret AES True True\n", "secret DES3 True True\n", "verify recover skipped\n",
          "key 4b31 rigkey rigkey True True 010001 2048 True True\n", "key 02 k2 k2 True True 010001 1024 True True\n",
          "renamed None None True True\n", "partner renamed None None True True\n", "done\n"})
        EXPECT_TRUE(has(py, expected)) << expected << " in\n" << py;
    EXPECT_EQ(keyDids(), (std::vector<std::string>{std::string(1, '\x03'), "K1"}));

    // New clients read both pairs back from their DIDs: the renamed pair
    // and K1 with the attributes PyKCS11 stored.
    const std::string listed = tool(login + "-O", &status);
    EXPECT_EQ(status, 0) << listed;
    for (const std::string expected : {"ID:         03", "ID:         4b31", "label:      rigkey", "label:      k2"})
        EXPECT_TRUE(has(listed, expected)) << expected << " in\n" << listed;
    EXPECT_FALSE(has(listed, "ID:         02")) << listed;

    // Deciphered on the card with each pair.
    for (const std::string &pair : {"4B31 -i '" + file("key.enc"), "03 -i '" + file("key2.enc")}) {
        std::remove(file("plain.out").c_str());
        const std::string decrypt =
            tool(login + "--decrypt -m RSA-PKCS --id " + pair + "' -o '" + file("plain.out") + "'", &status);
        EXPECT_EQ(status, 0) << decrypt;
        EXPECT_EQ(readFile(file("plain.out")), "rig plain text") << pair << ":\n" << decrypt;
    }

    // Verified on the host; a changed byte is refused.
    const std::string verify =
        "--verify -m SHA256-RSA-PKCS --id 4B31 -i '" + file("data.bin") + "' --signature-file '" + work_.path() + "/";
    const std::string good = tool(verify + "data.sig'", &status);
    EXPECT_EQ(status, 0) << good;
    EXPECT_TRUE(has(good, "Signature is valid")) << good;
    // pkcs11-tool reports a refused signature in its output only.
    const std::string bad = tool(verify + "bad.sig'", &status);
    EXPECT_TRUE(has(bad, "Invalid signature")) << bad;
    EXPECT_FALSE(has(bad, "Signature is valid")) << bad;

    // Signed on the card with K1, each signature checked by openssl with
    // the public key: hash-and-sign over data and over the empty message,
    // the raw mechanism over a SHA-256 DigestInfo made here.
    const std::string pub = "' -verify -pubin -inkey '" + file("key.pub.pem") + "' -sigfile '" + file("out.sig") + "'";
    const struct {
        const char *mechanism, *input, *check;
    } signs[] = {
        {"SHA256-RSA-PKCS", "data.bin", "dgst -sha256"},
        {"SHA1-RSA-PKCS", "data.bin", "dgst -sha1"},
        {"SHA256-RSA-PKCS", "empty.bin", "dgst -sha256"},
        {"RSA-PKCS", "info.bin", "pkeyutl"},
    };
    for (const auto &sign : signs) {
        std::remove(file("out.sig").c_str());
        const std::string signing = tool(login + "-s -m " + sign.mechanism + " --id 4b31 -i '" + file(sign.input) +
                                             "' -o '" + file("out.sig") + "'",
                                         &status);
        EXPECT_EQ(status, 0) << sign.mechanism << " " << sign.input << ":\n" << signing;
        EXPECT_EQ(readFile(file("out.sig")).size(), 256u) << sign.mechanism << " " << sign.input;
        const std::string checked =
            std::string(sign.check) == "pkeyutl"
                ? run("openssl pkeyutl -in '" + file(sign.input) + pub, &status)
                : run("openssl " + std::string(sign.check) + " -verify '" + file("key.pub.pem") + "' -signature '" +
                          file("out.sig") + "' '" + file(sign.input) + "'",
                      &status);
        EXPECT_EQ(status, 0) << sign.mechanism << " " << sign.input << ":\n" << checked;
    }
}

} // namespace
