// Replays arbitrary card answers through the command classes. The first
// bytes choose a command and its arguments; the rest is a run of responses,
// each a length byte and that many bytes. Card errors, channel errors and a
// script that runs dry are expected outcomes; anything else is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "FuzzInput.h"
#include "ScriptedChannel.h"
#include "card/CardException.h"
#include "card/iso7816/command/DecipherCommand.h"
#include "card/iso7816/command/InternalAuthenticateCommand.h"
#include "card/iso7816/command/ManageChannelCommand.h"
#include "card/iso7816/command/ReadBinaryCommand.h"
#include "card/iso7816/command/SelectCommand.h"
#include "card/iso7816/command/UpdateBinaryCommand.h"
#include "card/iso7816/command/VerifyCommand.h"
#include "card/javacard/gp/command/GetDataCommand.h"
#include "card/javacard/gp/command/LoadCommand.h"

namespace
{

// The command arguments also read 16-bit words.
class Input : public card::testing::FuzzInput
{
public:
    using FuzzInput::FuzzInput;
    std::uint16_t word() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
};

qv::Buffer pattern(std::size_t n)
{
    qv::Buffer b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(i);
    return b;
}

void runCommand(std::uint8_t which, Input &in, const card::IChannel &channel)
{
    using namespace card::iso7816;
    using namespace card::iso7816::command;
    switch (which % 9) {
    case 0: {
        const std::uint16_t endStatus = in.word();
        const std::uint16_t maxLength = static_cast<std::uint16_t>(in.byte() + 1);
        const std::uint16_t offset = in.word();
        const std::uint16_t length = in.word();
        const std::uint8_t sfi = in.byte() & 0x3F;
        const qv::Buffer read = ReadBinaryCommand(endStatus, maxLength)(channel, offset, length, sfi);
        if (read.size() > (length ? length : 0xFFFF))
            std::abort(); // more than was asked for
        break;
    }
    case 1:
        SelectCommand()(channel, static_cast<SelectType>(in.byte() & 0x0F),
                        static_cast<SelectOccurrence>(in.byte() & 3), static_cast<SelectInfo>(in.byte() & 0x0C),
                        pattern(in.byte()));
        break;
    case 2:
        UpdateBinaryCommand(static_cast<std::uint16_t>(in.byte() + 1))(channel, pattern(in.word() & 0x3FF), in.word(),
                                                                       0);
        break;
    case 3:
        DecipherCommand(static_cast<std::uint16_t>(in.byte() + 1))(channel, pattern(in.word() & 0x3FF));
        break;
    case 4:
        card::javacard::gp::command::LoadCommand(static_cast<std::uint16_t>(in.byte() + 1))(channel,
                                                                                            pattern(in.word() & 0x3FF));
        break;
    case 5:
        ManageChannelCommand(in.byte() & 1)(channel, in.byte() & 3);
        break;
    case 6: {
        const KeyReference reference{(in.byte() & 1) != 0, in.byte()};
        VerifyCommand()(channel, reference, pattern(8));
        break;
    }
    case 7:
        InternalAuthenticateCommand()(channel, in.byte(), pattern(16), nullptr);
        break;
    default:
        card::javacard::gp::command::GetDataCommand()(channel, in.word());
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Input in(data, size);
    const std::uint8_t which = in.byte();
    // A fixed block of arguments comes first, the answers after it.
    const qv::Buffer argumentBytes = in.bytes(9);
    Input args(argumentBytes.data(), argumentBytes.size());

    card::testing::ScriptedChannel channel;
    while (!in.empty()) {
        const std::uint8_t length = in.byte();
        channel.answerAny(in.bytes(length));
    }
    try {
        runCommand(which, args, channel);
    } catch (const card::CardException &) {
    } catch (const card::ChannelException &) {
    } catch (const card::testing::ScriptMismatch &) {
    }
    return 0;
}
