// The real cardhub on the card rig, its clients in processes of their own
// over the real pipe: PIN DIDs, a key-pair DID, signatures checked with the
// openssl command line, random numbers, secrets kept out of the log, a card
// pulled out during a call, two clients on one card application, and the
// card-management application of a Brellin card.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <thread>

#include "HubRigSupport.h"
#include "ManagerTestSupport.h"
#include "iso24727/Framework.h"
#include "qvtest/Command.h"
#include "qvtest/KeyNumbers.h"
#include "service/EntryPoints.h"

namespace
{

using namespace hubrig;
using namespace std::chrono_literals;
using Fields = std::vector<std::string>;

const std::string kAid = "A000000001515649534F";
// DIDs are named by their objects' identifiers in hexadecimal ("PIN", "KEY").
const std::string kPinDid = "50494E";
const std::string kKeyDid = "4B4559";
const std::string kKeyReference = "10";
const std::string kCryptoProtocol = "1.0.24727.3.0.0.2";
const std::string kSha256WithRsa = "1.2.840.113549.1.1.11";
const std::string kWrongPin = "9713";
const std::string kSecretValue = "private value Qx7Rt";

std::string hexOf(const std::string &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

std::string bytesOf(const std::string &hex)
{
    const qv::Buffer value = qv::Buffer::fromHex(hex);
    return std::string(value.begin(), value.end());
}

// The card's answers to commands sent by a second PC/SC client.
Fields transmit(const Fields &commands)
{
    std::string line = "/usr/bin/python3 '" RIG_PCSC_TOOL "' transmit '" + qvtest::rigReaderName(0) + "'";
    for (const auto &command : commands)
        line += " " + command;
    const std::string output = qvtest::runCommand(line);
    Fields answers;
    std::istringstream in(output);
    for (std::string answer; std::getline(in, answer);)
        answers.push_back(answer);
    return answers;
}

// The service over an iso7816 card whose application the detection
// plug-ins name: user PIN 81 as the PIN DID "PIN", an RSA pair made by
// openssl and put on the card at reference 10 as the key-pair DID "KEY",
// which signs after that PIN (the channel verifies it again from its PIN
// cache for each signature).
class CryptoCard : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { qvtest::useRigReadersWithClientWait("  ProviderMonitoringInterval 1\n", 20000); }
    // Each test starts with a fresh card of its own, so only the last one
    // puts the rig's default card back.
    static void TearDownTestSuite() { rig("rig-card.sh' --reader 0 insert iso7816"); }
    void SetUp() override
    {
        qvtest::Environment::clearLog();
        ASSERT_EQ(rig("rig-pcscd.sh' start"), 0);
        // The insert takes the old card out first and waits until pcscd
        // has seen it go.
        ASSERT_EQ(rig("rig-card.sh' --reader 0 insert iso7816"), 0);
        putKey();
        if (HasFatalFailure())
            return;
        configure("detection_card_b", "answer=Test Card\n");
        configure("detection_application", "card=" + kAid + "\npins=" + kPinDid + ":81:3\nkeys=" + kKeyDid + ":" +
                                               kKeyReference + "\nkeyrules." + kKeyDid + "=04:" + kPinDid + "\n" +
                                               objects());
    }
    void TearDown() override
    {
        for (const char *name : {"detection_card_b", "detection_application"})
            std::remove((g_environment.userConfigDir() + "/" + name + ".conf").c_str());
    }
    // A 2048-bit pair made by openssl once for all tests: its primes put on
    // each test's card (the card computes the rest), its key pair and public
    // key kept in files.
    struct KeyFiles {
        qvtest::TempDir dir;
        std::string modulus;
        std::vector<std::string> secrets;
    };
    static std::unique_ptr<KeyFiles> &keyFiles()
    {
        static std::unique_ptr<KeyFiles> files;
        return files;
    }
    static void makeKey()
    {
        auto files = std::make_unique<KeyFiles>();
        const std::string key = files->dir.path() + "/key.pem";
        ASSERT_EQ(qvtest::runCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key)
                      .rfind("failed", 0),
                  std::string::npos);
        ASSERT_EQ(qvtest::runCommand("openssl pkey -in " + key + " -pubout -out " + files->dir.path() + "/public.pem"),
                  "");
        FILE *file = fopen(key.c_str(), "r");
        ASSERT_NE(file, nullptr);
        EVP_PKEY *pair = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
        fclose(file);
        ASSERT_NE(pair, nullptr);
        files->modulus = hexOf(qvtest::keyNumber(pair, OSSL_PKEY_PARAM_RSA_N));
        for (const char *name : {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_D})
            files->secrets.push_back(qvtest::keyNumber(pair, name));
        EVP_PKEY_free(pair);
        ASSERT_EQ(files->secrets[0].size(), 128u);
        ASSERT_EQ(files->secrets[1].size(), 128u);
        keyFiles() = std::move(files);
    }
    void putKey()
    {
        if (!keyFiles())
            makeKey();
        ASSERT_TRUE(keyFiles());
        modulus = keyFiles()->modulus;
        secrets = keyFiles()->secrets;
        const Fields answers = transmit(
            {"00DB" + kKeyReference + "9280" + hexOf(secrets[0]), "00DB" + kKeyReference + "9380" + hexOf(secrets[1])});
        ASSERT_EQ(answers, (Fields{"9000", "9000"}));
    }
    std::string keyPem() const { return keyFiles()->dir.path() + "/key.pem"; }
    std::string publicPem() const { return keyFiles()->dir.path() + "/public.pem"; }
    // The application's data objects, put on the card when the plug-in
    // first finds the application (directory EF 5100): public "greeting"
    // and "large" (2 KiB), private "secret" read and written after the user
    // PIN (its file guarded by it, its rules naming it).
    static std::string objects()
    {
        std::string text = "objects=5100\ndata=5110,5111,5112\n";
        const struct {
            const char *fid, *label, *flags, *pin, *rules;
            std::string value;
        } rows[] = {{"5110", "greeting", "01", nullptr, nullptr, "hello"},
                    {"5111", "secret", "03", "81", "01:50494E;0A:50494E", kSecretValue},
                    {"5112", "large", "01", nullptr, nullptr, largeValue()}};
        for (const auto &row : rows) {
            const std::string key = std::string("data.") + row.fid;
            text += key + ".labelhex=" + hexOf(row.label) + "\n" + key + ".flags=" + row.flags + "\n" + key +
                    ".value=" + hexOf(row.value) + "\n";
            if (row.pin)
                text += key + ".pin=" + row.pin + "\n";
            if (row.rules)
                text += key + ".rules=" + row.rules + "\n";
        }
        return text;
    }
    static std::string largeValue()
    {
        std::string value(2048, '\0');
        for (std::size_t i = 0; i < value.size(); ++i)
            value[i] = static_cast<char>('a' + i % 26);
        return value;
    }
    // Whether openssl accepts the signature of data with the public key.
    std::string opensslVerifies(const std::string &data, const std::string &signatureHex)
    {
        qvtest::writeFileBytes(dir.path() + "/data", data);
        qvtest::writeFileBytes(dir.path() + "/signature", bytesOf(signatureHex));
        return qvtest::runCommand("openssl dgst -sha256 -verify " + publicPem() + " -signature " + dir.path() +
                                  "/signature " + dir.path() + "/data");
    }

