// The applet's answers as the card chooses them: the service's construction
// and discovery, the public-key transfer file, the challenge loop, the PIN
// information and the blocking loop of the initialisation; and access rules
// built from the input turned into rule lists. A leading byte picks the
// entry; the rest feeds the answers, each a length byte, that many bytes and
// a status word.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/make_shared.hpp>

#include "../tests/SelectingCard.h"
#include "FuzzInput.h"
#include "ScriptedChannel.h"
#include "TestCardService.h"
#include "card/CardException.h"
#include "card/InitSpec.h"
#include "card/service/FileCreationParams.h"
#include "card/service/KeyRef.h"
#include "tarvo/applet/TarvoAppletPlugin.h"
#include "tarvo/applet/TarvoQVAppletService.h"

namespace
{

using card::testing::FuzzInput;
using card::testing::ScriptedChannel;
using tarvo::qvapplet::TarvoQVApplet;
using tarvo::qvapplet::TarvoQVAppletService;

// Answers after which the script runs out; loops that do not end on their
// own meet the end of the script.
constexpr int maxAnswers = 24;

qv::Buffer answer(FuzzInput &input)
{
    qv::Buffer bytes = input.bytes(input.byte());
    bytes.append(input.byte());
    bytes.append(input.byte());
    return bytes;
}

void script(ScriptedChannel &channel, FuzzInput &input, int count)
{
    for (int i = 0; i < count && !input.empty(); ++i)
        channel.answerAny(answer(input));
}

using applettest::SelectingCard;

boost::shared_ptr<TarvoQVAppletService> describedApplet(ScriptedChannel &channel)
{
    channel.expect("80CA0A0300", "019000").expect("80CA0A0200", "313030359000").expect("80CA0A0600", "9000");
    const std::string aid = tarvo::appletRegistry().begin()->first;
    return boost::shared_ptr<TarvoQVAppletService>(new TarvoQVAppletService(channel, new TarvoQVApplet(), aid));
}

// Condition trees from the input, nested up to a fixed depth.
constexpr int maxDepth = 4;

card::service::SecurityConditionPtr condition(FuzzInput &input, int depth)
{
    const std::uint8_t kind = input.byte() % 6;
    if (kind == 0)
        return boost::make_shared<card::service::AlwaysSecurityCondition>();
    if (kind == 1)
        return boost::make_shared<card::service::NeverSecurityCondition>();
    if (kind == 2 || depth >= maxDepth) {
        const std::uint8_t number = input.byte();
        return boost::make_shared<card::service::PinRefSecurityCondition>(
            card::service::PinRef{number, static_cast<std::uint8_t>(input.byte() & 1), {}});
    }
    if (kind == 3)
        return boost::make_shared<card::service::NotSecurityCondition>(condition(input, depth + 1));
    std::vector<card::service::SecurityConditionPtr> children(input.byte() % 4);
    for (auto &child : children)
        child = condition(input, depth + 1);
    if (kind == 4)
        return boost::make_shared<card::service::OrSecurityCondition>(std::move(children));
    return boost::make_shared<card::service::AndSecurityCondition>(std::move(children));
}

// The rule list at the end of the command: pairs in strictly ascending
// order of their condition byte.
void checkRuleList(const qv::Buffer &command, std::size_t offset)
{
    if (command.size() < offset || (command.size() - offset) % 2)
        __builtin_trap();
    for (std::size_t at = offset + 3; at < command.size(); at += 2)
        if (command[at] <= command[at - 2])
            __builtin_trap();
}

void createWithRules(ScriptedChannel &channel, FuzzInput &input)
{
    const auto applet = describedApplet(channel);
    const int kind = input.byte() % 3;
    std::vector<card::service::AccessControlRule> rules(input.byte() % 5);
    for (auto &rule : rules) {
        rule.accessMode = static_cast<std::uint16_t>(input.byte() | (input.byte() & 0x0F) << 8);
        rule.condition = condition(input, 0);
    }
    card::service::KeyRef key;
    key.keyNumber = 3;
    key.keySize = 2048;
    channel.answerAny(qv::Buffer::fromHex("9000"));
    const std::size_t before = channel.sent().size();
    try {
        if (kind == 0)
            applet->createFile(channel, card::service::DataObjectCreateParams(rules), qv::Buffer::fromHex("C001"), 16);
        else if (kind == 1)
            applet->createFile(channel, card::service::PublicKeyCreateParams(rules, key), qv::Buffer(), 0);
        else
            applet->createFile(channel, card::service::PrivateKeyCreateParams(rules, key), qv::Buffer(), 0);
    } catch (const card::InvalidDataException &) {
        // The conversion's refusals send nothing.
        if (channel.sent().size() != before)
            __builtin_trap();
        return;
    }
    // Command header (5 bytes), then file id and size or key number and size.
    checkRuleList(channel.sent().back(), kind == 0 ? 9 : 8);
}

// The blocking loop: everything before it is accepted, then the input's
// answers; at most the retry counter plus two VERIFY commands.
void blockingLoop(ScriptedChannel &channel, FuzzInput &input)
{
    channel.expect("80CA0A0300", "009000").expect("80CA0A0200", "313030359000").expect("80CA0A0600", "9000");
    const std::string aid = tarvo::appletRegistry().begin()->first;
    const boost::shared_ptr<TarvoQVAppletService> applet(new TarvoQVAppletService(channel, new TarvoQVApplet(), aid));
    const std::uint8_t retries = input.byte() % 16;
    for (int i = 0; i < 25; ++i)
        channel.answerAny(qv::Buffer::fromHex("9000"));
    script(channel, input, maxAnswers);
    const card::InitSpec spec(qv::Buffer::fromHex("31323334"), qv::Buffer(), 4, 15, retries, "1");
    try {
        applet->initialize(channel, spec);
    } catch (...) {
        std::size_t verifies = 0;
        for (const qv::Buffer &command : channel.sent())
            verifies += command.size() > 2 && command[0] == 0x00 && command[1] == 0x20;
        if (verifies > retries + 2u || applet->isInitialized())
            __builtin_trap();
        throw;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInput input(data, size);
    const std::uint8_t entry = input.byte();
    ScriptedChannel channel;
    try {
        switch (entry % 7) {
        case 0: {
            script(channel, input, 3);
            const std::string aid = tarvo::appletRegistry().begin()->first;
            const boost::shared_ptr<TarvoQVAppletService> applet(
                new TarvoQVAppletService(channel, new TarvoQVApplet(), aid));
            (void)applet->getVersion().size();
            break;
        }
        case 1: {
            script(channel, input, 4);
            const boost::shared_ptr<card::ICard> cardObject = boost::make_shared<SelectingCard>();
            const auto applets = tarvo::TarvoAppletPlugin().getApplets(channel, cardObject);
            for (const auto &applet : applets)
                (void)applet->getInfoData().size();
            break;
        }
        case 2: {
            const auto applet = describedApplet(channel);
            channel.expect("8050800002EF99", "9000").expect("00A4020C02EF99", "9000");
            script(channel, input, maxAnswers);
            card::service::KeyRef key;
            key.keyNumber = 0x80;
            const auto parts = applet->readPublicKey(channel, key);
            (void)(parts.first.size() + parts.second.size());
            break;
        }
        case 4: {
            const auto applet = describedApplet(channel);
            script(channel, input, 1);
            const auto info = applet->getPinInfo(channel, card::service::PinRef{input.byte(), 0, {}});
            (void)(info.value1 + info.value2);
            break;
        }
        case 5:
            blockingLoop(channel, input);
            break;
        case 6:
            createWithRules(channel, input);
            break;
        case 3: {
            const auto applet = describedApplet(channel);
            const std::uint16_t length = static_cast<std::uint16_t>(input.byte() << 8 | input.byte());
            script(channel, input, maxAnswers);
            (void)applet->getChallenge(channel, length).size();
            break;
        }
        }
    } catch (const card::CardException &) {
        // Refusals and the service's own checks.
    } catch (const card::ChannelException &) {
    } catch (const card::testing::ScriptMismatch &) {
        // The script ran out: the operation asked for more answers.
    }
    return 0;
}
