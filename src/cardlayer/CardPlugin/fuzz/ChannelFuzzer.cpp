// Drives a card channel (channel number, T=0 handling) over card answers
// chosen by the input. Byte 0: bits 0-1 the channel number, bit 2 repeats
// the last answer far beyond the GET RESPONSE bound, bit 3 control mode.
// Then a length byte and the command bytes, then answers, each a length
// byte and that many bytes (padded to the two status bytes every channel
// guarantees). Card errors, channel errors and a script that runs dry are
// expected outcomes; anything else, or a run that does not end, is a finding.
#include <cstddef>
#include <cstdint>

#include <boost/make_shared.hpp>

#include "FuzzInput.h"
#include "ScriptedChannel.h"
#include "card/AbstractCardChannel.h"
#include "card/CardException.h"
#include "card/T0T1Channel.h"

using card::testing::FuzzCardChannel;
using card::testing::fuzzCommand;
using card::testing::FuzzInput;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInput in(data, size);
    const std::uint8_t flags = in.byte();
    const card::Apdu apdu = fuzzCommand(in.bytes(in.byte()));

    auto scripted = boost::make_shared<card::testing::ScriptedChannel>();
    qv::Buffer last;
    while (!in.empty()) {
        qv::Buffer answer = in.bytes(in.byte());
        if (answer.size() < 2)
            answer.resize(2);
        scripted->answerAny(answer);
        last = answer;
    }
    if ((flags & 0x04) && !last.empty())
        for (unsigned i = 0; i < card::T0T1Channel::maxGetResponses + 8; ++i)
            scripted->answerAny(last);

    FuzzCardChannel channel(flags & 0x03, scripted);
    if (flags & 0x08)
        channel.setMode(1);
    try {
        const card::Response response = channel << apdu;
        if (response.size() < 2)
            __builtin_trap();
        (void)response.getData();
    } catch (const card::CardException &) {
    } catch (const card::ChannelException &) {
    } catch (const card::testing::ScriptMismatch &) {
    }
    return 0;
}
