// Key generation through unchanged clients on the card rig. pkcs11-tool
// has the test application generate 1,024- and 2,048-bit RSA pairs, lists
// both keys of each with their ID and label, signs with each new private
// key and reads the public key back, and openssl verifies the signature
// with it; its secret key generation asks for a token key, which the token
// refuses. PyKCS11 generates a pair from explicit templates and AES, DES3,
// DES, RC2, RC4 and RC5 session keys and uses them. NSS's certutil
// generates a pair on the token for a certificate request that openssl
// verifies and keeps on the token under the ID NSS gives it (the token
// needs a label: certutil takes a blank name for its own database), and
// pkcs11-tool's self-test runs through. A card pulled out during a
// generation ends it with CKR_DEVICE_REMOVED, cardhub killed during one
// with CKR_DEVICE_ERROR. One cardhub and one card per test.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ClientRigSupport.h"
#include "TokenRigSupport.h"
#include "qvtest/Rig.h"

namespace
{

using namespace p11rig;

const std::string kUserPin = "1234";
const std::string kTokenLabel = "keygen rig";

// The entries of pkcs11-tool's object listing, each from its "... Object;"
// line to the next.
std::vector<std::string> objectEntries(const std::string &listing)
{
    std::vector<std::string> entries;
    std::size_t start = std::string::npos;
    for (std::size_t line = 0; line < listing.size();) {
        const std::size_t end = std::min(listing.find('\n', line), listing.size());
        if (listing.compare(line, 1, " ") != 0 &&
            listing.substr(line, end - line).find(" Object;") != std::string::npos) {
            if (start != std::string::npos)
                entries.push_back(listing.substr(start, line - start));
            start = line;
        }
        line = end + 1;
    }
    if (start != std::string::npos)
        entries.push_back(listing.substr(start));
    return entries;
}

class KeyGenRig : public ClientRig
{
protected:
    // The application reports SHA-256 with RSA and RSA deciphering.
    void SetUp() override
    {
        // PKCS#1 signatures of a ready DigestInfo too: NSS signs so. The
        // label names the token for NSS.
        start("objects=5100\npins=50494E:81:3,534F:82:3:so\n"
              "signatures=1.2.840.113549.1.1.11,1.2.840.113549.1.1.1\nciphers=1.2.840.113549.1.1.1\n"
              "info.version=1\ninfo.label=" +
              kTokenLabel + "\n");
    }
    // Key generation on the card takes its time.
    std::string tool(const std::string &arguments, int *status) { return ClientRig::tool(arguments, status, 120); }

