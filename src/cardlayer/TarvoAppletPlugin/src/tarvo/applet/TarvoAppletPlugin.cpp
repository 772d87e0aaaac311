#include "tarvo/applet/TarvoAppletPlugin.h"

#include <typeinfo>

#include "card/CardException.h"
#include "qv/Log.h"
#include "tarvo/applet/TarvoQVAppletService.h"

namespace tarvo
{

namespace
{

// A0 00 00 00 63 "PKCS-15": the zero bytes need the explicit length.
const unsigned char pkcs15AppletAid[] = {0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};

AppletRegistry buildRegistry()
{
    AppletRegistry registry;
    const std::string aid(reinterpret_cast<const char *>(pkcs15AppletAid), sizeof pkcs15AppletAid);
    registry[aid] = [aid](card::IChannel &channel) { return makeApplet(channel, aid); };
    return registry;
}

const AppletRegistry registry = buildRegistry();

} // namespace

const AppletRegistry &appletRegistry()
{
    return registry;
}

boost::shared_ptr<card::IApplet> makeApplet(card::IChannel &channel, const std::string &aid)
{
    // The service's memory is allocated before the command object, and the
    // service owns the command object from the start of its construction:
    // no path leaks or deletes it twice.
    return boost::shared_ptr<card::IApplet>(
        new qvapplet::TarvoQVAppletService(channel, new qvapplet::TarvoQVApplet(), aid));
}

TarvoAppletPlugin::~TarvoAppletPlugin() = default;

void TarvoAppletPlugin::initialize(plugin::IContext &) {}

void TarvoAppletPlugin::start() {}

void TarvoAppletPlugin::stop() {}

void TarvoAppletPlugin::finalize() {}

std::vector<boost::shared_ptr<card::IApplet>>
TarvoAppletPlugin::getApplets(card::IChannel &channel, const boost::shared_ptr<card::ICard> &card) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    std::vector<boost::shared_ptr<card::IApplet>> applets;
    for (const auto &[aid, factory] : appletRegistry()) {
        try {
            card->selectApplication(channel, aid);
            applets.push_back(factory(channel));
        } catch (const card::CardException &) {
            // Not on this card, or not usable: the next applet.
        }
    }
    return applets;
}

} // namespace tarvo
