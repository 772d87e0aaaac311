// Prints the card readers that the reader layer reports, their properties
// and the ATR of every card as cards come and go, and what the card plug-ins
// make of each inserted card: its name, operating system, serial number and
// manufacturer.
//
//   ifdmonitor [SECONDS]
//
// Runs until SIGINT or SIGTERM, or for SECONDS when given. The providers
// come from the IFD block of Quorvane.conf; the card plug-ins are those the
// plug-in repository finds in the library directory.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include <boost/enable_shared_from_this.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/make_shared.hpp>

#include "card/ICardPlugin.h"
#include "ifd/IFDContext.h"
#include "iso24727/management/APDUChannel.h"
#include "iso24727/management/plugin/PluginRepository.h"

namespace
{

std::mutex g_output;

void say(const std::string &line)
{
    std::lock_guard<std::mutex> guard(g_output);
    std::cout << line << std::endl;
}

class Monitor : public ifd::event::ITerminalRegistryListener,
                public ifd::event::ITerminalEventListener,
                public boost::enable_shared_from_this<Monitor>
{
public:
    explicit Monitor(std::vector<boost::shared_ptr<plugin::IPlugin>> cardPlugins) : plugins(std::move(cardPlugins)) {}

    void terminalArrived(const boost::shared_ptr<ifd::ITerminal> &terminal) override
    {
        std::string text =
            "reader arrived: " + terminal->getName() + " (" + std::to_string(terminal->getSlotCount()) + " slot(s))";
        for (const auto &property : terminal->getProperties())
            text += "\n    " + property.first + " = " + property.second;
        say(text);
        terminal->addTerminalEventListener(shared_from_this(), true);
    }
    void terminalGone(const boost::shared_ptr<ifd::ITerminal> &terminal) override
    {
        say("reader gone: " + terminal->getName());
    }
    void slotStateChanged(const ifd::event::SlotEvent &event) override
    {
        const std::string where = event.terminal->getName() + " slot " + std::to_string(event.slot);
        if (event.state == ifd::event::SlotEvent::Removed) {
            say("card removed: " + where);
            return;
        }
        std::string atr;
        boost::shared_ptr<ifd::IConnectionChannel> connection;
        try {
            connection = event.terminal->connect(event.slot, false, false);
            atr = connection->getATR().toString() + " " + connection->getProtocol();
        } catch (const std::exception &e) {
            atr = std::string("(no connection: ") + e.what() + ")";
        }
        say(std::string(event.state == ifd::event::SlotEvent::Reset ? "card reset: " : "card inserted: ") + where +
            " ATR " + atr);
        if (connection)
            describe(connection, where);
    }

private:
    // What each card plug-in recognises in the card.
    void describe(const boost::shared_ptr<ifd::IConnectionChannel> &connection, const std::string &where)
    {
        try {
            iso24727::management::APDUChannel channel(connection);
            for (const auto &plugin : plugins) {
                auto *cards = dynamic_cast<card::ICardPlugin *>(plugin.get());
                const boost::shared_ptr<card::ICard> card = cards->createCard(channel, channel.getATR());
                if (!card) {
                    say("    " + where + ": no card type known");
                    continue;
                }
                say("    " + where + ": " + card->getName() + ", operating system " + card->getOperatingSystem() +
                    ", serial number " + card->getSerialNumber() + ", manufacturer " + card->getManufacturer());
            }
        } catch (const std::exception &e) {
            say("    " + where + ": not recognised (" + e.what() + ")");
        }
    }

    std::vector<boost::shared_ptr<plugin::IPlugin>> plugins;
};

} // namespace

int main(int argc, char **argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 0;
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGALRM);
    // Blocked before any thread starts, so only sigwait below sees them.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    try {
        say("waiting for the reader service...");
        const auto repository = iso24727::management::plugin::PluginRepository::create();
        boost::shared_ptr<ifd::IFDContext> context = ifd::IFDContext::getInstance();
        auto monitor = boost::make_shared<Monitor>(repository->getPlugins("card"));
        context->addTerminalRegistryListener(monitor, true);
        if (seconds > 0)
            alarm(static_cast<unsigned>(seconds));
        int signal = 0;
        sigwait(&stop, &signal);
        context->removeTerminalRegistryListener(monitor);
        context.reset();
        ifd::IFDContext::releaseInstance();
        say("stopped");
    } catch (const boost::exception &e) {
        std::cerr << "ifdmonitor: " << boost::diagnostic_information(e) << std::endl;
        return 1;
    } catch (const std::exception &e) {
        std::cerr << "ifdmonitor: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
