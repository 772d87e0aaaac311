#ifndef CARD_TESTING_CHANNELTESTSUPPORT_H
#define CARD_TESTING_CHANNELTESTSUPPORT_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "card/AbstractCardChannel.h"
#include "card/crypto/IAuthentication.h"
#include "qv/Buffer.h"

namespace card
{
namespace testing
{

// Hex of n bytes counting up from first.
inline std::string run(std::size_t n, unsigned first = 0)
{
    qv::Buffer b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(first + i);
    return b.toHex();
}

// A card channel as the families make them, without family behaviour.
class TestCardChannel final : public AbstractCardChannel
{
public:
    using AbstractCardChannel::AbstractCardChannel;
    void close() override {}
    void noOperation() override {}
};

// A secure-messaging engine that notes what passes through it. wrap sets
// bit 2 of the class byte (as secure messaging does) and appends a fixed
// 8-byte "MAC"; unwrap drops the first data byte.
class RecordingEngine final : public crypto::IAuthentication
{
public:
    explicit RecordingEngine(std::string handshakeCommand = {}, bool failHandshake = false)
        : handshake(std::move(handshakeCommand)), fail(failHandshake)
    {
    }

    void doInitialization(IChannel &channel) override
    {
        notes.push_back("init");
        if (!handshake.empty())
            channel << Apdu(qv::Buffer::fromHex(handshake));
        if (fail)
            throw std::runtime_error("handshake refused");
    }
    void init(const crypto::spec::IAuthenticationSpec &) override {}
    Apdu wrap(const IChannel &, const Apdu &apdu) const override
    {
        notes.push_back("wrap " + apdu.getBytes().toHex());
        const qv::Buffer data = apdu.getData();
        qv::Buffer wrapped = data;
        wrapped.append(qv::Buffer::fromHex("4D4D4D4D4D4D4D4D"));
        const qv::Buffer &bytes = apdu.getBytes();
        return Apdu(static_cast<std::uint8_t>(bytes[0] | 0x04), bytes[1], bytes[2], bytes[3], wrapped);
    }
    Response unwrap(const IChannel &, const Response &response) const override
    {
        const qv::Buffer data = response.getData();
        notes.push_back("unwrap " + data.toHex() + " " + std::to_string(response.getSW()));
        qv::Buffer plain = data.empty() ? qv::Buffer() : data.get(1, data.size() - 1);
        plain.append(response.getSW1());
        plain.append(response.getSW2());
        return Response(plain);
    }
    std::uint16_t getResponseOverhead() const override { return 4; }
    std::uint16_t getCommandOverhead() const override { return 8; }

    mutable std::vector<std::string> notes;

private:
    std::string handshake;
    bool fail;
};

} // namespace testing
} // namespace card

#endif
