#ifndef CARD_IAPPLETPLUGIN_H
#define CARD_IAPPLETPLUGIN_H

#include <vector>

#include <boost/shared_ptr.hpp>

#include "card/IApplet.h"
#include "card/ICard.h"
#include "card/IChannel.h"
#include "plugin/IPlugin.h"
#include "qv/Visibility.h"

namespace card
{

// A plug-in of type "applet": finds its applets on a card. The host uses the
// object that the plug-in creates as this interface; plugin::IPlugin is its
// only base.
class QV_VISIBLE IAppletPlugin : public plugin::IPlugin
{
public:
    ~IAppletPlugin() override = default;

    // The applets of this plug-in present on the card, found over `channel`;
    // empty when there are none. Transport failures leave as
    // card::ChannelException.
    virtual std::vector<boost::shared_ptr<IApplet>> getApplets(IChannel &channel,
                                                               const boost::shared_ptr<ICard> &card) const = 0;
};

} // namespace card

#endif
