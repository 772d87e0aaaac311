#ifndef CARD_IAPPLET_H
#define CARD_IAPPLET_H

#include <cstdint>
#include <string>
#include <vector>

#include "card/IBaseInterface.h"
#include "qv/Buffer.h"
#include "qv/Visibility.h"

namespace card
{

class IChannel;
class InitSpec;

// An applet that an applet plug-in found on a card. The plug-in makes the
// objects; the service calls them across the plug-in boundary.
class QV_VISIBLE IApplet : public virtual IBaseInterface
{
public:
    struct PinLengthLimits {
        std::uint16_t minLength = 0;
        std::uint16_t maxLength = 0;
    };

    ~IApplet() override = default;

    virtual const qv::Buffer &getAID() const = 0;
    virtual const qv::Buffer &getInfoData() const = 0;
    virtual const std::string &getName() const = 0;
    // The applet's fixed type text.
    virtual const std::string &getFamily() const = 0;
    virtual const std::string &getVersion() const = 0;
    virtual const std::string &getManufacturer() const = 0;
    virtual bool isFlagSet() const = 0;
    virtual const std::vector<std::string> &getAlgorithms() const = 0;
    virtual const PinLengthLimits &getPinLengthLimits() const = 0;
    virtual bool isInitialized() const = 0;
    virtual void initialize(IChannel &channel, const InitSpec &spec) = 0;
    virtual void select(IChannel &channel) = 0;
};

} // namespace card

#endif
