#ifndef CARD_TARVO_HALCYTE_HALCYTE30CARDSERVICE_H
#define CARD_TARVO_HALCYTE_HALCYTE30CARDSERVICE_H

#include <memory>

#include "card/tarvo/halcyte/Halcyte3xCardService.h"

namespace card
{
namespace tarvo
{
namespace halcyte
{

// The service of the Halcyte 3.0 and 3.1 cards; it differs from the 3.x
// service only in the personalisation.
class Halcyte30CardService final : public Halcyte3xCardService
{
public:
    explicit Halcyte30CardService(std::unique_ptr<AbstractHalcyte3xCard> ownedCard);
    ~Halcyte30CardService() override;

    // The 3.0/3.1 personalisation script.
    void initialize(IChannel &channel, const InitSpec &spec) override;
};

} // namespace halcyte
} // namespace tarvo
} // namespace card

#endif
