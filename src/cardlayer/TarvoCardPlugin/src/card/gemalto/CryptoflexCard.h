/*
 * Declares a concrete card object that cannot be derived from and that takes its description from
 * its base.
 */
#ifndef CARD_GEMALTO_CRYPTOFLEXCARD_H
#define CARD_GEMALTO_CRYPTOFLEXCARD_H

#include "card/gemalto/AbstractGemaltoCard.h"

namespace card
{
namespace gemalto
{

// The "Cryptoflex" model.
class CryptoflexCard final : public gemalto::AbstractGemaltoCard
{
public:
    // With an empty cplc the constructor sends commands over channel.
    CryptoflexCard(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc);
    ~CryptoflexCard() override;
};

} // namespace gemalto
} // namespace card

#endif
