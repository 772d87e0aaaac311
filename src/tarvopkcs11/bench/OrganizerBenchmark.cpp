// The organizer's start-up over the fake card service: the remote calls of
// the start-up enumeration for no reader, empty readers, a card whose
// management application lists nothing, one and two accepted applications,
// and the time beyond the quiet second. The differences between the rows
// give the calls per reader and per application.
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "Configuration.h"
#include "OrganizerTestSupport.h"
#include "P11Organizer.h"

namespace
{

namespace fakehub = p11test::fakehub;
using namespace p11test;

struct Scenario {
    const char *name;
    int readers;
    bool card;
    std::vector<std::string> listed;
};

void measure(const Scenario &scenario)
{
    fakehub::reset();
    writeOrganizerConfiguration();
    std::vector<fakehub::Notification> enumeration;
    for (int reader = 0; reader < scenario.readers; ++reader) {
        addReader(reader);
        enumeration.push_back({1, readerPath(reader)});
    }
    if (scenario.card) {
        addCard(0, scenario.listed);
        // The service's order: the reader, then its subtree parents first.
        enumeration.insert(enumeration.begin() + 1, {3, cardPath(0)});
        enumeration.insert(enumeration.begin() + 2, {5, appPath(0, MANAGEMENT)});
        for (std::size_t i = 0; i < scenario.listed.size(); ++i)
            enumeration.insert(enumeration.begin() + 3 + static_cast<long>(i), {5, appPath(0, scenario.listed[i])});
    }
    fakehub::setEnumeration(enumeration);
    fakehub::clearJournal();
    const auto begin = std::chrono::steady_clock::now();
    auto organizer = pkcs11::P11Organizer::instance(true);
    const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    std::map<std::string, int> calls;
    for (const auto &call : fakehub::journal())
        ++calls[call.function];
    int total = 0, waits = calls["CardApplicationNotify"];
    for (const auto &entry : calls)
        total += entry.second;
    std::printf("%-44s %5.1f ms beyond 1 s, %zu slots, %3d remote calls (%d notification waits):", scenario.name,
                took - 1000.0, organizer->getSlotList(false).size(), total, waits);
    for (const auto &entry : calls)
        if (entry.first != "CardApplicationNotify")
            std::printf(" %s %d", entry.first.c_str(), entry.second);
    std::printf("\n");
    organizer.reset();
    pkcs11::P11Organizer::shutDown();
    pkcs11::Configuration::destroyInstance();
}

} // namespace

int main()
{
    const std::vector<Scenario> scenarios = {
        {"no reader", 0, false, {}},
        {"one empty reader", 1, false, {}},
        {"two empty readers", 2, false, {}},
        {"card, management application lists nothing", 1, true, {}},
        {"card with one accepted application", 1, true, {APP_1}},
        {"card with two accepted applications", 1, true, {APP_1, APP_2}},
        {"two accepted and one refused application", 1, true, {APP_1, APP_2, OTHER_APP}},
    };
    for (const auto &scenario : scenarios)
        measure(scenario);
    fakehub::reset();
    return 0;
}
