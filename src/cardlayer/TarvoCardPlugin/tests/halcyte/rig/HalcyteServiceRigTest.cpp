// The Halcyte card service's files, PINs and keys against pcscd, the vpcd
// readers and the card simulator's Halcyte profiles.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "ConnectionChannel.h"
#include "HalcyteRigFiles.h"
#include "card/CardException.h"
#include "card/InitSpec.h"
#include "card/crypto/spec/RsaPrivateCrtKeySpec.h"
#include "card/crypto/spec/RsaPublicKeySpec.h"
#include "card/service/FileCreationParams.h"
#include "card/tarvo/halcyte/Halcyte30Card.h"
#include "card/tarvo/halcyte/Halcyte30CardService.h"
#include "card/tarvo/halcyte/Halcyte32Card.h"
#include "card/tarvo/halcyte/Halcyte3xCardService.h"
#include "card/tarvo/halcyte/impl/RsaEngines.h"
#include "qvtest/Rig.h"
#include "qvtest/TestEnvironment.h"

namespace
{

using card::service::KeyRef;
using card::service::PinRef;
using card::tarvo::halcyte::Halcyte3xCardService;
using card::testing::ConnectionChannel;
using qvtest::rig;
using qvtest::rigCommandCount;
using qvtest::rigLoggedCommands;
using namespace halcyte_rig;

const qvtest::Environment &g_environment = qvtest::environment();

const std::string kImport = HALCYTE_IMPORT_KEYS;
const std::string kUserPin = "1234";
const std::string kSoPin = "87654321";
const std::string kDigestInfo = "3021300906052B0E03021A05000414"
                                "A9993E364706816ABA3E25717850C26C9CD0D89D";

PinRef pinRef(std::uint8_t number)
{
    PinRef pin;
    pin.pinNumber = number;
    return pin;
}

// Key k as the key descriptors pair its files: private 0F0k, public 0E0k.
KeyRef keyRef(std::uint8_t k, std::uint16_t bits, bool isPrivate)
{
    KeyRef key;
    key.keyNumber = k;
    key.keySize = bits;
    const std::uint8_t id[] = {static_cast<std::uint8_t>(isPrivate ? 0x0F : 0x0E), k};
    key.fileId = qv::Buffer(id, sizeof id);
    return key;
}

// The PEM of the public key (modulus, exponent), made by openssl from an
// ASN.1 description.
std::string publicPem(const qv::Buffer &modulus, const qv::Buffer &exponent, const std::string &name)
{
    const std::string conf = temp(name + ".cnf"), der = temp(name + ".der"), pem = temp(name + ".pem");
    std::ofstream(conf) << "asn1=SEQUENCE:key\n[key]\nn=INTEGER:0x" << modulus.toHex() << "\ne=INTEGER:0x"
                        << exponent.toHex() << "\n";
    EXPECT_EQ(run("openssl asn1parse -genconf '" + conf + "' -out '" + der + "'"), 0);
    EXPECT_EQ(run("openssl rsa -RSAPublicKey_in -inform DER -in '" + der + "' -pubout -out '" + pem + "'"), 0);
    return pem;
}

// Signs the DigestInfo with key k on the card; 0 when openssl verifies it
// against the PEM.
int signAndVerify(Halcyte3xCardService &service, ConnectionChannel &channel, std::uint8_t k, const std::string &pem)
{
    const auto engine = service.getSignature("1.2.840.113549.1.1.1");
    KeyRef ref;
    ref.keyNumber = k;
    engine->init(channel, ref, card::crypto::ISignature::SIGN_MODE);
    writeFile(temp("service-signature.bin"), engine->sign(channel, hex(kDigestInfo)));
    writeFile(temp("service-digestinfo.bin"), hex(kDigestInfo));
    return run("openssl pkeyutl -verify -pubin -inkey '" + pem + "' -in '" + temp("service-digestinfo.bin") +
               "' -sigfile '" + temp("service-signature.bin") + "'");
}

std::vector<qv::Buffer> readLines(const std::string &path)
{
    std::ifstream in(path);
    std::vector<qv::Buffer> out;
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            out.push_back(hex(line));
    return out;
}

class HalcyteServiceRig : public qvtest::RigCardTest<ConnectionChannel>
{
protected:
    static void TearDownTestSuite() { rig("rig-card.sh' --reader 0 insert iso7816"); }
    void TearDown() override
    {
        channel.reset();
        RigCardTest::TearDown();
    }

