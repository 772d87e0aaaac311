/*
 * Declares a concrete Gemalto card object that adds only its own model text to the shared
 * description.
 */
#ifndef CARD_GEMALTO_CYBERFLEXACCESS64KCARD_H
#define CARD_GEMALTO_CYBERFLEXACCESS64KCARD_H

#include "card/gemalto/AbstractGemaltoCard.h"

namespace card
{
namespace gemalto
{

// The "CyberflexAccess64K" model.
class CyberflexAccess64KCard final : public gemalto::AbstractGemaltoCard
{
public:
    // The channel is used during construction, to learn the protocol and perhaps to read CPLC
    // data.
    CyberflexAccess64KCard(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc);
    ~CyberflexAccess64KCard() override;
};

} // namespace gemalto
} // namespace card

#endif
