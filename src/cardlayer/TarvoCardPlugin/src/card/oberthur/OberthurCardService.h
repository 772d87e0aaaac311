#ifndef CARD_OBERTHUR_OBERTHURCARDSERVICE_H
#define CARD_OBERTHUR_OBERTHURCARDSERVICE_H

#include <memory>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "card/javacard/PlainJavaCardService.h"
#include "card/oberthur/AbstractOberthurCard.h"

namespace card
{
namespace oberthur
{

// The service of the Oberthur Java cards ("Card", "AppletManagementService").
// It must be owned by a boost::shared_ptr before anyone looks it up.
class OberthurCardService final : public javacard::PlainJavaCardService,
                                  public boost::enable_shared_from_this<OberthurCardService>
{
public:
    explicit OberthurCardService(std::unique_ptr<AbstractOberthurCard> familyCard);
    ~OberthurCardService() override;

    boost::shared_ptr<IBaseInterface> getSelf() override;
    boost::shared_ptr<const IBaseInterface> getSelf() const override;

private:
    javacard::PlainJavaCardChannel *newBasicChannel(boost::shared_ptr<IChannel> channel) const override;
};

} // namespace oberthur
} // namespace card

#endif