    template <class Card> boost::shared_ptr<Halcyte3xCardService> serve(const std::string &profile)
    {
        channel = insert(0, profile + ":user-pin=" + kUserPin + ",so-pin=" + kSoPin);
        if (!channel)
            return nullptr;
        const qv::Buffer atr = channel->connection().getATR().getBytes();
        auto service = boost::make_shared<Halcyte3xCardService>(std::make_unique<Card>(*channel, atr, qv::Buffer()));
        // Into DF 4000, the application.
        service->deauthenticatePin(*channel, pinRef(0x85));
        return service;
    }

    // A wrong user PIN, the counter read back, unblocking with the SO PIN,
    // the new value, and deauthentication ending the signatures.
    void pinScenario(Halcyte3xCardService &service)
    {
        try {
            service.verifyPin(*channel, pinRef(0x85), bytes("9999"));
            ADD_FAILURE() << "a wrong PIN was accepted";
        } catch (const card::VerificationException &e) {
            EXPECT_EQ(e.retryCounter, 2);
        }
        auto info = service.getPinInfo(*channel, pinRef(0x85));
        EXPECT_EQ(info.value1, 2);
        EXPECT_EQ(info.value2, 3);

        service.verifyPin(*channel, pinRef(0x84), bytes(kSoPin));
        service.unblockPin(*channel, pinRef(0x85), bytes("5678"));
        info = service.getPinInfo(*channel, pinRef(0x85));
        EXPECT_EQ(info.value1, 3);
        EXPECT_EQ(info.value2, 3);
        EXPECT_THROW(service.verifyPin(*channel, pinRef(0x85), bytes(kUserPin)), card::VerificationException);
        service.verifyPin(*channel, pinRef(0x85), bytes("5678"));
        EXPECT_EQ(signAndVerify(service, *channel, 0x01, std::string(HALCYTE_KEYS) + "/rsa1024.pub.pem"), 0);

        service.deauthenticatePin(*channel, pinRef(0x85));
        EXPECT_THROW(signAndVerify(service, *channel, 0x01, std::string(HALCYTE_KEYS) + "/rsa1024.pub.pem"),
                     card::CardException);
    }

