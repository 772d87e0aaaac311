// Stands for a card plug-in: transmits through the host's channel and catches
// the host's channel error by its type.
#include <string>

#include <boost/exception/get_error_info.hpp>

#include "card/Apdu.h"
#include "card/CardException.h"
#include "card/IChannel.h"

// The status word, or -1 with the channel error's cause in `cause`.
extern "C" __attribute__((visibility("default"))) int
channelUserTransmit(const card::IChannel &channel, const unsigned char *bytes, unsigned long length, std::string *cause)
{
    try {
        card::Response response = channel << card::Apdu(qv::Buffer(bytes, length));
        return response.getSW();
    } catch (const card::ChannelException &e) {
        const std::string *text = boost::get_error_info<card::tag_cause>(e);
        *cause = text ? *text : "(no cause)";
        return -1;
    }
}