    qvtest::TempDir dir;
    std::string modulus;
    std::vector<std::string> secrets;
};

class HubCrypto : public CryptoCard
{
protected:
    void SetUp() override
    {
        CryptoCard::SetUp();
        if (HasFatalFailure())
            return;
        hub.addPlugin(DETECTION_PLUGIN_DIR, "detection_card_b", "card");
        hub.addPlugin(DETECTION_PLUGIN_DIR, "detection_application", "application");
        ASSERT_TRUE(hub.start());
        client = hub.client();
        ASSERT_EQ(client->code({"init"}), 0);
        path = applicationPath(*client);
        ASSERT_FALSE(path.empty());
        handle = connect(*client, "-");
        ASSERT_NE(handle, "");
    }
    void TearDown() override
    {
        for (auto *c : {&client, &second}) {
            if (*c) {
                EXPECT_EQ((*c)->stop(), 0);
            }
        }
        EXPECT_EQ(hub.stop(), 0);
        EXPECT_EQ(hub.reports(), "");
        CryptoCard::TearDown();
    }
    // The path of the detected application, once the service has it.
    static std::string applicationPath(Client &c)
    {
        for (int i = 0; i < 100; ++i) {
            const Fields got = c.call({"paths"});
            if (!got.empty() && got[0] == "0")
                for (std::size_t n = 2; n < got.size(); ++n)
                    if (got[n].compare(0, kSlot.size(), kSlot) == 0 && got[n].find(kAid) != std::string::npos)
                        return got[n];
            std::this_thread::sleep_for(100ms);
        }
        return {};
    }
    // Whether the application's path leaves the service's list within 10 s.
    bool pathGone(Client &c) const
    {
        for (int i = 0; i < 100; ++i) {
            const Fields got = c.call({"paths"});
            if (!got.empty() && got[0] == "0" && std::find(got.begin() + 1, got.end(), path) == got.end())
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    // A connection's handle, or nothing.
    std::string connect(Client &c, const std::string &policy)
    {
        const Fields got = c.call({"connect", path, policy});
        EXPECT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], "0");
        return got.size() == 2 && got[0] == "0" ? got[1] : std::string();
    }

