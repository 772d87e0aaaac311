// The Halcyte secure-messaging set-up against the simulator's Halcyte
// profiles, installed with startSM on a test card channel over the reader
// layer's connection.
#include <cctype>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "ChannelTestSupport.h"
#include "ConnectionChannel.h"
#include "HalcyteRigFiles.h"
#include "HalcyteSmTestSupport.h"
#include "card/CardException.h"
#include "card/InitSpec.h"
#include "card/crypto/spec/SymMutualAuthenticationSpec.h"
#include "card/tarvo/halcyte/Halcyte30Card.h"
#include "card/tarvo/halcyte/Halcyte30CardService.h"
#include "card/tarvo/halcyte/Halcyte32Card.h"
#include "card/tarvo/halcyte/Halcyte33Card.h"
#include "card/tarvo/halcyte/impl/RsaEngines.h"
#include "qvtest/Rig.h"
#include "qvtest/TestEnvironment.h"

namespace
{

using card::crypto::spec::SymMutualAuthenticationSpec;
using card::tarvo::halcyte::AbstractHalcyte3xCard;
using card::tarvo::halcyte::sm::HalcyteSecureMessagingEngine;
using card::testing::ConnectionChannel;
using card::testing::TestCardChannel;
using halcyte_rig::bytes;
using halcyte_rig::hex;
using halcyte_test::SeamEngine;
using qvtest::rig;
using qvtest::rigCommandCount;
using qvtest::rigLoggedCommands;

const qvtest::Environment &g_environment = qvtest::environment();

// The built-in CardManagement values, which the simulator's key records hold.
const char *const kEncKey = "2B7E151628AED2A6ABF7158809CF4F3C";
const char *const kMacKey = "6BC1BEE22E409F96E93D7E117393172A";
const char *const kMasterKey = "AE2D8A571E03AC9C9EB76FAC45AF8E51";
// KDF(master key, 1) and KDF(master key, 2), from the Python generator.
const char *const kAuthEnc = "DA94DAD03B511F49D3071A5740CB0707";
const char *const kAuthMac = "CE8570CE8C86AB1FC4BC2C89DA54D5FD";
const char *const kTerminalId = "51565445524D3031";

card::service::KeyRef keyRef()
{
    card::service::KeyRef ref;
    ref.keyNumber = 1;
    ref.keySize = 0;
    ref.global = 1;
    return ref;
}

// The two records of the card-management hook, in its order.
SymMutualAuthenticationSpec pairRecord(const std::string &serial)
{
    const qv::Buffer id = hex(kTerminalId);
    return SymMutualAuthenticationSpec(hex(kEncKey), hex(kMacKey), keyRef(), std::string(id.begin(), id.end()), serial);
}

SymMutualAuthenticationSpec masterRecord(const std::string &serial)
{
    const qv::Buffer id = hex(kTerminalId);
    return SymMutualAuthenticationSpec(hex(kMasterKey), keyRef(), std::string(id.begin(), id.end()), serial);
}

struct SmProfile {
    const char *profile;
    bool pairOpens; // 3.2/3.3 hold the key pair, 3.0/3.1 the base key
};

class HalcyteSmRig : public qvtest::RigCardTest<ConnectionChannel>
{
protected:
    static void TearDownTestSuite() { rig("rig-card.sh' --reader 0 insert iso7816"); }

