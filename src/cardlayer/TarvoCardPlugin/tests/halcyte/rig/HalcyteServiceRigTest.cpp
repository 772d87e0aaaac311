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

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "ConnectionChannel.h"
#include "card/CardException.h"
#include "card/crypto/spec/RsaPrivateCrtKeySpec.h"
#include "card/crypto/spec/RsaPublicKeySpec.h"
#include "card/service/FileCreationParams.h"
#include "card/tarvo/halcyte/Halcyte30Card.h"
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

const qvtest::Environment &g_environment = qvtest::environment();

const std::string kImport = HALCYTE_IMPORT_KEYS;
const std::string kUserPin = "1234";
const std::string kSoPin = "87654321";
const std::string kDigestInfo = "3021300906052B0E03021A05000414"
                                "A9993E364706816ABA3E25717850C26C9CD0D89D";

qv::Buffer hex(const std::string &text)
{
    return qv::Buffer::fromHex(text);
}

qv::Buffer bytes(const std::string &text)
{
    return qv::Buffer(reinterpret_cast<const unsigned char *>(text.data()), text.size());
}

std::string temp(const std::string &name)
{
    const char *dir = std::getenv("TEMP");
    const std::string folder = dir && *dir ? dir : "/tmp";
    boost::filesystem::create_directories(folder);
    return folder + "/" + name;
}

void writeFile(const std::string &path, const qv::Buffer &data)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

int run(const std::string &command)
{
    return std::system((command + " >/dev/null 2>&1").c_str());
}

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

} // namespace