    Hub hub;
    std::unique_ptr<Client> client, second;
    std::string path, handle;
};

TEST_F(HubCrypto, PinsSignaturesRandomAndTheKeyDidEndToEnd)
{
    // The key DID: listed beside the PIN DID, described by one marker that
    // holds the card's modulus, which is the one openssl made.
    const Fields dids = client->call({"didlist", handle, ""});
    ASSERT_GE(dids.size(), 2u);
    EXPECT_EQ(dids[0], "0");
    EXPECT_NE(std::find(dids.begin() + 2, dids.end(), kPinDid), dids.end());
    EXPECT_NE(std::find(dids.begin() + 2, dids.end(), kKeyDid), dids.end());
    EXPECT_EQ(client->call({"didlist", handle, kCryptoProtocol}), (Fields{"0", "1", kKeyDid}));
    const Fields described = client->call({"didget", handle, kKeyDid});
    ASSERT_EQ(described.size(), 4u);
    EXPECT_EQ(described[0], "0");
    EXPECT_EQ(described[1], kCryptoProtocol);
    EXPECT_EQ(described[2], "1");
    EXPECT_NE(described[3].find(modulus), std::string::npos);

    // The card refuses to sign before the user PIN.
    const std::string data = "signed by the card through cardhub";
    EXPECT_EQ(client->code({"sign", handle, kKeyDid, kSha256WithRsa, hexOf(data)}),
              API_SECURITY_CONDITION_NOT_SATISFIED);

    // A wrong PIN: 24 with the protocol's answer (two tries left); the
    // right one: 0 and three tries.
    EXPECT_EQ(client->call({"auth", handle, kPinDid, kWrongPin}),
              (Fields{std::to_string(API_INVALID_UAD), "3003020102"}));
    EXPECT_EQ(client->call({"auth", handle, kPinDid, "1234"}), (Fields{"0", "3003020103"}));

    const Fields signed_ = client->call({"sign", handle, kKeyDid, kSha256WithRsa, hexOf(data)});
    ASSERT_EQ(signed_.size(), 2u);
    ASSERT_EQ(signed_[0], "0");
    EXPECT_EQ(signed_[1].size(), 512u);
    EXPECT_NE(opensslVerifies(data, signed_[1]).find("Verified OK"), std::string::npos);

    // The service's verification: 0 for the signature, 8 for a damaged one
    // and for other data.
    std::string damaged = signed_[1];
    damaged[100] = damaged[100] == '0' ? '1' : '0';
    EXPECT_EQ(client->code({"verify", handle, kKeyDid, kSha256WithRsa, signed_[1], hexOf(data)}), 0);
    EXPECT_EQ(client->code({"verify", handle, kKeyDid, kSha256WithRsa, damaged, hexOf(data)}), API_INVALID_SIGNATURE);
    EXPECT_EQ(client->code({"verify", handle, kKeyDid, kSha256WithRsa, signed_[1], hexOf(data + ".")}),
              API_INVALID_SIGNATURE);

    // A cipher text made by openssl deciphered on the card, and one made by
    // the service read back by openssl.
    const std::string plain = "deciphered by the card";
    qvtest::writeFileBytes(dir.path() + "/plain", plain);
    ASSERT_EQ(qvtest::runCommand("openssl pkeyutl -encrypt -pubin -inkey " + publicPem() + " -in " + dir.path() +
                                 "/plain -out " + dir.path() + "/cipher"),
              "");
    std::ifstream in(dir.path() + "/cipher", std::ios::binary);
    const std::string cipher((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(client->call({"decipher", handle, kKeyDid, hexOf(cipher)}), (Fields{"0", hexOf(plain)}));
    const std::string hostPlain = "enciphered by the service";
    const Fields enciphered = client->call({"encipher", handle, kKeyDid, hexOf(hostPlain)});
    ASSERT_EQ(enciphered.size(), 2u);
    EXPECT_EQ(enciphered[0], "0");
    qvtest::writeFileBytes(dir.path() + "/cipher2", bytesOf(enciphered[1]));
    EXPECT_EQ(qvtest::runCommand("openssl pkeyutl -decrypt -inkey " + keyPem() + " -in " + dir.path() + "/cipher2"),
              hostPlain);

    // Random numbers: exactly what the card answered to GET CHALLENGE.
    const Fields random = client->call({"random", handle, "16"});
    ASSERT_EQ(random.size(), 2u);
    ASSERT_EQ(random[0], "0");
    ASSERT_EQ(random[1].size(), 32u);
    const auto answers = rigLoggedAnswers(0);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back(), random[1] + "9000");
    EXPECT_EQ(client->code({"disconnect", handle}), 0);
    EXPECT_EQ(client->code({"term"}), 0);
    EXPECT_EQ(client->stop(), 0);
    client.reset();

    // Neither the PINs, nor the key's private numbers, nor the plain texts,
    // nor the random bytes reached the log of the service and its client.
    const std::string log = qvtest::Environment::logMessages();
    ASSERT_NE(log.find("iso24727-R"), std::string::npos) << "tracing is off";
    for (const std::string &secret : {std::string("1234"), kWrongPin})
        EXPECT_EQ(leaks(log, secret, true), Fields{}) << secret;
    EXPECT_EQ(leaks(log, "1234\xFF\xFF\xFF\xFF", false), Fields{});
    for (const std::string &secret : secrets)
        EXPECT_EQ(leaks(log, secret, false), Fields{});
    EXPECT_EQ(leaks(log, bytesOf(random[1]), false), Fields{});
    for (const std::string &secret : {plain, hostPlain})
        EXPECT_EQ(leaks(log, secret, true), Fields{}) << secret;
}

TEST_F(HubCrypto, CardPulledDuringSignEndsTheCallAndTheServiceServesOn)
{
    ASSERT_EQ(client->call({"auth", handle, kPinDid, "1234"})[0], "0");
    // Where the signature command (PERFORM SECURITY OPERATION) comes among
    // a signature's commands (reselection, VERIFY from the PIN cache, MANAGE
    // SECURITY ENVIRONMENT, ...); the next signature's card leaves there.
    // The first signature also reads the key; the later ones are alike.
    ASSERT_EQ(client->call({"sign", handle, kKeyDid, kSha256WithRsa, hexOf("first")})[0], "0");
    const std::size_t mark = qvtest::rigLoggedCommands(0).size();
    ASSERT_EQ(client->call({"sign", handle, kKeyDid, kSha256WithRsa, hexOf("second")})[0], "0");
    const auto sent = qvtest::rigLoggedCommands(0);
    std::size_t at = 0;
    for (std::size_t i = mark; i < sent.size() && at == 0; ++i)
        if (sent[i].substr(2, 2) == "2A")
            at = i - mark + 1;
    ASSERT_GT(at, 0u);
    ASSERT_EQ(rig("rig-card.sh' --reader 0 remove-after " + std::to_string(at)), 0);
    const auto began = hosttest::Clock::now();
    EXPECT_EQ(client->code({"sign", handle, kKeyDid, kSha256WithRsa, hexOf("never signed")}, 60000),
              API_COMMUNICATION_FAILURE);
    std::cout << "[ figure ] Sign with the card pulled out answered after "
              << std::chrono::duration<double>(hosttest::Clock::now() - began).count() << " s\n";
    // Once the service has seen the card go, the connection is detached:
    // later calls on it give 4 too.
    EXPECT_TRUE(pathGone(*client));
    EXPECT_EQ(client->code({"random", handle, "8"}), API_COMMUNICATION_FAILURE);

    // Another client process is served, and reaches the card once it is
    // back.
    second = hub.client();
    ASSERT_EQ(second->code({"init"}), 0);
    ASSERT_EQ(rig("rig-card.sh' --reader 0 insert iso7816"), 0);
    ASSERT_EQ(applicationPath(*second), path);
    const std::string again = connect(*second, "-");
    const Fields random = second->call({"random", again, "8"});
    ASSERT_EQ(random.size(), 2u);
    EXPECT_EQ(random[0], "0");
    EXPECT_EQ(random[1].size(), 16u);
    EXPECT_EQ(second->code({"disconnect", again}), 0);
    // The first client's old handle stays dead; a new connection works.
    EXPECT_EQ(client->code({"random", handle, "8"}), API_COMMUNICATION_FAILURE);
    const std::string fresh = connect(*client, "-");
    EXPECT_EQ(client->code({"random", fresh, "8"}), 0);
}

TEST_F(HubCrypto, TwoClientProcessesInterleaveOnOneCardApplication)
{
    // The first client's connection has a channel of its own (0), the
    // second shares the client's channel (1); both use the one card.
    second = hub.client();
    ASSERT_EQ(second->code({"init"}), 0);
    const std::string shared = connect(*second, "1");
    ASSERT_NE(shared, "");
    ASSERT_EQ(client->code({"select", handle, "public_data"}), 0);
    ASSERT_EQ(second->code({"select", shared, "public_data"}), 0);
    const std::string rounds = "12";
    for (auto *c : {client.get(), second.get()})
        c->send({"mix", c == client.get() ? handle : shared, kPinDid, "1234", kKeyDid, kSha256WithRsa, rounds,
                 hexOf("greeting"), hexOf("hello")});
    EXPECT_EQ(client->answer(300000), (Fields{"0", rounds, ""}));
    EXPECT_EQ(second->answer(300000), (Fields{"0", rounds, ""}));
    EXPECT_EQ(second->code({"disconnect", shared}), 0);
}

// Notifications of a registration until Notify waits `ms` in vain: event
// and path of each.
std::vector<std::pair<std::string, std::string>> notifications(Client &c, const std::string &registration, int ms)
{
    std::vector<std::pair<std::string, std::string>> seen;
    for (int n = 0; n < 200; ++n) {
        const Fields got = c.call({"notify", registration, std::to_string(ms)});
        if (got.size() != 3 || (got[0] != "0" && got[0] != std::to_string(API_MORE_EVENTS)) || got[1] == "0")
            break;
        seen.emplace_back(got[1], got[2]);
    }
    return seen;
}

TEST_F(HubCrypto, DataSetsAndDsisEndToEndWithTheirNotifications)
{
    // A second client process registered for the application's events,
    // past the tree it reports first.
    second = hub.client();
    ASSERT_EQ(second->code({"init"}), 0);
    const Fields registered = second->call({"register", path});
    ASSERT_EQ(registered.size(), 2u);
    ASSERT_EQ(registered[0], "0");
    notifications(*second, registered[1], 1000);

    const Fields sets = client->call({"datasets", handle});
    ASSERT_FALSE(sets.empty());
    EXPECT_EQ(sets[0], "0");
    for (const char *name : {"public_data", "private_data"})
        EXPECT_NE(std::find(sets.begin(), sets.end(), name), sets.end()) << name;

    // DSIs are named by their labels in hexadecimal.
    const std::string greeting = hexOf("greeting"), fresh = hexOf("fresh"), large = hexOf("large");
    ASSERT_EQ(client->code({"select", handle, "public_data"}), 0);
    EXPECT_EQ(client->call({"dsilist", handle}), (Fields{"0", "2", greeting, large}));
    EXPECT_EQ(client->call({"dsiread", handle, greeting}), (Fields{"0", hexOf("hello")}));
    EXPECT_EQ(client->call({"dsiread", handle, large}), (Fields{"0", hexOf(largeValue())}));
    EXPECT_EQ(client->code({"dsiwrite", handle, greeting, hexOf("hello, cardhub")}), 0);
    EXPECT_EQ(client->call({"dsiread", handle, greeting}), (Fields{"0", hexOf("hello, cardhub")}));
    EXPECT_EQ(client->code({"dsicreate", handle, fresh, hexOf("made through the service")}), 0);
    EXPECT_EQ(client->call({"dsilist", handle}), (Fields{"0", "3", greeting, large, fresh}));
    EXPECT_EQ(client->call({"dsiread", handle, fresh}), (Fields{"0", hexOf("made through the service")}));
    EXPECT_EQ(client->code({"dsidelete", handle, fresh}), 0);
    EXPECT_EQ(client->call({"dsilist", handle}), (Fields{"0", "2", greeting, large}));
    EXPECT_EQ(client->call({"dsiread", handle, fresh})[0], std::to_string(API_NAMED_ENTITY_NOT_FOUND));

    // Each change reached the other process: code 10 with the
    // application's path.
    const auto changes = notifications(*second, registered[1], 3000);
    EXPECT_EQ(changes,
              (std::vector<std::pair<std::string, std::string>>(3, {std::to_string(NOTIFY_DSI_CHANGED), path})));
    EXPECT_EQ(second->code({"unregister", registered[1]}), 0);

    // Private data: the card refuses it before the user PIN.
    const std::string secret = hexOf("secret");
    ASSERT_EQ(client->code({"select", handle, "private_data"}), 0);
    EXPECT_EQ(client->call({"dsilist", handle}), (Fields{"0", "1", secret}));
    EXPECT_EQ(client->code({"dsiread", handle, secret}), API_SECURITY_CONDITION_NOT_SATISFIED);
    ASSERT_EQ(client->call({"auth", handle, kPinDid, "1234"})[0], "0");
    EXPECT_EQ(client->call({"dsiread", handle, secret}), (Fields{"0", hexOf(kSecretValue)}));
    const std::string written = "written secret Zp3Kd";
    EXPECT_EQ(client->code({"dsiwrite", handle, secret, hexOf(written)}), 0);
    EXPECT_EQ(client->call({"dsiread", handle, secret}), (Fields{"0", hexOf(written)}));

    const std::string log = qvtest::Environment::logMessages();
    ASSERT_NE(log.find("iso24727-R"), std::string::npos) << "tracing is off";
    for (const std::string &value : {kSecretValue, written, std::string("1234")})
        EXPECT_EQ(leaks(log, value, true), Fields{}) << value;
}

TEST_F(HubCrypto, CardPulledDuringDsiReadEndsTheCall)
{
    ASSERT_EQ(client->code({"select", handle, "public_data"}), 0);
    ASSERT_EQ(client->call({"dsilist", handle})[0], "0");
    // The value is read at its first DSIRead: the card leaves at the
    // command after the application's reselection.
    ASSERT_EQ(rig("rig-card.sh' --reader 0 remove-after 2"), 0);
    EXPECT_EQ(client->code({"dsiread", handle, hexOf("large")}, 60000), API_COMMUNICATION_FAILURE);
    EXPECT_TRUE(pathGone(*client));
    EXPECT_EQ(client->code({"dsiread", handle, hexOf("large")}), API_COMMUNICATION_FAILURE);
    second = hub.client();
    EXPECT_EQ(second->code({"init"}), 0);
    EXPECT_EQ(second->call({"paths"})[0], "0");
}

// Sign of 32 bytes and GetRandom of 16 through the service, against the
// same entry points called in process over the same card (InProcess below):
// the difference is the service's transport and dispatch.
TEST_F(HubCrypto, SignAndRandomTimesThroughTheService)
{
    ASSERT_EQ(client->call({"auth", handle, kPinDid, "1234"})[0], "0");
    const Fields sign = client->call({"time", "20", "sign", handle, kKeyDid, kSha256WithRsa, std::string(64, 'A')});
    ASSERT_EQ(sign.size(), 2u);
    EXPECT_EQ(sign[0], "0");
    const Fields random = client->call({"time", "50", "random", handle, "16"});
    ASSERT_EQ(random.size(), 2u);
    EXPECT_EQ(random[0], "0");
    ASSERT_EQ(client->code({"select", handle, "public_data"}), 0);
    const Fields read = client->call({"time", "50", "dsiread", handle, hexOf("large")});
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0], "0");
    std::cout << "[ figure ] through cardhub: Sign of 32 bytes " << sign[1] << " us, GetRandom of 16 " << random[1]
              << " us, DSIRead of 2 KiB " << read[1] << " us\n";
}

