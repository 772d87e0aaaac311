// The Halcyte card classes and RSA engines against pcscd, the vpcd readers
// and the card simulator's Halcyte profiles.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "ConnectionChannel.h"
#include "HalcyteRigFiles.h"
#include "card/CardException.h"
#include "card/tarvo/halcyte/Halcyte30Card.h"
#include "card/tarvo/halcyte/Halcyte31Card.h"
#include "card/tarvo/halcyte/Halcyte32Card.h"
#include "card/tarvo/halcyte/Halcyte33Card.h"
#include "card/tarvo/halcyte/impl/RsaEngines.h"
#include "qvtest/Rig.h"
#include "qvtest/TestEnvironment.h"

namespace
{

using card::iso7816::KeyReference;
using card::service::KeyRef;
using card::tarvo::halcyte::AbstractHalcyte3xCard;
using card::tarvo::halcyte::impl::RsaCipherEngine;
using card::tarvo::halcyte::impl::RsaSignatureEngine;
using card::testing::ConnectionChannel;
using qvtest::rig;
using qvtest::rigCommandCount;
using qvtest::rigLoggedCommands;
using namespace halcyte_rig;

const qvtest::Environment &g_environment = qvtest::environment();

const std::string kKeys = HALCYTE_KEYS;
const std::string kUserPin = "1234";
const std::string kDigestInfo = "3021300906052B0E03021A05000414"
                                "A9993E364706816ABA3E25717850C26C9CD0D89D";

int openssl(const std::string &arguments)
{
    return run("openssl " + arguments);
}

using Factory = std::unique_ptr<AbstractHalcyte3xCard> (*)(card::IChannel &, const qv::Buffer &, const qv::Buffer &);

template <class Card>
std::unique_ptr<AbstractHalcyte3xCard> make(card::IChannel &channel, const qv::Buffer &atr, const qv::Buffer &id)
{
    return std::make_unique<Card>(channel, atr, id);
}

struct Profile {
    const char *profile;
    Factory create;
    const char *name;
    const char *version;
    bool capable;
    const char *serial;
    unsigned getData; // GET DATA commands of the construction
};

const Profile kProfiles[] = {
    {"halcyte30", make<card::tarvo::halcyte::Halcyte30Card>, "Halcyte30", "P03-00-04-40", true, "4843300000000030", 2},
    {"halcyte31", make<card::tarvo::halcyte::Halcyte31Card>, "Halcyte31", "T03-01-04-80", true, "4843310000000031", 1},
    {"halcyte32", make<card::tarvo::halcyte::Halcyte32Card>, "Halcyte32", "T03-01-04-80", true, "4843320000000032", 1},
    {"halcyte33", make<card::tarvo::halcyte::Halcyte33Card>, "Halcyte33", "Iff-ff-ff-ff", false, "4843330000000033", 1},
};

class HalcyteRig : public qvtest::RigCardTest<ConnectionChannel>
{
protected:
    static void TearDownTestSuite() { rig("rig-card.sh' --reader 0 insert iso7816"); }

    boost::shared_ptr<ConnectionChannel> insert(const std::string &profile) { return RigCardTest::insert(0, profile); }
    static qv::Buffer atrOf(ConnectionChannel &channel) { return channel.connection().getATR().getBytes(); }

    // The card, in DF 4000 with the user PIN verified.
    std::unique_ptr<AbstractHalcyte3xCard> logIn(const Profile &p, ConnectionChannel &channel)
    {
        auto card = p.create(channel, atrOf(channel), qv::Buffer());
        card->select(channel, card::iso7816::SELECT_BY_FILE_ID, card::iso7816::OCCURRENCE_FIRST,
                     card::iso7816::INFO_NONE, hex("4000"));
        card->verify(channel, KeyReference{false, 5}, bytes(kUserPin));
        return card;
    }

