/*
 * Lets a test satisfy a card::IChannel parameter with fixed answers, so that code under test can
 * hold or hand on a channel but is caught at the first exchange it tries.
 */
#ifndef ISOTEST_NULLCHANNEL_H
#define ISOTEST_NULLCHANNEL_H

#include <map>
#include <stdexcept>
#include <string>

#include "card/IChannel.h"

namespace isotest
{

// A channel for code that only passes its channel on: every exchange fails.
class NullChannel : public card::IChannel
{
public:
    // The mode passed in is dropped, so getMode still gives 0 after setMode(1).
    card::IChannel &setMode(int) override { return *this; }
    card::Response operator<<(const card::Apdu &) const override { throw std::logic_error("no card behind"); }
    std::uint16_t getMaxResponseLength(std::uint16_t wanted) const override { return wanted; }
    std::uint16_t getMaxCommandLength(std::uint16_t wanted) const override { return wanted; }
    std::string getProtocol() const override { return "T=1"; }
    std::uint8_t getLogicalChannel() const override { return 0; }
    int getMode() const override { return 0; }
    const std::string getProperty(const std::string &) const override { return {}; }
    // Nothing fills the map; it is a member because the reference handed out has to outlive the
    // call.
    const std::map<std::string, std::string> &getProperties() const override { return m_properties; }

private:
    std::map<std::string, std::string> m_properties;
};

} // namespace isotest

#endif
