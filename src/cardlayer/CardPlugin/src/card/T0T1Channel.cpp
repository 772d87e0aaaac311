#include "card/T0T1Channel.h"

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <boost/throw_exception.hpp>

#include "card/CardException.h"

namespace card
{

namespace
{

constexpr std::uint8_t insSelect = 0xA4;
constexpr std::uint8_t insGetResponse = 0xC0;

bool moreData(const Response &response)
{
    const std::uint8_t sw1 = response.getSW1();
    return sw1 == 0x61 || sw1 == 0x9F;
}

[[noreturn]] void raiseEndless(std::uint16_t statusWord)
{
    BOOST_THROW_EXCEPTION(CardException() << tag_command("GetResponse") << tag_status_code(statusWord));
}

} // namespace

T0T1Channel::T0T1Channel(boost::shared_ptr<IChannel> channel) : sharedInner(std::move(channel)), plainInner(nullptr) {}

T0T1Channel::T0T1Channel(IChannel &channel) : plainInner(&channel) {}

IChannel &T0T1Channel::getInner() const
{
    return sharedInner ? *sharedInner : *plainInner;
}

IChannel &T0T1Channel::setMode(int mode)
{
    getInner().setMode(mode);
    return *this;
}

Response T0T1Channel::operator<<(const Apdu &apdu) const
{
    const IChannel &channel = getInner();
    std::optional<Response> response(channel << apdu);

    if (response->getSW1() == 0x6C) {
        // The copy holds the same bytes as the caller's command and is wiped
        // when it goes, also when the channel throws; it is of the command's
        // own class, whose encoding of Le it keeps.
        const std::unique_ptr<Apdu> repeated = apdu.clone();
        repeated->setLe(response->getSW2());
        response.emplace(channel << *repeated);
    }

    // Each part's bytes sit in the response's wiping buffer until joined.
    std::vector<Response> parts;
    std::size_t collected = 0;
    if (apdu.getIns() != insSelect) {
        const std::uint8_t cla = static_cast<std::uint8_t>(apdu.getCla() & 0x03);
        unsigned sent = 0;
        while (moreData(*response)) {
            collected += response->size() - 2;
            if (sent == maxGetResponses || collected > maxCollectedBytes)
                raiseEndless(response->getSW());
            parts.push_back(*response);
            const Apdu getResponse(cla, insGetResponse, 0x00, 0x00, response->getSW2());
            response.emplace(channel << getResponse);
            ++sent;
        }
    }
    if (parts.empty())
        return *response;

    qv::Buffer joined(collected + response->size());
    std::size_t position = 0;
    for (const Response &part : parts) {
        const qv::Buffer data = part.getData();
        if (!data.empty())
            std::memcpy(joined.data() + position, data.data(), data.size());
        position += data.size();
    }
    const qv::Buffer last = response->getData();
    if (!last.empty())
        std::memcpy(joined.data() + position, last.data(), last.size());
    position += last.size();
    joined[position] = response->getSW1();
    joined[position + 1] = response->getSW2();
    return Response(std::move(joined));
}

std::uint16_t T0T1Channel::getMaxResponseLength(std::uint16_t wanted) const
{
    return getInner().getMaxResponseLength(wanted);
}

std::uint16_t T0T1Channel::getMaxCommandLength(std::uint16_t wanted) const
{
    return getInner().getMaxCommandLength(wanted);
}

std::string T0T1Channel::getProtocol() const
{
    return getInner().getProtocol();
}

std::uint8_t T0T1Channel::getLogicalChannel() const
{
    return getInner().getLogicalChannel();
}

int T0T1Channel::getMode() const
{
    return getInner().getMode();
}

const std::string T0T1Channel::getProperty(const std::string &key) const
{
    return getInner().getProperty(key);
}

const std::map<std::string, std::string> &T0T1Channel::getProperties() const
{
    return getInner().getProperties();
}

} // namespace card