    // Deciphers an openssl cryptogram of that key size; true when the plain
    // text comes back.
    static bool decipherRoundTrip(AbstractHalcyte3xCard &card, ConnectionChannel &channel, int bits, std::uint8_t key)
    {
        const qv::Buffer plain = bytes("Halcyte decipher at " + std::to_string(bits) + " bits");
        writeFile(temp("plain.bin"), plain);
        EXPECT_EQ(openssl("pkeyutl -encrypt -pubin -inkey '" + kKeys + "/rsa" + std::to_string(bits) +
                          ".pub.pem' -in '" + temp("plain.bin") + "' -out '" + temp("cryptogram.bin") + "'"),
                  0);
        RsaCipherEngine engine(&card);
        KeyRef ref;
        ref.keyNumber = key;
        engine.init(channel, ref, card::crypto::ICipher::DECIPHER_MODE);
        return engine.decipher(channel, readFile(temp("cryptogram.bin"))) == plain;
    }
};

TEST_F(HalcyteRig, DescriptionOfEveryProfileInItsCommands)
{
    for (const Profile &p : kProfiles) {
        SCOPED_TRACE(p.profile);
        const auto channel = insert(p.profile);
        ASSERT_TRUE(channel);
        unsigned before = rigCommandCount(0);
        const auto card = p.create(*channel, atrOf(*channel), qv::Buffer());
        EXPECT_EQ(rigCommandCount(0) - before, p.getData + 2);
        EXPECT_EQ(card->name, p.name);
        EXPECT_EQ(card->operatingSystem, "Halcyte");
        EXPECT_EQ(card->lifeCycle, p.version);
        EXPECT_EQ(card->cardFlag1, p.capable);
        EXPECT_EQ(card->serialNumber, p.serial);
        EXPECT_EQ(card->protocol, "T=1");

        // Identification data handed over spare the GET DATA.
        before = rigCommandCount(0);
        const auto again = p.create(*channel, atrOf(*channel), hex("9F6803000000"));
        EXPECT_EQ(rigCommandCount(0) - before, 2u);
        EXPECT_EQ(again->serialNumber, p.serial);
    }
}

TEST_F(HalcyteRig, SignAndDecipherOnHalcyte33)
{
    const auto channel = insert("halcyte33:user-pin=" + kUserPin);
    ASSERT_TRUE(channel);
    const auto card = logIn(kProfiles[3], *channel);

    // An EF of the current DF costs one SELECT.
    unsigned before = rigCommandCount(0);
    card->select(*channel, card::iso7816::SELECT_BY_FILE_ID, card::iso7816::OCCURRENCE_FIRST, card::iso7816::INFO_NONE,
                 hex("5031"));
    EXPECT_EQ(rigCommandCount(0) - before, 1u);

    writeFile(temp("digestinfo.bin"), hex(kDigestInfo));
    for (const auto &key : {std::make_pair(1024, 0x01), std::make_pair(1536, 0x07), std::make_pair(2048, 0x0D)}) {
        SCOPED_TRACE(key.first);
        RsaSignatureEngine engine(card.get());
        KeyRef ref;
        ref.keyNumber = static_cast<std::uint16_t>(key.second);
        engine.init(*channel, ref, card::crypto::ISignature::SIGN_MODE);
        before = rigCommandCount(0);
        const qv::Buffer signature = engine.sign(*channel, hex(kDigestInfo));
        EXPECT_EQ(rigCommandCount(0) - before, 2u); // MSE, INTERNAL AUTHENTICATE
        EXPECT_EQ(signature.size(), static_cast<std::size_t>(key.first / 8));
        writeFile(temp("signature.bin"), signature);
        EXPECT_EQ(openssl("pkeyutl -verify -pubin -inkey '" + kKeys + "/rsa" + std::to_string(key.first) +
                          ".pub.pem' -in '" + temp("digestinfo.bin") + "' -sigfile '" + temp("signature.bin") + "'"),
                  0);
    }

    for (const auto &key : {std::make_pair(1024, 0x01), std::make_pair(2048, 0x0D)}) {
        SCOPED_TRACE(key.first);
        before = rigCommandCount(0);
        EXPECT_TRUE(decipherRoundTrip(*card, *channel, key.first, static_cast<std::uint8_t>(key.second)));
        EXPECT_EQ(rigCommandCount(0) - before, 2u); // MSE and one decipher command
    }
    // The 2048-bit cryptogram crossed the rig as one extended APDU.
    const std::vector<std::string> log = rigLoggedCommands(0);
    ASSERT_FALSE(log.empty());
    const std::string &last = log.back();
    EXPECT_EQ(last.size(), 2u * 266);
    EXPECT_EQ(last.substr(0, 14), "002A8086000101");
    EXPECT_EQ(last.substr(last.size() - 4), "0000");
}

TEST_F(HalcyteRig, ChainedDecipherOnHalcyte31)
{
    const auto channel = insert("halcyte31:user-pin=" + kUserPin);
    ASSERT_TRUE(channel);
    const auto card = logIn(kProfiles[1], *channel);
    const unsigned before = rigCommandCount(0);
    EXPECT_TRUE(decipherRoundTrip(*card, *channel, 2048, 0x0D));
    EXPECT_EQ(rigCommandCount(0) - before, 3u); // MSE and two chained pieces
}

TEST_F(HalcyteRig, CardRemovedDuringConstruction)
{
    const auto channel = insert("halcyte32");
    ASSERT_TRUE(channel);
    // GET DATA passes, the card goes at the SELECT of EF 2F02.
    ASSERT_EQ(rig("rig-card.sh' --reader 0 remove-after 2"), 0);
    EXPECT_THROW(kProfiles[2].create(*channel, atrOf(*channel), qv::Buffer()), card::ChannelException);
    channels.clear();
}

} // namespace
