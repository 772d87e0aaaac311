#ifndef ISO24727_SLOTCAPABILITIES_H
#define ISO24727_SLOTCAPABILITIES_H

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "ifd/ITerminal.h"
#include "iso24727/IObjectCapabilities.h"
#include "iso24727/PathCapabilities.h"

namespace iso24727
{

// A slot's reader information, read from the terminal at construction.
class QV_VISIBLE SlotCapabilities : public IObjectCapabilities
{
public:
    SlotCapabilities(const boost::shared_ptr<ifd::ITerminal> &terminal, unsigned int slot);
    // A new record of the slot form, allocated with calloc; release it with free.
    void translate(PathCapabilities *&record) override;

    // The leading decimal number of the text (0 without one), clamped to the
    // signed 32-bit range.
    static std::int32_t toNumber(const std::string &text);

private:
    std::string m_name;
    std::string m_pluginType;
    std::string m_vendorName;
    std::string m_vendorType;
    std::string m_vendorSerial;
    std::int32_t m_firmware;
    std::string m_channelType;
    std::int32_t m_channelPort;
    std::string m_slot;
    std::uint32_t m_flags;
};

} // namespace iso24727

#endif
