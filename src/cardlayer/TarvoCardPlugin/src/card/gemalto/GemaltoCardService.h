#ifndef CARD_GEMALTO_GEMALTOCARDSERVICE_H
#define CARD_GEMALTO_GEMALTOCARDSERVICE_H

#include <memory>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "card/gemalto/AbstractGemaltoCard.h"
#include "card/javacard/PlainJavaCardService.h"

namespace card
{
namespace gemalto
{

// The service of the Gemalto Java cards ("Card", "AppletManagementService").
// It must be owned by a boost::shared_ptr before anyone looks it up.
class GemaltoCardService final : public javacard::PlainJavaCardService,
                                 public boost::enable_shared_from_this<GemaltoCardService>
{
public:
    explicit GemaltoCardService(std::unique_ptr<AbstractGemaltoCard> familyCard);
    ~GemaltoCardService() override;

    boost::shared_ptr<IBaseInterface> getSelf() override;
    boost::shared_ptr<const IBaseInterface> getSelf() const override;

private:
    javacard::PlainJavaCardChannel *newBasicChannel(boost::shared_ptr<IChannel> channel) const override;
};

} // namespace gemalto
} // namespace card

#endif