    std::unique_ptr<AbstractHalcyte3xCard> cardOn(const std::string &profile, card::IChannel &channel,
                                                  ConnectionChannel &plain)
    {
        const qv::Buffer atr = plain.connection().getATR().getBytes();
        if (profile == "halcyte30")
            return std::make_unique<card::tarvo::halcyte::Halcyte30Card>(channel, atr, qv::Buffer());
        return std::make_unique<card::tarvo::halcyte::Halcyte32Card>(channel, atr, qv::Buffer());
    }
};

TEST_F(HalcyteSmRig, EachRecordOpensItsCardAndTheOtherIsRefused)
{
    std::vector<std::string> secrets = {kEncKey, kMacKey, kMasterKey, kAuthEnc, kAuthMac};
    for (const SmProfile &p : {SmProfile{"halcyte32", true}, SmProfile{"halcyte30", false}}) {
        SCOPED_TRACE(p.profile);
        const auto plain = insert(0, p.profile);
        ASSERT_TRUE(plain);
        auto channel = boost::make_shared<TestCardChannel>(0, plain);
        const auto card = cardOn(p.profile, *channel, *plain);
        const std::string serial = card->serialNumber;

        // The record of the other form: GET CHALLENGE, the refused MUTUAL
        // AUTHENTICATE, and the engine stays installed in state 1.
        auto refused = boost::make_shared<SeamEngine>(card.get());
        refused->init(p.pairOpens ? masterRecord(serial) : pairRecord(serial));
        std::size_t before = rigLoggedCommands(0).size();
        try {
            channel->startSM(refused);
            ADD_FAILURE() << "the card accepted the other record";
        } catch (const card::CardException &e) {
            EXPECT_EQ(std::string(*boost::get_error_info<card::tag_command>(e)), "MutualAuthenticate");
            EXPECT_EQ(*boost::get_error_info<card::tag_status_code>(e), 0x6300);
        }
        EXPECT_EQ(refused->getState(), HalcyteSecureMessagingEngine::NOT_ESTABLISHED);
        std::vector<std::string> log = rigLoggedCommands(0);
        ASSERT_EQ(log.size(), before + 2);
        EXPECT_EQ(log[before], "0084000008");
        EXPECT_EQ(log[before + 1].substr(0, 10), "0082000148");
        // The next command goes out plain; the lengths keep the overheads.
        const card::Response answer = *channel << card::Apdu(hex("00A4000C024000"));
        EXPECT_EQ(answer.getSW(), 0x9000);
        log = rigLoggedCommands(0);
        ASSERT_EQ(log.size(), before + 3);
        EXPECT_EQ(log.back(), "00A4000C024000");
        EXPECT_EQ(channel->getMaxCommandLength(255), 255 - 28);

        // The matching record: exactly the two commands, state 2.
        auto engine = boost::make_shared<SeamEngine>(card.get());
        engine->init(p.pairOpens ? pairRecord(serial) : masterRecord(serial));
        before = rigLoggedCommands(0).size();
        channel->startSM(engine);
        EXPECT_EQ(engine->getState(), HalcyteSecureMessagingEngine::ESTABLISHED);
        EXPECT_EQ(rigLoggedCommands(0).size(), before + 2);
        engine->doInitialization(*channel);
        EXPECT_EQ(rigLoggedCommands(0).size(), before + 2);
        secrets.push_back(engine->encipherKey().getEncoded().toHex());
        secrets.push_back(engine->macCreationKey().getEncoded().toHex());
        channel.reset();
        channels.clear();
    }

    // Tracing is on: no key of the settings, no authentication key and no
    // session key reached the trace, in any hexadecimal form.
    const std::string trace = qvtest::Environment::log();
    ASSERT_FALSE(trace.empty());
    for (const std::string &secret : secrets) {
        const qv::Buffer bytes = hex(secret);
        for (const std::string separator : {"", " ", ":"}) {
            std::string upper = bytes.toHex(separator), lower = upper;
            for (char &c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            upper.erase(upper.size() - separator.size());
            lower.erase(lower.size() - separator.size());
            EXPECT_EQ(trace.find(upper), std::string::npos) << upper;
            EXPECT_EQ(trace.find(lower), std::string::npos) << lower;
        }
    }
}

TEST_F(HalcyteSmRig, CardRemovedBetweenTheTwoCommands)
{
    const auto plain = insert(0, "halcyte32");
    ASSERT_TRUE(plain);
    auto channel = boost::make_shared<TestCardChannel>(0, plain);
    const auto card = cardOn("halcyte32", *channel, *plain);
    auto engine = boost::make_shared<SeamEngine>(card.get());
    engine->init(pairRecord(card->serialNumber));
    // GET CHALLENGE passes, the card goes at MUTUAL AUTHENTICATE.
    ASSERT_EQ(rig("rig-card.sh' --reader 0 remove-after 1"), 0);
    EXPECT_THROW(channel->startSM(engine), card::ChannelException);
    EXPECT_EQ(engine->getState(), HalcyteSecureMessagingEngine::NOT_ESTABLISHED);
    channel.reset();
    channels.clear();
}

// A card personalised by one service object is emptied under "HALCYTE SM"
// (the key record the script wrote opens it) and personalised again by a
// new service object, which sends the emptying and the whole list.
TEST_F(HalcyteSmRig, PersonalisedAgainAfterDeleteMFUnderSecureMessaging)
{
    using card::tarvo::halcyte::Halcyte30CardService;
    const auto plain = insert(0, "halcyte30-blank");
    ASSERT_TRUE(plain);
    const qv::Buffer atr = plain->connection().getATR().getBytes();
    const std::string soPin = "87654321", label = "Rig token";
    const card::InitSpec spec(qv::Buffer(soPin.data(), soPin.size()), qv::Buffer(label.data(), label.size()), 4, 8, 3,
                              "");
    const auto first = boost::make_shared<Halcyte30CardService>(
        std::make_unique<card::tarvo::halcyte::Halcyte30Card>(*plain, atr, qv::Buffer()));
    first->initialize(*plain, spec);

    auto channel = boost::make_shared<TestCardChannel>(0, plain);
    const auto card = cardOn("halcyte30", *channel, *plain);
    auto engine = boost::make_shared<SeamEngine>(card.get());
    engine->init(masterRecord(card->serialNumber));
    channel->startSM(engine);
    card->select(*channel, card::iso7816::SELECT_BY_FILE_ID, card::iso7816::OCCURRENCE_FIRST, card::iso7816::INFO_NONE,
                 hex("3F00"));
    card->deleteMF(*channel);
    channel.reset();
    channels.clear();

    std::vector<std::string> expected;
    std::ifstream in(std::string(HALCYTE_IMPORT_KEYS) + "/../halcyte_personalisation_rig30.txt");
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            expected.push_back(line);
    ASSERT_EQ(expected.size(), 98u);
    const auto second = boost::make_shared<Halcyte30CardService>(
        std::make_unique<card::tarvo::halcyte::Halcyte30Card>(*plain, atr, qv::Buffer()));
    const std::size_t before = rigLoggedCommands(0).size();
    second->initialize(*plain, spec);
    const std::vector<std::string> log = rigLoggedCommands(0);
    ASSERT_GE(log.size(), before + 98 + 2);
    EXPECT_EQ(std::vector<std::string>(log.end() - 98, log.end()), expected);
    EXPECT_EQ(*(log.end() - 99), "00E40000");
    EXPECT_LE(log.size() - before, 98u + 4u);
}

// Cryptograms that openssl made for the profiles' 1024-, 1536- and 2048-bit
// keys, deciphered on a protected channel. The 1536-bit cryptogram, which the
// card class sends as an extended command, goes out as one protected short
// command; the 2048-bit one does not fit a short protected command and is
// refused before the decipher is sent, leaving both counters in step.
TEST_F(HalcyteSmRig, DecipherOfEachKeySizeUnderSecureMessaging)
{
    using card::tarvo::halcyte::impl::RsaCipherEngine;
    const std::string keys = HALCYTE_KEYS;
    struct Key {
        int bits;
        std::uint16_t number;
        std::string cryptogram;
    };
    std::vector<Key> sizes = {{1024, 0x01, {}}, {1536, 0x07, {}}, {2048, 0x0D, {}}};
    const qv::Buffer plainText = bytes("Halcyte decipher under secure messaging");
    halcyte_rig::writeFile(halcyte_rig::temp("sm-plain.bin"), plainText);
    for (Key &key : sizes) {
        const std::string out = halcyte_rig::temp("sm-cryptogram" + std::to_string(key.bits) + ".bin");
        ASSERT_EQ(halcyte_rig::run("openssl pkeyutl -encrypt -pubin -inkey '" + keys + "/rsa" +
                                   std::to_string(key.bits) + ".pub.pem' -in '" + halcyte_rig::temp("sm-plain.bin") +
                                   "' -out '" + out + "'"),
                  0);
        key.cryptogram = out;
    }

    for (const char *profile : {"halcyte32", "halcyte33"}) {
        SCOPED_TRACE(profile);
        const auto plain = insert(0, std::string(profile) + ":user-pin=1234");
        ASSERT_TRUE(plain);
        auto channel = boost::make_shared<TestCardChannel>(0, plain);
        const qv::Buffer atr = plain->connection().getATR().getBytes();
        std::unique_ptr<AbstractHalcyte3xCard> card;
        if (std::string(profile) == "halcyte32")
            card = std::make_unique<card::tarvo::halcyte::Halcyte32Card>(*channel, atr, qv::Buffer());
        else
            card = std::make_unique<card::tarvo::halcyte::Halcyte33Card>(*channel, atr, qv::Buffer());
        auto engine = boost::make_shared<SeamEngine>(card.get());
        engine->init(pairRecord(card->serialNumber));
        channel->startSM(engine);
        ASSERT_EQ(engine->getState(), HalcyteSecureMessagingEngine::ESTABLISHED);
        card->select(*channel, card::iso7816::SELECT_BY_FILE_ID, card::iso7816::OCCURRENCE_FIRST,
                     card::iso7816::INFO_NONE, hex("4000"));
        card->verify(*channel, card::iso7816::KeyReference{false, 5}, bytes("1234"));

        for (const Key &key : sizes) {
            SCOPED_TRACE(key.bits);
            RsaCipherEngine cipher(card.get());
            card::service::KeyRef ref;
            ref.keyNumber = key.number;
            cipher.init(*channel, ref, card::crypto::ICipher::DECIPHER_MODE);
            const qv::Buffer cryptogram = halcyte_rig::readFile(key.cryptogram);
            const unsigned before = rigCommandCount(0);
            if (key.bits == 2048) {
                try {
                    cipher.decipher(*channel, cryptogram);
                    ADD_FAILURE() << "a protected command of 257 data bytes";
                } catch (const card::InvalidDataException &e) {
                    EXPECT_STREQ(*boost::get_error_info<card::tag_error_text>(e),
                                 "wrong dataDo + macDo size + leDo size");
                }
                // Only MANAGE SECURITY ENVIRONMENT went out.
                EXPECT_EQ(rigCommandCount(0) - before, 1u);
                EXPECT_EQ(rigLoggedCommands(0).back().substr(0, 8), "0C2241B8");
                continue;
            }
            EXPECT_EQ(cipher.decipher(*channel, cryptogram), plainText);
            // MANAGE SECURITY ENVIRONMENT and one protected decipher: header
            // 0C 2A 80 86, the data, Le and MAC objects, and the new Le.
            EXPECT_EQ(rigCommandCount(0) - before, 2u);
            const std::vector<std::string> log = rigLoggedCommands(0);
            ASSERT_FALSE(log.empty());
            const std::size_t objects = (key.bits / 8 + 1) + 3 + 3 + 10;
            EXPECT_EQ(log.back().size(), 2 * (4 + 1 + objects + 1));
            EXPECT_EQ(log.back().substr(0, 8), "0C2A8086");
        }
        // The refusal moved no counter: the next protected command passes.
        card->select(*channel, card::iso7816::SELECT_BY_FILE_ID, card::iso7816::OCCURRENCE_FIRST,
                     card::iso7816::INFO_NONE, hex("5031"));
        channel.reset();
        channels.clear();
    }
}

} // namespace