    // The interrupted-generation script, talked to line by line; its lines
    // gather in `transcript`.
    struct Script {
        FILE *pipe = nullptr;
        std::string transcript;
        std::string next()
        {
            char line[4096];
            const std::string text = pipe && std::fgets(line, sizeof line, pipe) ? line : "<end>\n";
            transcript += text;
            return text;
        }
    };
    Script interrupted(const std::string &mode)
    {
        Script script;
        script.pipe = popen(("timeout 300 env " + prefix_ + "/usr/bin/python3 '" + PYKCS11_INTERRUPTED + "' '" +
                             kModule + "' " + kUserPin + " '" + work_.path() + "' " + mode + " 2>&1")
                                .c_str(),
                            "r");
        return script;
    }
};

TEST_F(KeyGenRig, ClientsGenerateAndUseKeys)
{
    int status = -1;
    const std::string login = "--login --pin " + kUserPin + " ";
    struct Pair {
        const char *bits, *id, *label;
    };
    const Pair pairs[] = {{"1024", "03", "k3"}, {"2048", "04", "k4"}};
    for (const Pair &pair : pairs) {
        const std::string made =
            tool(login + "--keypairgen --key-type rsa:" + pair.bits + " --id " + pair.id + " --label " + pair.label,
                 &status);
        ASSERT_EQ(status, 0) << made;
    }

    const std::string all = tool(login + "-O", &status);
    EXPECT_EQ(status, 0) << all;
    for (const Pair &pair : pairs) {
        SCOPED_TRACE(pair.bits);
        // Each key of the pair is listed once with its label and ID, the
        // public key with its size.
        std::vector<std::string> kinds;
        for (const std::string &entry : objectEntries(all))
            if (has(entry, std::string("label:      ") + pair.label + "\n") &&
                has(entry, std::string("ID:         ") + pair.id + "\n"))
                kinds.push_back(entry.substr(0, entry.find('\n')));
        ASSERT_EQ(kinds.size(), 2u) << all;
        EXPECT_TRUE(has(kinds[0] + kinds[1], "Private Key Object")) << all;
        EXPECT_TRUE(has(kinds[0] + kinds[1], std::string("Public Key Object; RSA ") + pair.bits)) << all;

        // A signature by the new key, verified by openssl with the public
        // key read back.
        const std::string stem = file(pair.id);
        run("printf 'signed by a generated key' > '" + stem + ".bin'");
        const std::string signed_ = tool(login + "--sign --id " + pair.id + " -m SHA256-RSA-PKCS --input-file '" +
                                             stem + ".bin' --output-file '" + stem + ".sig'",
                                         &status);
        EXPECT_EQ(status, 0) << signed_;
        const std::string read = tool(
            std::string("--read-object --type pubkey --id ") + pair.id + " --output-file '" + stem + ".der'", &status);
        EXPECT_EQ(status, 0) << read;
        const std::string verified = run("openssl rsa -pubin -inform DER -in '" + stem + ".der' -out '" + stem +
                                             ".pem' && openssl rsa -pubin -in '" + stem +
                                             ".pem' -noout -text | head -1 && openssl dgst -sha256 -verify '" + stem +
                                             ".pem' -signature '" + stem + ".sig' '" + stem + ".bin'",
                                         &status);
        EXPECT_EQ(status, 0) << verified;
        EXPECT_TRUE(has(verified, std::string("(") + pair.bits + " bit)")) << verified;
        EXPECT_TRUE(has(verified, "Verified OK")) << verified;
    }

    // pkcs11-tool asks for a token secret key, which the token refuses;
    // the module goes on serving.
    const std::string secret = tool(login + "--keygen --key-type AES:16 --label s1", &status);
    EXPECT_NE(status, 0) << secret;
    EXPECT_TRUE(has(secret, "CKR_TOKEN_WRITE_PROTECTED")) << secret;
    EXPECT_FALSE(has(secret, "Sanitizer")) << secret;
    const std::string after = tool(login + "-O --type secrkey", &status);
    EXPECT_EQ(status, 0) << after;
    EXPECT_FALSE(has(after, "Secret Key Object")) << after;

    const std::string py =
        run("timeout 120 env " + prefix_ + "/usr/bin/python3 '" + PYKCS11_KEYGEN + "' '" + kModule + "' " + kUserPin,
            &status);
    EXPECT_EQ(status, 0) << py;
    for (const std::string expected : {
             "pair found 1 1\n",
             "pair public pypair True 1024\n",
             "pair private pypair True True\n",
             "pair signature verified\n",
             "pair deciphered True\n",
             "AES local True length 16 round trip True third party True\n",
             "DES3 local True length 24 round trip True third party True\n",
             "DES local True length 8 round trip True third party True\n",
             "RC2 local True length 16 round trip True third party True\n",
             "RC4 local True length 16 round trip True third party True\n",
             "RC5 local True length 16 round trip True third party none\n",
             "done\n",
         })
        EXPECT_TRUE(has(py, expected)) << expected << " in\n" << py;
    std::printf("%s", py.c_str());
}

// NSS generates a pair on the token for a certificate request and signs
// the request with the new private key; pkcs11-tool's self-test runs
// through on the same token.
TEST_F(KeyGenRig, NssRequestAndSelfTest)
{
    int status = -1;
    const std::string tokens = tool("-T", &status);
    ASSERT_EQ(status, 0) << tokens;
    const std::string key = "token label        : ";
    const std::size_t at = tokens.find(key);
    ASSERT_NE(at, std::string::npos) << tokens;
    const std::string label = tokens.substr(at + key.size(), tokens.find('\n', at) - at - key.size());
    // certutil takes a blank token name for NSS's own key database.
    ASSERT_EQ(label, kTokenLabel) << tokens;
    if (run("command -v certutil").empty()) {
        std::printf("certutil missing (libnss3-tools): NSS's request skipped\n");
    } else {
        const std::string db = "sql:" + work_.path() + "/nss";
        fs::create_directories(work_.path() + "/nss");
        std::ofstream(file("pin.txt")) << kUserPin << "\n";
        // certutil reads its seed file to the end.
        std::ofstream(file("noise.bin")) << "keyboard noise that seeds NSS's generator";
        std::string out = run("timeout 60 modutil -create -force -dbdir " + db, &status);
        ASSERT_EQ(status, 0) << out;
        out =
            run("timeout 60 env " + prefix_ + "modutil -dbdir " + db + " -add tarvo -libfile '" + kModule + "' -force",
                &status);
        ASSERT_EQ(status, 0) << out;
        out = run("timeout 120 env " + prefix_ + "certutil -R -d " + db + " -h '" + label +
                      "' -k rsa -g 2048 -s CN=test -o '" + file("req.der") + "' -f '" + file("pin.txt") + "' -z '" +
                      file("noise.bin") + "' </dev/null",
                  &status);
        EXPECT_EQ(status, 0) << out;
        out = run("openssl req -verify -inform DER -in '" + file("req.der") + "' -noout -text", &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_TRUE(has(out, "verify OK")) << out;
        EXPECT_TRUE(has(out, "(2048 bit)")) << out;
        EXPECT_TRUE(has(out, "Subject: CN = test")) << out;

        // The pair is on the card, not in NSS's database.
        out = run("timeout 60 env " + prefix_ + "certutil -K -d " + db + " -f '" + file("pin.txt") + "' 2>&1", &status);
        EXPECT_TRUE(has(out, "no keys found")) << out;
        // NSS names the new keys by the SHA-1 of the modulus afterwards; a
        // fresh client lists both under that ID.
        const std::string id = run("openssl req -inform DER -in '" + file("req.der") +
                                       "' -noout -modulus | cut -d= -f2 | xxd -r -p | openssl sha1 -r | cut -c1-40",
                                   &status);
        ASSERT_EQ(id.size(), 41u) << id;
        const std::string listed = tool("--login --pin " + kUserPin + " -O", &status);
        EXPECT_EQ(status, 0) << listed;
        std::string kinds;
        for (const std::string &entry : objectEntries(listed))
            if (has(entry, "ID:         " + id))
                kinds += entry.substr(0, entry.find('\n')) + "\n";
        EXPECT_TRUE(has(kinds, "Private Key Object; RSA")) << listed;
        EXPECT_TRUE(has(kinds, "Public Key Object; RSA 2048 bits")) << listed;
    }

    const std::string test = tool("--test --login --pin " + kUserPin, &status);
    std::printf("%s", test.c_str());
    EXPECT_NE(status, 124) << test;
    EXPECT_FALSE(has(test, "Sanitizer")) << test;
    for (const std::string part : {"all 4 digest functions seem to work", "Decryption (currently only for RSA)"})
        EXPECT_TRUE(has(test, part)) << part << " in\n" << test;
}

// The card leaves as the generation's first command arrives: the module
// answers CKR_DEVICE_REMOVED, and after the card is back the token lists
// neither key (the test application keeps generated pairs only in the
// service's memory).
TEST_F(KeyGenRig, CardPulledWhileGenerating)
{
    Script script = interrupted("pull");
    ASSERT_NE(script.pipe, nullptr);
    std::string &transcript = script.transcript;
    const auto next = [&] { return script.next(); };
    const auto go = [&](const std::string &name) { std::ofstream(file(name)) << name; };

    EXPECT_EQ(next(), "ready pull\n") << transcript;
    EXPECT_EQ(qvtest::rigControl(0, "remove-after 1"), "ok");
    go("pull");
    EXPECT_EQ(next(), "pulled CKR_DEVICE_REMOVED\n") << transcript;
    EXPECT_EQ(qvtest::rig("rig-card.sh' --reader 0 insert iso7816", true), 0);
    application_.clear();
    EXPECT_TRUE(findTestPath());
    go("back");
    EXPECT_EQ(next(), "after pull 0 0\n") << transcript;
    EXPECT_EQ(next(), "again CKR_OK 1 1\n") << transcript;

    EXPECT_EQ(next(), "done\n") << transcript;
    EXPECT_EQ(pclose(script.pipe), 0) << transcript;
}

// cardhub killed while the card generates a pair (its GENERATE ASYMMETRIC
// KEY PAIR command has arrived): CKR_DEVICE_ERROR; after C_Finalize and
// C_Initialize the token lists no key of that generation (the test
// application kept it in the killed service) and a new generation works.
TEST_F(KeyGenRig, ServiceKilledWhileGenerating)
{
    Script script = interrupted("kill");
    ASSERT_NE(script.pipe, nullptr);
    std::string &transcript = script.transcript;
    const auto next = [&] { return script.next(); };

    EXPECT_EQ(next(), "ready kill\n") << transcript;
    const std::size_t before = qvtest::rigLoggedCommands(0).size();
    // A loaded machine can kill later than a fast generation ends: the card
    // holds its answer to GENERATE (instruction 46) for two seconds.
    ASSERT_EQ(qvtest::rigControl(0, "stall 46 2"), "ok");
    std::ofstream(file("kill")) << "kill";
    // The simulator logs a command as it arrives and answers GENERATE
    // only after its generation and the stall.
    bool generating = false;
    for (int i = 0; i < 6000 && !generating; ++i) {
        const std::vector<std::string> commands = qvtest::rigLoggedCommands(0);
        for (std::size_t c = before; c < commands.size() && !generating; ++c)
            generating = commands[c].compare(2, 2, "46") == 0;
        if (!generating)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(generating) << transcript;
    EXPECT_EQ(stopService(SIGKILL), 1);

    EXPECT_EQ(next(), "killed CKR_DEVICE_ERROR\n") << transcript;
    EXPECT_EQ(next(), "finalize CKR_OK\n") << transcript;
    EXPECT_EQ(next(), "initialize CKR_OK\n") << transcript;
    EXPECT_EQ(next(), "after kill 0 0\n") << transcript;
    EXPECT_EQ(next(), "again CKR_OK 1 1\n") << transcript;
    EXPECT_EQ(next(), "done\n") << transcript;
    EXPECT_EQ(pclose(script.pipe), 0) << transcript;
}

} // namespace
