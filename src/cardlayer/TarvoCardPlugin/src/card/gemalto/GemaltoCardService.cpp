/*
 * Adapts the plain Java card service to Gemalto cards: it hands the card object to the base, which
 * owns it, and supplies the channel type and the shared pointer to itself.
 */
#include "card/gemalto/GemaltoCardService.h"

#include <utility>

namespace card
{
namespace gemalto
{

namespace
{

class GemaltoCardChannel final : public javacard::PlainJavaCardChannel
{
public:
    using PlainJavaCardChannel::PlainJavaCardChannel;
};

} // namespace

GemaltoCardService::GemaltoCardService(std::unique_ptr<AbstractGemaltoCard> familyCard)
    : PlainJavaCardService(std::unique_ptr<javacard::gp::AbstractGlobalPlatformCard>(std::move(familyCard)))
{
}

GemaltoCardService::~GemaltoCardService() = default;

boost::shared_ptr<IBaseInterface> GemaltoCardService::getSelf()
{
    // Works only while a boost::shared_ptr owns the service, so it must not be called from the
    // constructor.
    return shared_from_this();
}

boost::shared_ptr<const IBaseInterface> GemaltoCardService::getSelf() const
{
    return shared_from_this();
}

javacard::PlainJavaCardChannel *GemaltoCardService::newBasicChannel(boost::shared_ptr<IChannel> channel) const
{
    // The caller, openChannel, takes ownership of the raw pointer; the channel keeps a reference
    // to the card.
    return new GemaltoCardChannel(std::move(channel), getCard());
}

} // namespace gemalto
} // namespace card
