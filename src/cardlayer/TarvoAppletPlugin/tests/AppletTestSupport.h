// Pieces the applet tests share: the AID, hex helpers, a channel without a
// command-length limit, and the kinds of error a row expects.
#pragma once

#include <cstdint>
#include <string>
#include <typeinfo>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include "ScriptedChannel.h"
#include "card/CardException.h"

namespace applettest
{

constexpr char aidHex[] = "A000000063504B43532D3135";

inline std::string aidBytes()
{
    const qv::Buffer aid = qv::Buffer::fromHex(aidHex);
    return std::string(reinterpret_cast<const char *>(aid.data()), aid.size());
}

// n bytes counting up from `first`, as hex.
inline std::string counting(std::size_t n, unsigned first = 0)
{
    qv::Buffer bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<unsigned char>(first + i);
    return bytes.toHex();
}

inline std::string hexByte(std::size_t value)
{
    qv::Buffer byte(1);
    byte[0] = static_cast<unsigned char>(value);
    return byte.toHex();
}

enum class Error { none, card, verification, accessViolation, invalidData, channel };

// The kind of a caught error: the plain card error only when no subclass
// matches.
inline Error kindOf(const std::exception &error)
{
    if (dynamic_cast<const card::ChannelException *>(&error))
        return Error::channel;
    if (dynamic_cast<const card::VerificationException *>(&error))
        return Error::verification;
    if (dynamic_cast<const card::AccessViolationException *>(&error))
        return Error::accessViolation;
    if (dynamic_cast<const card::InvalidDataException *>(&error))
        return Error::invalidData;
    if (dynamic_cast<const card::CardException *>(&error))
        return Error::card;
    return Error::none;
}

inline std::string commandOf(const std::exception &error)
{
    const auto *boostError = dynamic_cast<const boost::exception *>(&error);
    const char *const *text = boostError ? boost::get_error_info<card::tag_command>(*boostError) : nullptr;
    return text ? *text : "";
}

inline int statusOf(const std::exception &error)
{
    const auto *boostError = dynamic_cast<const boost::exception *>(&error);
    const std::uint16_t *status = boostError ? boost::get_error_info<card::tag_status_code>(*boostError) : nullptr;
    return status ? *status : -1;
}

inline std::string errorTextOf(const std::exception &error)
{
    const auto *boostError = dynamic_cast<const boost::exception *>(&error);
    const char *const *text = boostError ? boost::get_error_info<card::tag_error_text>(*boostError) : nullptr;
    return text ? *text : "";
}

// A channel that reports no command-length limit, as the service program's
// slot channel does; everything else goes to the scripted channel.
class UnlimitedChannel final : public card::IChannel
{
public:
    explicit UnlimitedChannel(card::testing::ScriptedChannel &inner) : inner_(inner) {}
    card::IChannel &setMode(int mode) override { return inner_.setMode(mode); }
    card::Response operator<<(const card::Apdu &apdu) const override { return inner_ << apdu; }
    std::uint16_t getMaxResponseLength(std::uint16_t) const override { return 0xFFFF; }
    std::uint16_t getMaxCommandLength(std::uint16_t) const override { return 0xFFFF; }
    std::string getProtocol() const override { return inner_.getProtocol(); }
    std::uint8_t getLogicalChannel() const override { return 0; }
    int getMode() const override { return inner_.getMode(); }
    const std::string getProperty(const std::string &key) const override { return inner_.getProperty(key); }
    const std::map<std::string, std::string> &getProperties() const override { return inner_.getProperties(); }

private:
    card::testing::ScriptedChannel &inner_;
};

} // namespace applettest
