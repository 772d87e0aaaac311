#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "card/CardException.h"
#include "card/crypto/spec/RsaPrivateCrtKeySpec.h"
#include "card/crypto/spec/RsaPublicKeySpec.h"
#include "card/crypto/spec/SymMutualAuthenticationSpec.h"
#include "card/service/AccessControlRule.h"
#include "card/service/FileCreationParams.h"
#include "card/service/IAppletManagementService.h"
#include "card/service/IAsymmetricKeyManagementService.h"
#include "card/service/ICardManagementService.h"
#include "card/service/ICryptographyService.h"
#include "card/service/IFileAccessService.h"
#include "card/service/IFileSystemService.h"
#include "card/service/IPinManagementService.h"

namespace
{

using card::crypto::spec::RsaPrivateCrtKeySpec;
using card::crypto::spec::SymMutualAuthenticationSpec;

struct Refusal {
    std::string text;
    std::optional<std::uint32_t> data;
};

// The text and number an InvalidDataException carried, or nothing.
std::optional<Refusal> refusalOf(const std::function<void()> &make)
{
    try {
        make();
    } catch (const card::InvalidDataException &e) {
        Refusal refusal;
        if (const auto *text = boost::get_error_info<card::tag_error_text>(e))
            refusal.text = *text;
        if (const auto *data = boost::get_error_info<card::tag_error_data>(e))
            refusal.data = *data;
        return refusal;
    }
    return std::nullopt;
}

const qv::Buffer key = qv::Buffer::fromHex("404142434445464748494A4B4C4D4E4F");
const qv::Buffer none;

TEST(SymMutualAuthenticationSpec, RefusesTheFirstEmptyArgumentInOrder)
{
    card::service::KeyRef ref;
    ref.fileId = qv::Buffer::fromHex("3F00");
    struct Case {
        const char *name;
        std::function<void()> make;
        const char *text; // null: accepted
    };
    const std::vector<Case> cases{
        {"master: all set", [&] { SymMutualAuthenticationSpec(key, ref, "T", "C"); }, nullptr},
        {"master: all empty", [&] { SymMutualAuthenticationSpec(none, ref, "", ""); }, "empty master key not allowed"},
        {"master: ids empty", [&] { SymMutualAuthenticationSpec(key, ref, "", ""); }, "empty terminal id not allowed"},
        {"master: card id empty", [&] { SymMutualAuthenticationSpec(key, ref, "T", ""); }, "empty card id not allowed"},
        {"session: all set", [&] { SymMutualAuthenticationSpec(key, key, ref, "T", "C"); }, nullptr},
        {"session: all empty", [&] { SymMutualAuthenticationSpec(none, none, ref, "", ""); },
         "empty encryption key not allowed"},
        {"session: mac empty", [&] { SymMutualAuthenticationSpec(key, none, ref, "", ""); },
         "empty mac key not allowed"},
        {"session: ids empty", [&] { SymMutualAuthenticationSpec(key, key, ref, "", ""); },
         "empty terminal id not allowed"},
        {"session: card id empty", [&] { SymMutualAuthenticationSpec(key, key, ref, "T", ""); },
         "empty card id not allowed"},
    };
    for (const Case &c : cases) {
        const auto refusal = refusalOf(c.make);
        if (!c.text) {
            EXPECT_FALSE(refusal) << c.name;
            continue;
        }
        ASSERT_TRUE(refusal) << c.name;
        EXPECT_EQ(refusal->text, c.text) << c.name;
    }
}

TEST(SymMutualAuthenticationSpec, KeepsWhatEachConstructorTakes)
{
    card::service::KeyRef ref;
    ref.keyNumber = 0x0102;
    ref.fileId = qv::Buffer::fromHex("4F01");
    const SymMutualAuthenticationSpec master(key, ref, "terminal", "card");
    EXPECT_EQ(master.getMasterKey(), key);
    EXPECT_TRUE(master.getEncryptionKey().empty());
    EXPECT_TRUE(master.getMacKey().empty());
    EXPECT_EQ(master.getKeyRef().fileId, ref.fileId);
    EXPECT_EQ(master.getTerminalId(), "terminal");
    EXPECT_EQ(master.getCardId(), "card");

    const qv::Buffer mac = qv::Buffer::fromHex("0102030405060708");
    const SymMutualAuthenticationSpec session(key, mac, ref, "terminal", "card");
    EXPECT_TRUE(session.getMasterKey().empty());
    EXPECT_EQ(session.getEncryptionKey(), key);
    EXPECT_EQ(session.getMacKey(), mac);
    EXPECT_EQ(session.getKeyRef().keyNumber, 0x0102);
}

TEST(RsaPrivateCrtKeySpec, TestsEveryComponentInOrder)
{
    const qv::Buffer one = qv::Buffer::fromHex("01");
    // Components in constructor order; each row empties the components
    // from the given index on, so the first empty one names the refusal.
    const std::vector<const char *> texts{"invalid crt component size: p",     "invalid crt component size: q",
                                          "invalid crt component size: q_inv", "invalid crt component size: dp",
                                          "invalid crt component size: dq",    "invalid crt component size: p_inv",
                                          "invalid public exponent size"};
    for (std::size_t first = 0; first <= texts.size(); ++first) {
        std::vector<qv::Buffer> parts(texts.size());
        for (std::size_t i = 0; i < first; ++i)
            parts[i] = one;
        const auto refusal = refusalOf(
            [&] { RsaPrivateCrtKeySpec(parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], parts[6]); });
        if (first == texts.size()) {
            EXPECT_FALSE(refusal);
            continue;
        }
        ASSERT_TRUE(refusal) << first;
        EXPECT_EQ(refusal->text, texts[first]);
        EXPECT_EQ(refusal->data, std::optional<std::uint32_t>(0));
    }
    // Only one component missing: dq alone is refused as well.
    const auto onlyDq = refusalOf([&] { RsaPrivateCrtKeySpec(one, one, one, one, none, one, one); });
    ASSERT_TRUE(onlyDq);
    EXPECT_EQ(onlyDq->text, "invalid crt component size: dq");
}

