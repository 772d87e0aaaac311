#ifndef APP_PKCS15_P15APPLICATIONPLUGIN_H
#define APP_PKCS15_P15APPLICATIONPLUGIN_H

#include <string>
#include <vector>

#include "app/IApplicationPlugin.h"

namespace app
{
namespace pkcs15
{

// The plug-in object: offers the PKCS#15 application of a card or of an
// applet when it can be selected and holds EF.CardStatus.
class P15ApplicationPlugin : public IApplicationPlugin
{
public:
    P15ApplicationPlugin();
    ~P15ApplicationPlugin() override;

    // Takes the INI file's path from "plugin.conf"; without it the path
    // stays empty.
    void initialize(plugin::IContext &context) override;
    void start() override;
    void stop() override;
    void finalize() override;

    // The card argument is not used: the application lives in the applet.
    std::vector<boost::shared_ptr<IApplication>> getApplications(const boost::shared_ptr<const card::ICard> &card,
                                                                 const boost::shared_ptr<card::IApplet> &applet,
                                                                 card::IChannel &channel) const override;
    std::vector<boost::shared_ptr<IApplication>> getApplications(const boost::shared_ptr<const card::ICard> &card,
                                                                 card::IChannel &channel) const override;

    const std::string &getConfigPath() const { return configPath; }

private:
    std::string configPath;
};

} // namespace pkcs15
} // namespace app

#endif
