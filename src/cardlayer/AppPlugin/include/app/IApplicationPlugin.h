#ifndef APP_IAPPLICATIONPLUGIN_H
#define APP_IAPPLICATIONPLUGIN_H

#include <vector>

#include <boost/shared_ptr.hpp>

#include "app/IApplication.h"
#include "card/IApplet.h"
#include "card/ICard.h"
#include "card/IChannel.h"
#include "plugin/IPlugin.h"
#include "qv/Visibility.h"

namespace app
{

// A plug-in of type "application": turns cards and applets into card
// applications. The host uses the object that the plug-in creates as this
// interface; plugin::IPlugin is its only base.
class QV_VISIBLE IApplicationPlugin : public plugin::IPlugin
{
public:
    ~IApplicationPlugin() override = default;

    // The applications this plug-in offers inside the applet; possibly none.
    virtual std::vector<boost::shared_ptr<IApplication>>
    getApplications(const boost::shared_ptr<const card::ICard> &card, const boost::shared_ptr<card::IApplet> &applet,
                    card::IChannel &channel) const = 0;
    // The applications this plug-in offers on the card itself; possibly none.
    virtual std::vector<boost::shared_ptr<IApplication>>
    getApplications(const boost::shared_ptr<const card::ICard> &card, card::IChannel &channel) const = 0;
};

} // namespace app

#endif
