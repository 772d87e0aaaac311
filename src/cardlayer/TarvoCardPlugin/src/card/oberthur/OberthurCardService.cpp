#include "card/oberthur/OberthurCardService.h"

#include <utility>

namespace card
{
namespace oberthur
{

namespace
{

class OberthurCardChannel final : public javacard::PlainJavaCardChannel
{
public:
    using PlainJavaCardChannel::PlainJavaCardChannel;
};

} // namespace

OberthurCardService::OberthurCardService(std::unique_ptr<AbstractOberthurCard> familyCard)
    : PlainJavaCardService(std::unique_ptr<javacard::gp::AbstractGlobalPlatformCard>(std::move(familyCard)))
{
}

OberthurCardService::~OberthurCardService() = default;

boost::shared_ptr<IBaseInterface> OberthurCardService::getSelf()
{
    return shared_from_this();
}

boost::shared_ptr<const IBaseInterface> OberthurCardService::getSelf() const
{
    return shared_from_this();
}

javacard::PlainJavaCardChannel *OberthurCardService::newBasicChannel(boost::shared_ptr<IChannel> channel) const
{
    return new OberthurCardChannel(std::move(channel), getCard());
}

} // namespace oberthur
} // namespace card
