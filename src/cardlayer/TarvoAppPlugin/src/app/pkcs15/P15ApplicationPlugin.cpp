#include "app/pkcs15/P15ApplicationPlugin.h"

#include <memory>

#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

#include "app/ApplicationException.h"
#include "app/pkcs15/P15Application.h"
#include "card/Apdu.h"
#include "card/CardException.h"
#include "card/Response.h"
#include "plugin/IContext.h"
#include "qv/Log.h"

namespace app
{
namespace pkcs15
{

namespace
{

const char LABEL[] = "Tarvo PKCS#15 Application";

// SELECT EF.CardStatus (9999) under the application, no answer data wanted.
// Any 61xx or 9Fxx counts as found, as 9000 does.
void selectEFCardStatus(card::IChannel &channel)
{
    const std::uint8_t cardStatus[] = {0x99, 0x99};
    const card::Apdu command(0x00, 0xA4, 0x02, 0x0C, qv::Buffer(cardStatus, sizeof cardStatus));
    const card::Response answer = channel.setMode(0) << command;
    const std::uint16_t sw = answer.getSW();
    if (sw == 0x9000 || answer.getSW1() == 0x61 || answer.getSW1() == 0x9F)
        return;
    BOOST_THROW_EXCEPTION(card::CardException() << card::tag_command("Select") << card::tag_status_code(sw));
}

// The application when it is there; an application or card failure means
// it is not. Anything else (a transport failure among it) goes to the caller.
template <class Source>
std::vector<boost::shared_ptr<IApplication>> discover(const Source &source, const std::string &configPath,
                                                      card::IChannel &channel)
{
    std::vector<boost::shared_ptr<IApplication>> result;
    try {
        std::unique_ptr<P15Application> application(new P15Application(source, LABEL, configPath));
        application->select(channel);
        selectEFCardStatus(channel);
        // Other plug-ins look at the card before the service uses the
        // application: its first re-selection must reach the card.
        application->forgetSelection();
        // The shared pointer also sets the object's shared-from-this link.
        result.push_back(boost::shared_ptr<P15Application>(application.release()));
    } catch (const ApplicationException &) {
        result.clear();
    } catch (const card::CardException &) {
        result.clear();
    }
    return result;
}

} // namespace

P15ApplicationPlugin::P15ApplicationPlugin() = default;

P15ApplicationPlugin::~P15ApplicationPlugin() = default;

void P15ApplicationPlugin::initialize(plugin::IContext &context)
{
    if (const boost::optional<std::string> path = context.getValue("plugin.conf"))
        configPath = *path;
}

void P15ApplicationPlugin::start() {}

void P15ApplicationPlugin::stop() {}

void P15ApplicationPlugin::finalize() {}

std::vector<boost::shared_ptr<IApplication>>
P15ApplicationPlugin::getApplications(const boost::shared_ptr<const card::ICard> &,
                                      const boost::shared_ptr<card::IApplet> &applet, card::IChannel &channel) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    return discover(applet, configPath, channel);
}

std::vector<boost::shared_ptr<IApplication>>
P15ApplicationPlugin::getApplications(const boost::shared_ptr<const card::ICard> &card, card::IChannel &channel) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    return discover(card, configPath, channel);
}

} // namespace pkcs15
} // namespace app
