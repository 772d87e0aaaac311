// Arbitrary command bytes and an arbitrary answer through the APDU channel,
// with tracing on and off. Input: one flag byte (bit 0: tracing), two bytes of
// command length (big-endian), the command, then the answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <boost/exception/get_error_info.hpp>

#include "ScriptedConnection.h"
#include "card/Apdu.h"
#include "card/CardException.h"
#include "iso24727/management/APDUChannel.h"
#include "qv/Exception.h"
#include "qv/QVConfiguration.h"
#include "qvtest/TestEnvironment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static qvtest::Environment &environment = qvtest::environment();
    (void)environment;
    if (size < 3)
        return 0;
    const bool tracing = data[0] & 1;
    std::size_t commandLength = (std::size_t(data[1]) << 8) | data[2];
    if (commandLength > size - 3)
        commandLength = size - 3;
    const qv::Buffer commandBytes(data + 3, commandLength);
    const qv::Buffer answer(data + 3 + commandLength, size - 3 - commandLength);

    std::unique_ptr<card::Apdu> command;
    try {
        command = std::make_unique<card::Apdu>(commandBytes);
    } catch (const card::ApduException &) {
        return 0;
    } catch (const qv::IndexException &) {
        // A byte string shorter than a header: the command class refuses it
        // this way, before any channel sees it.
        return 0;
    }
    qv::QVConfiguration::setLogStatus(tracing);
    if (tracing)
        qvtest::Environment::clearLog();

    auto connection = boost::make_shared<channeltest::ScriptedConnection>();
    connection->answers[commandBytes.toHex()] = answer;
    iso24727::management::APDUChannel channel(connection);
    try {
        card::Response response = channel << *command;
        if (answer.size() < 2 || response.size() != answer.size())
            std::abort();
        if (response.getData().size() + 2 != answer.size())
            std::abort();
    } catch (const card::ChannelException &e) {
        // Only a short answer is refused.
        if (answer.size() >= 2 || !boost::get_error_info<card::tag_cause>(e))
            std::abort();
    }
    return 0;
}
