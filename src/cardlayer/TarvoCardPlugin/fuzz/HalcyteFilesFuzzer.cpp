// Runs the Halcyte service's getPinInfo, unblockPin and readPublicKey
// against arbitrary card answers. Byte 0 chooses the operation, byte 1 the
// PIN number (bit 7 of byte 0: a global reference); then come the answers,
// each a length byte and that many bytes (data and status word). Once the
// input ends, every further command is answered 9000 without data, which
// drives the descriptor search to its last record. The search must end at
// record 254 or at the first READ RECORD that fails; card exceptions are
// the only outcomes allowed besides a result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "FuzzInput.h"
#include "ScriptedChannel.h"
#include "card/CardException.h"
#include "card/tarvo/halcyte/Halcyte32Card.h"
#include "card/tarvo/halcyte/Halcyte3xCardService.h"

namespace
{

using card::testing::FuzzInput;
using card::testing::ScriptedChannel;

constexpr std::size_t answers = 300;
constexpr std::uint8_t readRecord = 0xB2;

void require(bool condition)
{
    if (!condition)
        std::abort();
}

std::uint16_t status(const qv::Buffer &answer)
{
    return answer.size() < 2
               ? 0
               : static_cast<std::uint16_t>(answer.data()[answer.size() - 2] << 8 | answer.data()[answer.size() - 1]);
}

boost::shared_ptr<card::tarvo::halcyte::Halcyte3xCardService> makeService()
{
    ScriptedChannel construction;
    construction.expect("00A4020C022F02", "6A82").expect("00B0000000", "6A82");
    return boost::make_shared<card::tarvo::halcyte::Halcyte3xCardService>(
        std::make_unique<card::tarvo::halcyte::Halcyte32Card>(construction,
                                                              qv::Buffer::fromHex("3B0580610181"
                                                                                  "05"),
                                                              qv::Buffer::fromHex("9F6803000000")));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const auto service = makeService();
    FuzzInput in(data, size);
    const std::uint8_t choice = in.byte();
    card::service::PinRef pin;
    pin.pinNumber = in.byte();
    pin.global = (choice & 0x80) ? 1 : 0;
    card::service::KeyRef key;
    key.fileId = qv::Buffer::fromHex("0E01");
    key.keySize = 1024;

    ScriptedChannel channel;
    std::vector<qv::Buffer> script;
    for (std::size_t i = 0; i < answers; ++i) {
        qv::Buffer answer = in.empty() ? qv::Buffer::fromHex("9000") : in.bytes(in.byte());
        channel.answerAny(answer);
        script.push_back(answer);
    }
    try {
        switch (choice % 3) {
        case 0:
            service->getPinInfo(channel, pin);
            break;
        case 1:
            service->unblockPin(channel, pin, qv::Buffer::fromHex("31323334"));
            break;
        default: {
            const auto publicKey = service->readPublicKey(channel, key);
            require(publicKey.first.empty() || publicKey.first.data()[0] != 0);
            break;
        }
        }
    } catch (const card::CardException &) {
    }
    // The search reads records 1, 2, ... of one file, never beyond 254, and
    // stops at the first READ RECORD the card refuses.
    const auto &sent = channel.sent();
    std::uint32_t expected = 1;
    bool searching = true;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const qv::Buffer &apdu = sent[i];
        if (apdu.size() < 4 || apdu.data()[1] != readRecord || !searching)
            continue;
        if (apdu.data()[2] != expected) {
            // The search is over: the only READ RECORD after it is the counter's.
            searching = false;
            continue;
        }
        require(expected <= 254);
        // Status words no command accepts: the operation ends there.
        const std::uint16_t sw = status(script[i]);
        if (sw < 0x6100 || (sw >= 0x6400 && sw < 0x9000))
            require(i + 1 == sent.size());
        ++expected;
    }
    if (pin.global && choice % 3 != 2)
        require(sent.empty());
    return 0;
}