// The service's entry points in this process over the framework with the
// same plug-ins and card.
class InProcess : public CryptoCard
{
protected:
    using C = in<const ClientData &>;
    void SetUp() override
    {
        CryptoCard::SetUp();
        if (HasFatalFailure())
            return;
        plugins_.install("detection_card_b", "card");
        plugins_.install("detection_application", "application");
        iso24727::Framework::TestHooks hooks;
        hooks.repositoryFactory = plugins_.factory();
        iso24727::Framework::setTestHooks(hooks);
        ASSERT_EQ(P_Initialize(C(client_)), API_OK);
    }
    void TearDown() override
    {
        P_Terminate(C(client_));
        iso24727::Framework::destroyInstance();
        ifd::IFDContext::releaseInstance();
        CryptoCard::TearDown();
    }
    unsigned long connect()
    {
        for (int i = 0; i < 100; ++i) {
            qv::marshal::StringList paths;
            P_CardApplicationPath(C(client_), in<const qv::marshal::StringList &>({}),
                                  out<qv::marshal::StringList &>(paths));
            for (const auto &path : paths) {
                if (path.compare(0, kSlot.size(), kSlot) != 0 || path.find(kAid) == std::string::npos)
                    continue;
                unsigned long handle = 0;
                EXPECT_EQ(P_CardApplicationConnect(C(client_), in<const std::string &>(path), in<bool>(false),
                                                   out<unsigned long &>(handle)),
                          API_OK);
                return handle;
            }
            std::this_thread::sleep_for(100ms);
        }
        return 0;
    }
    template <class Call> static double microseconds(int count, const Call &call)
    {
        const auto began = hosttest::Clock::now();
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(call(), API_OK);
        return std::chrono::duration<double, std::micro>(hosttest::Clock::now() - began).count() / count;
    }

