#ifndef TARVO_APPLET_TARVOAPPLETPLUGIN_H
#define TARVO_APPLET_TARVOAPPLETPLUGIN_H

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "card/IAppletPlugin.h"

namespace tarvo
{

// Makes the applet object of one AID over the channel on which that applet
// has just been selected.
using AppletFactory = std::function<boost::shared_ptr<card::IApplet>(card::IChannel &)>;
// Raw AID bytes to factory, in ascending byte order of the AIDs.
using AppletRegistry = std::map<std::string, AppletFactory>;

// The applets this plug-in knows; filled during static initialisation and
// never changed afterwards.
const AppletRegistry &appletRegistry();

// The applet factory: the PKCS#15 applet's service object with its command
// object, read from the applet selected on `channel`.
boost::shared_ptr<card::IApplet> makeApplet(card::IChannel &channel, const std::string &aid);

// The plug-in object: no state, no configuration.
class TarvoAppletPlugin : public card::IAppletPlugin
{
public:
    ~TarvoAppletPlugin() override;

    void initialize(plugin::IContext &context) override;
    void start() override;
    void stop() override;
    void finalize() override;

    // For each known applet in AID order: select it through the card, then
    // build its object. An applet that the card or the applet refuses (a
    // card::CardException) is skipped quietly; transport failures leave.
    std::vector<boost::shared_ptr<card::IApplet>> getApplets(card::IChannel &channel,
                                                             const boost::shared_ptr<card::ICard> &card) const override;
};

} // namespace tarvo

#endif
