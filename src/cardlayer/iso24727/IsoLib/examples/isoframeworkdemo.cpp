// A small program over the framework, run in process: registers itself as a
// client, prints every card-application path with a summary of its
// capability record, then prints notifications as cards come and go until
// SIGINT or SIGTERM.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <unistd.h>

#include "iso24727/Framework.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/PathCapabilities.h"

namespace
{

volatile std::sig_atomic_t g_stop = 0;

void onSignal(int)
{
    g_stop = 1;
}

std::string text(const PathCapabilities *record, std::size_t offset)
{
    const char *start = reinterpret_cast<const char *>(record) + offset;
    return std::string(start, strnlen(start, iso24727::capabilities::TEXT_SIZE));
}

// An application's name is its identifier's bytes.
std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

std::string summary(const iso24727::Framework &framework, unsigned long self, const std::string &path)
{
    try {
        auto capabilities = framework.getObjectCapabilities(self, path);
        if (!capabilities)
            return "no capability record";
        PathCapabilities *record = nullptr;
        capabilities->translate(record);
        std::string line;
        switch (record->type) {
        case iso24727::capabilities::SLOT_TYPE:
            line = "slot of reader \"" + text(record, 8) + "\"";
            break;
        case iso24727::capabilities::CARD_TYPE:
            line = "card \"" + text(record, 264) + "\"";
            break;
        default:
            line = "application " + hex(text(record, 8)) + " label \"" + text(record, 268) + "\"";
            break;
        }
        std::free(record);
        return line;
    } catch (const std::exception &e) {
        return std::string("capabilities failed: ") + e.what();
    }
}

} // namespace

int main()
{
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    const unsigned long self = static_cast<unsigned long>(::getpid());
    try {
        auto framework = iso24727::Framework::getInstance(true);
        framework->allocateRessources(self, 1);
        for (const auto &path : framework->getCardApplicationPaths(self, {}))
            std::cout << path << ": " << summary(*framework, self, path) << std::endl;
        const unsigned long handle = framework->openNotificationConnection(self, "");
        auto notifications = framework->getNotificationConnection(self, handle);
        iso24727::NotificationEntry entry;
        while (!g_stop) {
            notifications->getNextEvent(500, entry);
            if (entry.code == NOTIFY_TIME_OUT)
                continue;
            std::cout << "event " << entry.code << " " << entry.path;
            if (entry.code == NOTIFY_CARD_ADDED || entry.code == NOTIFY_APPLICATION_ADDED)
                std::cout << ": " << summary(*framework, self, entry.path);
            std::cout << std::endl;
            if (entry.code == NOTIFY_INTERRUPTED)
                break;
        }
        framework->releaseRessources(self);
    } catch (const iso24727::FrameworkException &e) {
        std::cerr << "isoframeworkdemo: " << e.what() << " (" << e.code << ")" << std::endl;
        return 1;
    } catch (const std::exception &e) {
        std::cerr << "isoframeworkdemo: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