    const ClientData client_{static_cast<std::uint32_t>(getpid()), 1};
    managertest::Plugins plugins_;
};

TEST_F(InProcess, SignAndRandomTimesOfTheEntryPoints)
{
    const unsigned long handle = connect();
    ASSERT_NE(handle, 0u);
    qv::Buffer answer, signature, random;
    const std::string pin = "1234";
    ASSERT_EQ(P_DIDAuthenticate(C(client_), in<unsigned long>(handle), in<DIDScope>(DIDScope(0)),
                                in<const std::string &>(kPinDid), in<const qv::Buffer &>(qv::Buffer(pin.data(), 4)),
                                out<qv::Buffer &>(answer)),
              API_OK);
    const qv::Buffer message(32);
    const double sign = microseconds(20, [&] {
        return P_Sign(C(client_), in<unsigned long>(handle), in<DIDScope>(DIDScope(0)),
                      in<const std::string &>(kKeyDid), in<const std::string &>(kSha256WithRsa),
                      in<const qv::Buffer &>(message), out<qv::Buffer &>(signature));
    });
    const double randomTime = microseconds(50, [&] {
        return P_GetRandom(C(client_), in<unsigned long>(handle), in<unsigned short>(16), out<qv::Buffer &>(random));
    });
    EXPECT_EQ(signature.size(), 256u);
    EXPECT_EQ(random.size(), 16u);
    ASSERT_EQ(P_DataSetSelect(C(client_), in<unsigned long>(handle), in<const std::string &>("public_data")), API_OK);
    qv::Buffer content;
    const double read = microseconds(50, [&] {
        return P_DSIRead(C(client_), in<unsigned long>(handle), in<const std::string &>(hexOf("large")),
                         out<qv::Buffer &>(content));
    });
    EXPECT_EQ(content.size(), 2048u);
    std::cout << "[ figure ] in process: Sign of 32 bytes " << sign << " us, GetRandom of 16 " << randomTime
              << " us, DSIRead of 2 KiB " << read << " us\n";
    EXPECT_EQ(P_CardApplicationDisconnect(C(client_), in<unsigned long>(handle)), API_OK);
}

