// The applet's answers as the card chooses them: the service's construction
// and discovery, the public-key transfer file and the challenge loop. A
// leading byte picks the entry; the rest feeds the answers, each a length
// byte, that many bytes and a status word.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/make_shared.hpp>

#include "FuzzInput.h"
#include "ScriptedChannel.h"
#include "TestCardService.h"
#include "card/CardException.h"
#include "card/iso7816/command/SelectCommand.h"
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

class SelectingCard : public card::testing::TestCardService
{
public:
    void selectApplication(card::IChannel &channel, const std::string &aid) const override
    {
        const qv::Buffer reference(aid.data(), aid.size());
        card::iso7816::command::SelectCommand()(channel, card::iso7816::SELECT_BY_DF_NAME,
                                                card::iso7816::OCCURRENCE_FIRST, card::iso7816::INFO_FCI, reference);
    }
};

boost::shared_ptr<TarvoQVAppletService> describedApplet(ScriptedChannel &channel)
{
    channel.expect("80CA0A0300", "019000").expect("80CA0A0200", "313030359000").expect("80CA0A0600", "9000");
    const std::string aid = tarvo::appletRegistry().begin()->first;
    return boost::shared_ptr<TarvoQVAppletService>(new TarvoQVAppletService(channel, new TarvoQVApplet(), aid));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInput input(data, size);
    const std::uint8_t entry = input.byte();
    ScriptedChannel channel;
    try {
        switch (entry % 4) {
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
        default: {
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
