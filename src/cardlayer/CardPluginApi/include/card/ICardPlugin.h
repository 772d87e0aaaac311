#ifndef CARD_ICARDPLUGIN_H
#define CARD_ICARDPLUGIN_H

#include <boost/shared_ptr.hpp>

#include "card/ICard.h"
#include "card/IChannel.h"
#include "plugin/IPlugin.h"
#include "qv/Buffer.h"
#include "qv/Visibility.h"

namespace card
{

// A plug-in of type "card": drivers for card operating systems. The host
// uses the object that the plug-in creates as this interface; plugin::IPlugin
// is its only base.
class QV_VISIBLE ICardPlugin : public plugin::IPlugin
{
public:
    ~ICardPlugin() override = default;

    // A card object for the card in the slot, or an empty pointer when the
    // plug-in knows no card type for it. The channel is the slot's.
    virtual boost::shared_ptr<ICard> createCard(IChannel &channel, const qv::Buffer &atr) = 0;
};

} // namespace card

#endif
