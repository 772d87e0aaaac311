#ifndef CARD_SERVICE_ICARDMANAGEMENTSERVICE_H
#define CARD_SERVICE_ICARDMANAGEMENTSERVICE_H

#include "card/IBaseInterface.h"
#include "card/IChannel.h"
#include "card/InitSpec.h"
#include "qv/Buffer.h"
#include "qv/Visibility.h"

namespace card
{
namespace service
{

// Personalisation of a file-system card (service name "CardManagementService").
class QV_VISIBLE ICardManagementService : public virtual IBaseInterface
{
public:
    virtual bool isInitialized() = 0;
    virtual void initialize(IChannel &channel, const InitSpec &spec) = 0;
    virtual void selectMF(IChannel &channel) = 0;
    virtual void deleteMF(IChannel &channel) = 0;
};

} // namespace service
} // namespace card

#endif