TEST(RsaKeySpecs, KeepTheirComponents)
{
    const auto hex = [](const char *text) { return qv::Buffer::fromHex(text); };
    const RsaPrivateCrtKeySpec crt(hex("0B"), hex("0D"), hex("0A"), hex("03"), hex("05"), hex("0C"), hex("010001"));
    EXPECT_EQ(crt.getP(), hex("0B"));
    EXPECT_EQ(crt.getQ(), hex("0D"));
    EXPECT_EQ(crt.getQInv(), hex("0A"));
    EXPECT_EQ(crt.getDp(), hex("03"));
    EXPECT_EQ(crt.getDq(), hex("05"));
    EXPECT_EQ(crt.getPInv(), hex("0C"));
    EXPECT_EQ(crt.getPublicExponent(), hex("010001"));
    const card::crypto::spec::RsaPublicKeySpec pub(hex("8F"), hex("03"));
    EXPECT_EQ(pub.getModulus(), hex("8F"));
    EXPECT_EQ(pub.getPublicExponent(), hex("03"));
    const card::crypto::spec::PublicKeySpec &base = pub;
    EXPECT_NE(dynamic_cast<const card::crypto::spec::RsaPublicKeySpec *>(&base), nullptr);
}

TEST(FileCreationParams, TypesAndContents)
{
    using namespace card::service;
    card::service::KeyRef ref;
    ref.keyNumber = 2;
    ref.keySize = 2048;
    ref.fileId = qv::Buffer::fromHex("4F02");
    const std::vector<AccessControlRule> rules{AccessControlRule(AccessControlRule::READ | AccessControlRule::UPDATE,
                                                                 boost::make_shared<AlwaysSecurityCondition>())};
    const DataObjectCreateParams data(rules);
    const PublicKeyCreateParams publicKey(rules, ref);
    const PrivateKeyCreateParams privateKey(rules, ref);
    const std::vector<const IFileCreationParams *> all{&data, &publicKey, &privateKey};
    for (int type = 0; type < 3; ++type)
        EXPECT_EQ(all[type]->getType(), type);
    EXPECT_EQ(data.getRules().size(), 1u);
    EXPECT_EQ(data.getRules()[0].accessMode, 0x03);
    EXPECT_EQ(privateKey.getKeyRef().keySize, 2048);
    EXPECT_EQ(publicKey.getKeyRef().fileId, ref.fileId);
}

// Names the visitor operation that was called.
class Recorder : public card::service::ISecurityConditionVisitor
{
public:
    void visitAndSecurityCondition(const card::service::AndSecurityCondition &) override { seen.push_back("and"); }
    void visitOrSecurityCondition(const card::service::OrSecurityCondition &) override { seen.push_back("or"); }
    void visitNotSecurityCondition(const card::service::NotSecurityCondition &) override { seen.push_back("not"); }
    void visitPinRefSecurityCondition(const card::service::PinRefSecurityCondition &condition) override
    {
        seen.push_back("pin " + std::to_string(condition.pin.pinNumber));
    }
    void visitAlwaysSecurityCondition(const card::service::AlwaysSecurityCondition &) override
    {
        seen.push_back("always");
    }
    void visitNeverSecurityCondition(const card::service::NeverSecurityCondition &) override
    {
        seen.push_back("never");
    }

    std::vector<std::string> seen;
};

TEST(SecurityConditions, EachCallsItsOwnVisitorOperation)
{
    using namespace card::service;
    PinRef pin;
    pin.pinNumber = 7;
    const std::vector<SecurityConditionPtr> conditions{
        boost::make_shared<AndSecurityCondition>(),    boost::make_shared<OrSecurityCondition>(),
        boost::make_shared<NotSecurityCondition>(),    boost::make_shared<PinRefSecurityCondition>(pin),
        boost::make_shared<AlwaysSecurityCondition>(), boost::make_shared<NeverSecurityCondition>()};
    Recorder recorder;
    for (const SecurityConditionPtr &condition : conditions)
        condition->accept(recorder);
    const std::vector<std::string> expected{"and", "or", "not", "pin 7", "always", "never"};
    EXPECT_EQ(recorder.seen, expected);
}

TEST(SecurityConditions, CompoundConditionsHoldTheirParts)
{
    using namespace card::service;
    const SecurityConditionPtr never = boost::make_shared<NeverSecurityCondition>();
    const AndSecurityCondition both({never, boost::make_shared<AlwaysSecurityCondition>()});
    const NotSecurityCondition negated(never);
    ASSERT_EQ(both.conditions.size(), 2u);
    EXPECT_EQ(both.conditions[0], never);
    EXPECT_EQ(negated.condition, never);
}

TEST(UnsupportedAlgorithm, StaysOutsideTheCardErrors)
{
    const card::service::UnsupportedAlgorithmException e;
    EXPECT_EQ(dynamic_cast<const card::CardException *>(static_cast<const std::exception *>(&e)), nullptr);
    EXPECT_STREQ(e.what(), "unsupported algorithm");
}

} // namespace
