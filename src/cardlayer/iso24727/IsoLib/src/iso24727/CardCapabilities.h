#ifndef ISO24727_CARDCAPABILITIES_H
#define ISO24727_CARDCAPABILITIES_H

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "card/ICard.h"
#include "iso24727/IObjectCapabilities.h"
#include "iso24727/PathCapabilities.h"

namespace iso24727
{

// A card's description, read at construction; the extra information may
// send commands through `channel`, under the caller's card transaction.
class QV_VISIBLE CardCapabilities : public IObjectCapabilities
{
public:
    CardCapabilities(const boost::shared_ptr<card::ICard> &card, card::IChannel &channel);
    // A new record of the card form, allocated with calloc; release it with free.
    void translate(PathCapabilities *&record) override;

private:
    qv::Buffer m_atr;
    std::string m_name;
    std::string m_lifeCycle;
    std::string m_serial;
    std::string m_protocol;
    std::uint32_t m_flags;
    card::ICard::PinLengthRange m_pinRange;
    card::ICard::ExtraInfo m_extra;
};

} // namespace iso24727

#endif
