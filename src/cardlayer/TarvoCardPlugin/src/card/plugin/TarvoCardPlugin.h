#ifndef CARD_PLUGIN_TARVOCARDPLUGIN_H
#define CARD_PLUGIN_TARVOCARDPLUGIN_H

#include <string>

#include <boost/shared_ptr.hpp>

#include "card/ICard.h"
#include "card/ICardPlugin.h"
#include "card/IChannel.h"
#include "plugin/IContext.h"
#include "qv/Buffer.h"

namespace card
{

// The card plug-in: names an inserted card from its ATR and the answers to
// the probe commands of the recognition file, then builds the card object
// registered under that name. Which ATRs and answers mean which card lives
// only in the recognition file, which is read anew for every card.
class TarvoCardPlugin final : public ICardPlugin
{
public:
    TarvoCardPlugin();
    ~TarvoCardPlugin() override;
    TarvoCardPlugin(const TarvoCardPlugin &) = delete;
    TarvoCardPlugin &operator=(const TarvoCardPlugin &) = delete;

    // Takes the recognition file's path from "plugin.conf" when present.
    void initialize(plugin::IContext &context) override;
    void start() override;
    void stop() override;
    void finalize() override;

    // Keeps all its state in the call, so slots may be served at once.
    boost::shared_ptr<ICard> createCard(IChannel &channel, const qv::Buffer &atr) override;

    const std::string &getConfigPath() const { return configPath; }

private:
    std::string configPath;
};

} // namespace card

#endif
