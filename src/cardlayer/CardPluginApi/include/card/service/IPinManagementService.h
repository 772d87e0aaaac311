#ifndef CARD_SERVICE_IPINMANAGEMENTSERVICE_H
#define CARD_SERVICE_IPINMANAGEMENTSERVICE_H

#include <cstdint>

#include "card/IBaseInterface.h"
#include "card/IChannel.h"
#include "card/service/PinRef.h"
#include "qv/Buffer.h"
#include "qv/Visibility.h"

namespace card
{
namespace service
{

// PINs on the card (service name "PinManagementService").
class QV_VISIBLE IPinManagementService : public virtual IBaseInterface
{
public:
    // Two values read from the card, passed through as each service fills them.
    struct PinInfo {
        std::uint16_t value1;
        std::uint16_t value2;
    };

    virtual void verifyPin(IChannel &channel, const PinRef &pin, const qv::Buffer &value) const = 0;
    // The new value before the current one.
    virtual void changePin(IChannel &channel, const PinRef &pin, const qv::Buffer &newValue,
                           const qv::Buffer &currentValue) const = 0;
    virtual void unblockPin(IChannel &channel, const PinRef &pin, const qv::Buffer &value) const = 0;
    // Drops the verified state of the PIN.
    virtual void deauthenticatePin(IChannel &channel, const PinRef &pin) const = 0;
    virtual PinInfo getPinInfo(IChannel &channel, const PinRef &pin) const = 0;
};

} // namespace service
} // namespace card

#endif