    // Key k created, generated on the card, read back and used; the time of
    // generateKeyPair in milliseconds.
    double generateAndSign(Halcyte3xCardService &service, std::uint8_t k, std::uint16_t bits)
    {
        const KeyRef publicKey = keyRef(k, bits, false), privateKey = keyRef(k, bits, true);
        service.createFile(*channel, card::service::PrivateKeyCreateParams({}, privateKey), qv::Buffer(), 0);
        service.createFile(*channel, card::service::PublicKeyCreateParams({}, publicKey), qv::Buffer(), 0);
        unsigned before = rigCommandCount(0);
        const auto start = std::chrono::steady_clock::now();
        service.generateKeyPair(*channel, publicKey, privateKey);
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        // Three SELECTs, the template in pieces of 255 bytes, six APPEND
        // RECORDs, MSE and GENERATE.
        EXPECT_EQ(rigCommandCount(0) - before, 3 + (bits / 8 + 12 + 254) / 255 + 6 + 2u);

        before = rigCommandCount(0);
        const auto key = service.readPublicKey(*channel, publicKey);
        EXPECT_EQ(rigCommandCount(0) - before, 1 + (bits / 8 + 12) / 255 + 1u);
        EXPECT_EQ(key.first.toHex(), "010001");
        EXPECT_EQ(key.second.size(), bits / 8u);
        EXPECT_EQ(signAndVerify(service, *channel, k, publicPem(key.second, key.first, "generated")), 0);
        return took.count();
    }

public:
    boost::shared_ptr<ConnectionChannel> insertCard(int reader, const std::string &profile)
    {
        return insert(reader, profile);
    }
    void generateKey(Halcyte3xCardService &service, std::uint8_t k, std::uint16_t bits)
    {
        service.verifyPin(*channel, pinRef(0x85), bytes("5678"));
        generateAndSign(service, k, bits);
    }

protected:
    boost::shared_ptr<ConnectionChannel> channel;
};

TEST_F(HalcyteServiceRig, PinsOnHalcyte32)
{
    const auto service = serve<card::tarvo::halcyte::Halcyte32Card>("halcyte32");
    ASSERT_TRUE(service);
    // One VERIFY in the application DF, and the parent selection first
    // from a DF below it.
    unsigned before = rigCommandCount(0);
    service->verifyPin(*channel, pinRef(0x85), bytes(kUserPin));
    EXPECT_EQ(rigCommandCount(0) - before, 1u);
    service->selectFile(*channel, hex("DF020030"));
    before = rigCommandCount(0);
    service->verifyPin(*channel, pinRef(0x85), bytes(kUserPin));
    EXPECT_EQ(rigCommandCount(0) - before, 2u);
    // The user PIN's descriptor is record 2: one SELECT, two READ RECORDs,
    // one SELECT and the counter's READ RECORD.
    before = rigCommandCount(0);
    service->getPinInfo(*channel, pinRef(0x85));
    EXPECT_EQ(rigCommandCount(0) - before, 5u);
    pinScenario(*service);
}

TEST_F(HalcyteServiceRig, PinsAndGenerationOnHalcyte30)
{
    const auto service = serve<card::tarvo::halcyte::Halcyte30Card>("halcyte30");
    ASSERT_TRUE(service);
    pinScenario(*service);
    service->verifyPin(*channel, pinRef(0x85), bytes("5678"));
    generateAndSign(*service, 0x02, 1024);
}

TEST_F(HalcyteServiceRig, GeneratedKeysOnHalcyte32)
{
    const auto service = serve<card::tarvo::halcyte::Halcyte32Card>("halcyte32");
    ASSERT_TRUE(service);
    service->verifyPin(*channel, pinRef(0x85), bytes(kUserPin));
    generateAndSign(*service, 0x02, 1024);
    const double ms = generateAndSign(*service, 0x0E, 2048);
    std::printf("generateKeyPair of 2048 bits on halcyte32: %.0f ms\n", ms);
    // A second generation over a key: refused before the public key is touched.
    const auto before = service->readPublicKey(*channel, keyRef(0x0E, 2048, false));
    EXPECT_THROW(service->generateKeyPair(*channel, keyRef(0x0E, 2048, false), keyRef(0x0E, 2048, true)),
                 card::CardException);
    EXPECT_EQ(service->readPublicKey(*channel, keyRef(0x0E, 2048, false)).second, before.second);

    service->deletePrivateKey(*channel, keyRef(0x02, 1024, true));
    service->deletePublicKey(*channel, keyRef(0x02, 1024, false));
    EXPECT_THROW(service->readPublicKey(*channel, keyRef(0x02, 1024, false)), card::CardException);
}

TEST_F(HalcyteServiceRig, ImportedKeysOnHalcyte32)
{
    const auto service = serve<card::tarvo::halcyte::Halcyte32Card>("halcyte32");
    ASSERT_TRUE(service);
    service->verifyPin(*channel, pinRef(0x85), bytes(kUserPin));
    const std::pair<const char *, std::uint8_t> keys[] = {{"pgreater", 0x03}, {"pless", 0x04}};
    for (const auto &k : keys) {
        SCOPED_TRACE(k.first);
        const std::vector<qv::Buffer> c = readLines(kImport + "/" + k.first + ".txt");
        ASSERT_EQ(c.size(), 8u);
        const KeyRef publicKey = keyRef(k.second, 1024, false), privateKey = keyRef(k.second, 1024, true);
        service->createFile(*channel, card::service::PrivateKeyCreateParams({}, privateKey), qv::Buffer(), 0);
        service->createFile(*channel, card::service::PublicKeyCreateParams({}, publicKey), qv::Buffer(), 0);
        service->writePrivateKey(*channel, privateKey,
                                 card::crypto::spec::RsaPrivateCrtKeySpec(c[0], c[1], c[2], c[3], c[4], c[5], c[6]));
        service->writePublicKey(*channel, publicKey, card::crypto::spec::RsaPublicKeySpec(c[7], c[6]));
        const auto key = service->readPublicKey(*channel, publicKey);
        EXPECT_EQ(key.second, c[7]);
        EXPECT_EQ(signAndVerify(*service, *channel, k.second, kImport + "/" + k.first + ".pub.pem"), 0);
        service->deletePrivateKey(*channel, privateKey);
        service->deletePublicKey(*channel, publicKey);
    }
}

TEST_F(HalcyteServiceRig, DataFilesOnHalcyte32)
{
    const auto service = serve<card::tarvo::halcyte::Halcyte32Card>("halcyte32");
    ASSERT_TRUE(service);
    // Creating an EF in DF02 needs either PIN.
    service->verifyPin(*channel, pinRef(0x85), bytes(kUserPin));
    const card::service::DataObjectCreateParams plain;
    for (const char *id : {"DF02C101", "C102"}) {
        SCOPED_TRACE(id);
        // A two-byte identifier is created in the DF that is current: back
        // to DF 4000 through one of its EFs first.
        if (std::string(id).size() == 4)
            service->selectFile(*channel, hex("5031"));
        service->createFile(*channel, plain, hex(id), 300);
        unsigned before = rigCommandCount(0);
        service->selectFile(*channel, hex(id));
        // Its DF is current already.
        EXPECT_EQ(rigCommandCount(0) - before, 1u);
        const qv::Buffer data = bytes(std::string("contents of ") + id + std::string(270, '.'));
        service->updateFile(*channel, data, 0);
        EXPECT_EQ(service->readFile(*channel, 0, static_cast<std::uint16_t>(data.size())), data);
    }
    // From the upper DF into DF02 costs two SELECTs, and back one more.
    unsigned before = rigCommandCount(0);
    service->selectFile(*channel, hex("DF02C101"));
    EXPECT_EQ(rigCommandCount(0) - before, 2u);
    before = rigCommandCount(0);
    service->selectFile(*channel, hex("C102"));
    EXPECT_EQ(rigCommandCount(0) - before, 2u);
    service->deleteFile(*channel, hex("DF02C101"));
    service->deleteFile(*channel, hex("C102"));
    EXPECT_THROW(service->selectFile(*channel, hex("C102")), card::CardException);
}

// The personalisation lists that make_halcyte_personalisation.py writes for
// the blank profiles' serials, the SO PIN kSoPin and the label "Rig token".
std::vector<std::string> rigGolden(const std::string &name)
{
    std::ifstream in(kImport + "/../" + name);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            out.push_back(line);
    return out;
}

// Personalises the blank card in the reader through the service: exactly
// the emptying (the MF select as the card answers it, DELETE FILE) and then
// the golden list; then the PINs and a generated key work.
template <class Card, class Service>
void personaliseBlank(HalcyteServiceRig &rigTest, boost::shared_ptr<ConnectionChannel> &channel,
                      const std::string &profile, const std::string &golden, std::size_t scriptLength)
{
    channel = rigTest.insertCard(0, profile);
    ASSERT_TRUE(channel);
    const qv::Buffer atr = channel->connection().getATR().getBytes();
    const auto service = boost::make_shared<Service>(std::make_unique<Card>(*channel, atr, qv::Buffer()));
    const std::size_t before = rigLoggedCommands(0).size();
    const auto start = std::chrono::steady_clock::now();
    service->initialize(*channel, card::InitSpec(bytes(kSoPin), bytes("Rig token"), 4, 8, 3, "ignored"));
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    const std::vector<std::string> logged = rigLoggedCommands(0);
    const std::vector<std::string> sent(logged.begin() + static_cast<std::ptrdiff_t>(before), logged.end());
    const std::vector<std::string> expected = rigGolden(golden);
    ASSERT_EQ(expected.size(), scriptLength);
    ASSERT_GE(sent.size(), scriptLength + 2);
    const std::size_t emptying = sent.size() - scriptLength;
    EXPECT_LE(emptying, 4u);
    EXPECT_EQ(sent[emptying - 1], "00E40000");
    EXPECT_EQ(std::vector<std::string>(sent.begin() + static_cast<std::ptrdiff_t>(emptying), sent.end()), expected);
    std::printf("initialize on %s: %zu emptying commands + %zu script commands, %.0f ms\n", profile.c_str(), emptying,
                scriptLength, took.count());
    EXPECT_TRUE(service->isInitialized());

    // Into DF 4000; the AODF and the ODF read back and parsed by openssl,
    // object by object up to the zero bytes after them.
    service->deauthenticatePin(*channel, pinRef(0x85));
    for (const auto &[file, size] : {std::pair<const char *, std::uint16_t>{"4003", 255}, {"5031", 100}}) {
        SCOPED_TRACE(file);
        service->selectFile(*channel, hex(file));
        const qv::Buffer contents = service->readFile(*channel, 0, size);
        EXPECT_EQ(contents.size(), size);
        std::size_t end = 0;
        while (end + 2 <= contents.size() && contents[end] != 0x00)
            end += 2 + contents[end + 1];
        ASSERT_GT(end, 0u);
        ASSERT_LE(end, contents.size());
        writeFile(temp("personalised.der"), contents.get(0, end));
        for (std::size_t at = 0; at < end; at += 2 + contents[at + 1]) {
            const std::string where = (at ? " -offset " + std::to_string(at) : std::string()) + " -length " +
                                      std::to_string(2 + contents[at + 1]);
            EXPECT_EQ(run("openssl asn1parse -inform DER -in '" + temp("personalised.der") + "'" + where), 0) << at;
        }
    }
    // The counters the script wrote.
    auto info = service->getPinInfo(*channel, pinRef(0x85));
    EXPECT_EQ(info.value1, 3);
    EXPECT_EQ(info.value2, 3);
    // The default user PIN stored as the maker's "497" verifies on the card.
    service->verifyPin(*channel, pinRef(0x85), bytes("497"));
    service->verifyPin(*channel, pinRef(0x84), bytes(kSoPin));
    service->unblockPin(*channel, pinRef(0x85), bytes("5678"));
    service->verifyPin(*channel, pinRef(0x85), bytes("5678"));
    info = service->getPinInfo(*channel, pinRef(0x85));
    EXPECT_EQ(info.value1, 3);
    rigTest.generateKey(*service, 0x01, 1024);
}

TEST_F(HalcyteServiceRig, PersonalisationOfHalcyte32Blank)
{
    personaliseBlank<card::tarvo::halcyte::Halcyte32Card, Halcyte3xCardService>(
        *this, channel, "halcyte32-blank", "halcyte_personalisation_rig32.txt", 100);
}

TEST_F(HalcyteServiceRig, PersonalisationOfHalcyte30Blank)
{
    personaliseBlank<card::tarvo::halcyte::Halcyte30Card, card::tarvo::halcyte::Halcyte30CardService>(
        *this, channel, "halcyte30-blank", "halcyte_personalisation_rig30.txt", 98);
}

// A personalised card through a new service object: the master-file
// deletion is refused without secure messaging and discarded, and the
// script stops at its first command; the card keeps its files.
TEST_F(HalcyteServiceRig, PersonalisedCardRefusesTheScript)
{
    const auto service = serve<card::tarvo::halcyte::Halcyte32Card>("halcyte32");
    ASSERT_TRUE(service);
    const std::size_t before = rigLoggedCommands(0).size();
    try {
        service->initialize(*channel, card::InitSpec(bytes(kSoPin), bytes("Rig token"), 4, 8, 3, ""));
        ADD_FAILURE() << "a personalised card took the script";
    } catch (const card::CardException &e) {
        const auto *command = boost::get_error_info<card::tag_command>(e);
        ASSERT_TRUE(command);
        EXPECT_EQ(std::string(*command), "execute command");
        const auto *status = boost::get_error_info<card::tag_status_code>(e);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 0x6A89);
    }
    const std::vector<std::string> logged = rigLoggedCommands(0);
    ASSERT_GE(logged.size(), before + 3);
    EXPECT_EQ(logged[logged.size() - 2], "00E40000");
    EXPECT_EQ(logged.back(), rigGolden("halcyte_personalisation_rig32.txt").front());
    EXPECT_FALSE(service->isInitialized());
    // The files are still there: the user PIN of the profile verifies in DF 4000.
    service->deauthenticatePin(*channel, pinRef(0x85));
    service->verifyPin(*channel, pinRef(0x85), bytes(kUserPin));
}

} // namespace