// The service over the simulator's Brellin card with the real card
// plug-in: applets loaded and deleted through the card-management
// application, their applications named by the detection plug-ins.
class HubBrellin : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { qvtest::useRigReadersWithClientWait("  ProviderMonitoringInterval 1\n", 20000); }
    void SetUp() override
    {
        ASSERT_EQ(rig("rig-pcscd.sh' start"), 0);
        ASSERT_EQ(rig("rig-card.sh' --reader 0 insert brellin"), 0);
        configure("detection_applet", "applets=" + kFirst + "," + kSecond + "\n");
        configure("detection_application", "applet." + kFirst + "=" + kApplication + "\n");
        for (const char *file : {"tarvocardplugin.so", "tarvocardplugin.plugin", "tarvocardplugin.conf"})
            hub.copy(std::string(TARVO_PLUGIN_DIR) + "/" + file);
        hub.addPlugin(DETECTION_PLUGIN_DIR, "detection_applet", "applet");
        hub.addPlugin(DETECTION_PLUGIN_DIR, "detection_application", "application");
        ASSERT_TRUE(hub.start());
        client = hub.client();
        ASSERT_EQ(client->code({"init"}), 0);
    }
    void TearDown() override
    {
        if (client) {
            EXPECT_EQ(client->stop(), 0);
        }
        EXPECT_EQ(hub.stop(), 0);
        EXPECT_EQ(hub.reports(), "");
        for (const char *name : {"detection_applet", "detection_application"})
            std::remove((g_environment.userConfigDir() + "/" + name + ".conf").c_str());
        rig("rig-card.sh' --reader 0 insert iso7816");
    }
    // The rig slot's paths that end with `name`, waiting up to 10 s for
    // `count` of them.
    Fields pathsEndingWith(const std::string &name, std::size_t count = 1)
    {
        Fields found;
        for (int i = 0; i < 100; ++i) {
            found.clear();
            const Fields got = client->call({"paths"});
            for (std::size_t n = 2; n < got.size(); ++n)
                if (got[n].compare(0, kSlot.size(), kSlot) == 0 && got[n].size() > name.size() &&
                    got[n].compare(got[n].size() - name.size(), name.size(), name) == 0)
                    found.push_back(got[n]);
            if (found.size() == count)
                return found;
            std::this_thread::sleep_for(100ms);
        }
        return found;
    }

    const std::string kSecurityDomain = "A000000003000000";
    const std::string kPackage = "A000000623010101";
    const std::string kFirst = "A0000006230101010201";
    const std::string kSecond = "A0000006230101010202";
    const std::string kApplication = "A0000000015156504B49";
    Hub hub;
    std::unique_ptr<Client> client;
};

TEST_F(HubBrellin, LoadAndDeleteAppletsThroughTheCardManagementApplication)
{
    const Fields management = pathsEndingWith("\\E82881C11702");
    ASSERT_EQ(management.size(), 1u) << client->call({"paths"}).size();
    EXPECT_EQ(pathsEndingWith("\\" + kApplication, 0), Fields{});
    const Fields connected = client->call({"connect", management[0], "-"});
    ASSERT_EQ(connected.size(), 2u);
    ASSERT_EQ(connected[0], "0");
    const std::string handle = connected[1];

    const std::string cap = std::string(CAPFILE_TEST_DATA) + "/full_zipfile.cap";
    EXPECT_EQ(client->code({"load", handle, cap, "", kSecurityDomain, "", kFirst + "," + kSecond}), 0);
    // The new applet's application is a path now.
    EXPECT_EQ(pathsEndingWith("\\" + kApplication).size(), 1u);

    EXPECT_EQ(client->code({"deleteapplet", handle, kFirst, "", kPackage}), 0);
    EXPECT_EQ(pathsEndingWith("\\" + kApplication, 0), Fields{});
    // A CAP file that is not there: the card is left alone.
    EXPECT_NE(client->code({"load", handle, cap + ".missing", "", kSecurityDomain, "", kFirst}), 0);

    // The card pulled out at the first LOAD (after the reselection, the
    // secure channel's two INITIALIZE UPDATEs and EXTERNAL AUTHENTICATE,
    // and INSTALL [for load]): 4, at once, and the connection is gone.
    ASSERT_EQ(rig("rig-card.sh' --reader 0 remove-after 6"), 0);
    EXPECT_EQ(client->code({"load", handle, cap, "", kSecurityDomain, "", kFirst}, 60000), API_COMMUNICATION_FAILURE);
    EXPECT_EQ(client->code({"deleteapplet", handle, kFirst, "", kPackage}), API_COMMUNICATION_FAILURE);
    // The service serves on: the card back, its management application
    // connects again.
    ASSERT_EQ(rig("rig-card.sh' --reader 0 insert brellin"), 0);
    const Fields back = pathsEndingWith("\\E82881C11702");
    ASSERT_EQ(back.size(), 1u);
    const Fields again = client->call({"connect", back[0], "-"});
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0], "0");
    EXPECT_EQ(client->code({"disconnect", again[1]}), 0);
}

} // namespace
