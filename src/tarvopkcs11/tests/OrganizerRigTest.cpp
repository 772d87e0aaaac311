// The organizer over the real client library and cardhub on the card rig:
// a Java card of the node manager's test plug-ins present at start-up,
// pulled and put back; cardhub killed under a running organizer; a start
// without readers, pcscd stopped and started, a start with two readers;
// two accepted applications, and cards pulled while their tokens are built;
// applications the AID list does not accept; a card of the card plug-in
// whose management application lists nothing, and the removals in the
// service's order. Each start prints the client library's calls it made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FailureOf.h"
#include "ListedSlots.h"
#include "P11Exception.h"
#include "P11Organizer.h"
#include "P11Slot.h"
#include "P11Token.h"
#include "TokenRigSupport.h"

namespace
{

using namespace p11rig;
using namespace std::chrono_literals;
using pkcs11::P11Organizer;

using p11test::failureOf;

class OrganizerRig : public ::testing::Test, protected RigService
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(prepare());
        ASSERT_TRUE(insertJavaCard()) << "the card's applications did not appear";
        // The applet's application B1 is accepted.
        writeAids("  {\n    B1\n  }\n");
    }
    void TearDown() override
    {
        organizer_.reset();
        P11Organizer::shutDown();
        finish();
    }

    // The first listed slot of the rig's reader 0 (or of another reader
    // slot path).
    std::shared_ptr<pkcs11::P11Slot> readerSlot(const std::string &hardwarePath = kSlot)
    {
        for (const auto &slot : p11test::listedSlots(*organizer_))
            if (slot->getHardwarePath() == hardwarePath)
                return slot;
        return nullptr;
    }
    // The listed slots of reader 0, by path.
    std::map<std::string, std::shared_ptr<pkcs11::P11Slot>> readerSlots()
    {
        std::map<std::string, std::shared_ptr<pkcs11::P11Slot>> slots;
        for (const auto &slot : p11test::listedSlots(*organizer_))
            if (slot->getHardwarePath() == kSlot)
                slots[slot->getPath()] = slot;
        return slots;
    }
    bool waitFor(const std::function<bool()> &condition)
    {
        for (int i = 0; i < 300; ++i) {
            if (condition())
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    std::vector<CK_SLOT_ID> drain()
    {
        std::vector<CK_SLOT_ID> ids;
        for (;;) {
            try {
                ids.push_back(organizer_->waitForSlotEvents(false));
            } catch (const P11Exception &) {
                return ids;
            }
        }
    }

    // A new organizer, and the client library's calls this process made
    // while it started (from the library's trace), printed by function.
    std::map<std::string, int> startCounted(const std::string &label)
    {
        qvtest::Environment::clearLog();
        organizer_ = P11Organizer::instance(true);
        std::map<std::string, int> calls;
        for (const std::string &message : ownMessages()) {
            const std::size_t at = message.find("__cdecl ");
            if (message.compare(0, 3, "++ ") != 0 || at == std::string::npos)
                continue;
            const std::string name = message.substr(at + 8);
            ++calls[name.substr(0, name.find('('))];
        }
        std::ostringstream line;
        line << "start-up calls, " << label << " (" << organizer_->getSlotList(false).size() << " slots):";
        for (const auto &entry : calls)
            line << ' ' << entry.first << ' ' << entry.second;
        std::cout << line.str() << std::endl;
        RecordProperty("calls: " + label, line.str());
        return calls;
    }
    // The notifications this process received since the log was cleared,
    // as code and the path's last element, in order.
    static std::vector<std::pair<int, std::string>> notifications()
    {
        std::vector<std::pair<int, std::string>> received;
        std::string path;
        for (const std::string &message : ownMessages()) {
            const std::size_t colon = message.find(':');
            if (colon == std::string::npos)
                continue;
            std::string value = message.substr(colon + 1);
            value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
            value.erase(0, value.find_first_not_of(' '));
            if (message.compare(0, 21, "- CardApplicationPath") == 0)
                path = value.substr(value.find_last_of('\\') + 1);
            else if (message.compare(0, 13, "- NotifyEvent") == 0)
                received.emplace_back(std::stoi(value), path);
        }
        return received;
    }
    // The log's messages of this process, blanks in front removed.
    static std::vector<std::string> ownMessages()
    {
        std::vector<std::string> messages;
        // The log writes the process id in five digits at least: "P01234".
        char process[32];
        std::snprintf(process, sizeof process, " P%05u ", static_cast<unsigned>(getpid()));
        std::istringstream in(qvtest::Environment::log());
        for (std::string raw; std::getline(in, raw);) {
            if (raw.find(process) == std::string::npos)
                continue;
            const std::string message = qvtest::Environment::messageOf(raw);
            const std::size_t at = message.find_first_not_of(' ');
            if (at == std::string::npos)
                continue;
            std::string text = message.substr(at);
            // A long parameter line goes on, indented, in lines of its own.
            if (text.size() > 2 && (text[0] == '+' || text[0] == '-') && text[1] == ' ' && text[2] == ' ' &&
                !messages.empty() && messages.back()[0] == text[0])
                messages.back() += text.substr(text.find_first_not_of(' ', 2));
            else
                messages.push_back(text);
        }
        return messages;
    }

    P11Organizer::Ptr organizer_;
};

TEST_F(OrganizerRig, CardPresentAtStartPulledAndPutBack)
{
    organizer_ = P11Organizer::instance(true);
    auto slot = readerSlot();
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->getPath(), application_);
    ASSERT_TRUE(slot->hasToken());
    EXPECT_EQ(slot->getToken()->getLeaf()->getPath(), application_);
    CK_SLOT_INFO info;
    slot->fillSlotInfo(&info);
    EXPECT_EQ(info.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | CKF_TOKEN_PRESENT);
    std::string name = recordText(kSlot, 8);
    name = name.substr(name.find('\\') + 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(info.slotDescription), 64), padded(name, 64));
    const CK_SLOT_ID id = slot->getSlotId();
    const auto startQueue = drain();
    EXPECT_EQ(std::count(startQueue.begin(), startQueue.end(), id), 0);

    // A blocking wait wakes for the card's removal.
    auto woken =
        std::async(std::launch::async, [organizer = organizer_] { return organizer->waitForSlotEvents(true); });
    ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 remove", true), 0);
    ASSERT_EQ(woken.wait_for(30s), std::future_status::ready);
    EXPECT_NE(woken.get(), 0u);
    ASSERT_TRUE(waitFor([&] {
        auto now = readerSlot();
        return now && !now->hasToken() && !now->isDetecting() && now->getPath() == kSlot;
    }));
    const auto removal = drain();
    EXPECT_GE(std::count(removal.begin(), removal.end(), readerSlot()->getSlotId()), 1);

    ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 insert detection:" + profile_, true), 0);
    ASSERT_TRUE(waitFor([&] {
        auto now = readerSlot();
        return now && now->hasToken() && now->getPath() == application_;
    }));
    const auto insertion = drain();
    EXPECT_GE(std::count(insertion.begin(), insertion.end(), readerSlot()->getSlotId()), 1);
    // One slot for the reader: the applet that is not initialised and the
    // management application are not accepted.
    const auto listed = p11test::listedSlots(*organizer_);
    EXPECT_EQ(
        std::count_if(listed.begin(), listed.end(),
                      [](const std::shared_ptr<pkcs11::P11Slot> &each) { return each->getHardwarePath() == kSlot; }),
        1);

    // The end, and a second organizer that sees the rig as it is.
    const auto before = std::chrono::steady_clock::now();
    organizer_.reset();
    P11Organizer::shutDown();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    organizer_ = P11Organizer::instance(true);
    ASSERT_NE(readerSlot(), nullptr);
    EXPECT_EQ(readerSlot()->getPath(), application_);
}

// The killed service's token goes at once and the waiter hears of it; the
// organizer reaches the service the client library starts again and the
// token comes back on the same slot, without a new organizer.
TEST_F(OrganizerRig, ServiceKilledUnderARunningOrganizer)
{
    organizer_ = P11Organizer::instance(true);
    drain();
    ASSERT_NE(readerSlot(), nullptr);
    const CK_SLOT_ID id = readerSlot()->getSlotId();
    ASSERT_TRUE(readerSlot()->hasToken());
    auto blocked = std::async(std::launch::async, [organizer = organizer_] {
        return failureOf([&] { organizer->waitForSlotEvents(true); });
    });
    std::this_thread::sleep_for(200ms);
    ASSERT_GE(stopService(SIGKILL), 1);
    ASSERT_EQ(blocked.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(blocked.get(), CKR_OK);
    ASSERT_TRUE(waitFor([&] {
        auto now = readerSlot();
        return now && now->hasToken() && now->getPath() == application_;
    }));
    EXPECT_EQ(readerSlot()->getSlotId(), id);
    EXPECT_FALSE(organizer_->isEventSourceLost());
    const auto back = drain();
    EXPECT_GE(std::count(back.begin(), back.end(), id), 1);
    const auto before = std::chrono::steady_clock::now();
    organizer_.reset();
    P11Organizer::shutDown();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
}

TEST_F(OrganizerRig, StartsWithoutReadersFollowsPcscdAndStartsWithTwoReaders)
{
    const std::string secondReader = "\\\\localhost\\" + qvtest::rigReaderName(1) + "\\1";
    ASSERT_EQ(qvtest::rig("rig-pcscd.sh' start-empty", true), 0);
    auto before = std::chrono::steady_clock::now();
    startCounted("no reader");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_TRUE(organizer_->getSlotList(false).empty());
    EXPECT_TRUE(drain().empty());

    // The readers come: their slots, reader 0's standing for B1 with its token.
    auto woken =
        std::async(std::launch::async, [organizer = organizer_] { return organizer->waitForSlotEvents(true); });
    ASSERT_EQ(qvtest::rig("rig-pcscd.sh' start", true), 0);
    ASSERT_EQ(woken.wait_for(30s), std::future_status::ready);
    EXPECT_NE(woken.get(), 0u);
    ASSERT_TRUE(waitFor([&] {
        auto first = readerSlot();
        return first && first->hasToken() && first->getPath() == application_ && readerSlot(secondReader);
    }));
    auto queued = drain();
    EXPECT_GE(std::count(queued.begin(), queued.end(), readerSlot()->getSlotId()), 1);

    // pcscd stopped: every slot goes, each ID queued; started: they come back.
    const auto ids = organizer_->getSlotList(false);
    ASSERT_EQ(qvtest::rig("rig-pcscd.sh' stop", true), 0);
    ASSERT_TRUE(waitFor([&] { return organizer_->getSlotList(false).empty(); }));
    queued = drain();
    for (CK_SLOT_ID id : ids)
        EXPECT_GE(std::count(queued.begin(), queued.end(), id), 1) << id;
    ASSERT_EQ(qvtest::rig("rig-pcscd.sh' start", true), 0);
    ASSERT_TRUE(waitFor([&] {
        auto first = readerSlot();
        return first && first->hasToken() && first->getPath() == application_ && readerSlot(secondReader);
    }));
    EXPECT_EQ(readerSlots().size(), 1u);

    // A new organizer over two readers: reader 0's token is there when the
    // constructor returns, and nothing is queued for it.
    organizer_.reset();
    P11Organizer::shutDown();
    before = std::chrono::steady_clock::now();
    startCounted("two readers, reader 0 a Java card with B1 accepted");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    auto first = readerSlot();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->hasToken());
    EXPECT_EQ(first->getPath(), application_);
    ASSERT_NE(readerSlot(secondReader), nullptr);
    queued = drain();
    EXPECT_EQ(std::count(queued.begin(), queued.end(), first->getSlotId()), 0);
}

TEST_F(OrganizerRig, TwoAcceptedApplicationsAndCardsPulledWhileTokensAreBuilt)
{
    // B1 and B2 on the initialised applet, both accepted.
    configure("detection_application", "applet.A000000001=B1,B2\n");
    std::ofstream(profile_, std::ios::trunc)
        << "applet A000000001 1\napplet A000000002 0\napplication B1\napplication B2\n";
    writeAids("  {\n    B1\n    B2\n  }\n");
    ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 insert detection:" + profile_, true), 0);
    ASSERT_TRUE(waitFor([&] { return hasPath(card_ + "\\B2"); }));
    const std::string second = card_ + "\\B2";

    // Present at start-up: the reader slot stands for B1, a sibling slot
    // with its own ID and token for B2.
    startCounted("two readers, reader 0 a Java card with B1 and B2 accepted");
    auto slots = readerSlots();
    ASSERT_EQ(slots.size(), 2u);
    ASSERT_EQ(slots.count(application_), 1u);
    ASSERT_EQ(slots.count(second), 1u);
    const auto first = slots[application_];
    const auto sibling = slots[second];
    EXPECT_NE(first->getSlotId(), sibling->getSlotId());
    EXPECT_TRUE(first->hasToken());
    ASSERT_TRUE(sibling->hasToken());
    EXPECT_EQ(sibling->getToken()->getLeaf()->getPath(), second);
    drain();

    // The card pulled: the service removes one of the two applications,
    // the last one, the management application, then the card. The
    // sibling slot goes with its application, the reader slot stays empty
    // and its ID is queued for the card.
    qvtest::Environment::clearLog();
    ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 remove", true), 0);
    auto emptied = [&] {
        auto now = readerSlots();
        return now.size() == 1 && now.count(kSlot) == 1 && !now[kSlot]->hasToken() && !now[kSlot]->isDetecting();
    };
    ASSERT_TRUE(waitFor(emptied));
    auto queued = drain();
    EXPECT_GE(std::count(queued.begin(), queued.end(), first->getSlotId()), 1);
    EXPECT_EQ(std::count(queued.begin(), queued.end(), sibling->getSlotId()), 0);
    const auto removals = notifications();
    auto at = [&](int code, const std::string &element) {
        return std::find(removals.begin(), removals.end(), std::make_pair(code, element)) - removals.begin();
    };
    const auto end = static_cast<long>(removals.size());
    EXPECT_LT(std::max(at(6, "B1"), at(6, "B2")), at(6, "E82881C11702"));
    EXPECT_LT(at(6, "E82881C11702"), end);
    ASSERT_FALSE(removals.empty());
    EXPECT_EQ(removals.back().first, 4);
    for (const auto &each : removals)
        std::cout << "removal notification " << each.first << ' ' << each.second << std::endl;

    // Pulled again as soon as pcscd sees it, at different points of the
    // arrival and the token building: whatever failed, the removals leave
    // the reader slot empty, and the last insertion gives both slots back.
    for (int delay : {0, 150, 400}) {
        ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 insert detection:" + profile_, true), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 remove", true), 0);
        EXPECT_TRUE(waitFor(emptied)) << "after " << delay << " ms";
    }
    ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 insert detection:" + profile_, true), 0);
    ASSERT_TRUE(waitFor([&] {
        auto now = readerSlots();
        return now.size() == 2 && now.count(application_) && now.count(second) && now[application_]->hasToken() &&
               now[second]->hasToken();
    }));
    EXPECT_FALSE(organizer_->isEventSourceLost());

    // Applications the AID list does not accept get no slot: with B2 alone
    // the reader slot stands for B2; with an empty list the token stays on
    // the management application.
    organizer_.reset();
    P11Organizer::shutDown();
    writeAids("  {\n    B2\n  }\n");
    startCounted("two readers, reader 0 a Java card with B2 accepted, B1 not");
    slots = readerSlots();
    ASSERT_EQ(slots.size(), 1u);
    ASSERT_EQ(slots.count(second), 1u);
    EXPECT_TRUE(slots[second]->hasToken());
    organizer_.reset();
    P11Organizer::shutDown();
    writeAids("");
    startCounted("two readers, reader 0 a Java card, no AID accepted");
    slots = readerSlots();
    ASSERT_EQ(slots.size(), 1u);
    ASSERT_EQ(slots.count(management_), 1u);
    ASSERT_TRUE(slots[management_]->hasToken());
    EXPECT_EQ(slots[management_]->getToken()->getLeaf()->getPath(), management_);
}

// The card plug-in's card (the simulator's Brellin card) in reader 0, the
// card plug-in alone staged: the service makes the card's management
// application, which lists no application. Reader 1 stays empty.
class TarvoCardRig : public OrganizerRig
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(prepare());
        qvtest::rig("rig-card.sh' --reader 1 remove", true);
        const std::string stage = getenv("LD_LIBRARY_PATH");
        for (const auto &plugin : kPlugins)
            fs::remove(stage + "/" + plugin[0] + ".plugin");
        for (const std::string name : {"tarvocardplugin.so", "tarvocardplugin.plugin", "tarvocardplugin.conf"})
            link(name);
        writeAids("  {\n    B1\n  }\n");
        ASSERT_EQ(Initialize(), API_OK);
    }
    // The card's management application path once the service shows it.
    bool findManagement()
    {
        for (int i = 0; i < 200; ++i) {
            for (const std::string &path : slotPaths())
                if (path.size() > 13 && path.compare(path.size() - 13, 13, "\\E82881C11702") == 0)
                    management_ = path;
            if (!management_.empty())
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    bool standsForManagement()
    {
        auto now = readerSlot();
        return now && now->hasToken() && !now->isDetecting() && now->getPath() == management_ &&
               now->getToken()->getLeaf()->getPath() == management_;
    }
};

TEST_F(TarvoCardRig, ManagementApplicationWithoutApplicationsAndItsRemovals)
{
    // Two empty readers at start-up; the card arrives: the reader slot's
    // token on the management application, its ID queued.
    startCounted("two empty readers");
    ASSERT_NE(readerSlot(), nullptr);
    const CK_SLOT_ID id = readerSlot()->getSlotId();
    drain();
    ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 insert brellin", true), 0);
    ASSERT_TRUE(findManagement());
    ASSERT_TRUE(waitFor([&] { return standsForManagement(); }));
    auto queued = drain();
    EXPECT_GE(std::count(queued.begin(), queued.end(), id), 1);
    EXPECT_EQ(readerSlots().size(), 1u);

    // Present at start-up: the token is there when the constructor
    // returns, and nothing is queued for it.
    organizer_.reset();
    P11Organizer::shutDown();
    startCounted("two readers, reader 0 a card whose management application lists nothing");
    ASSERT_TRUE(standsForManagement());
    const CK_SLOT_ID again = readerSlot()->getSlotId();
    queued = drain();
    EXPECT_EQ(std::count(queued.begin(), queued.end(), again), 0);

    // pcscd stopped with the card in: the management application, the
    // card, then the reader go; the slot leaves the list, its ID queued.
    qvtest::Environment::clearLog();
    ASSERT_EQ(qvtest::rig("rig-pcscd.sh' stop", true), 0);
    ASSERT_TRUE(waitFor([&] { return organizer_->getSlotList(false).empty(); }));
    queued = drain();
    EXPECT_GE(std::count(queued.begin(), queued.end(), again), 1);
    const auto removals = notifications();
    const auto management = std::find(removals.begin(), removals.end(), std::make_pair(6, std::string("E82881C11702")));
    ASSERT_NE(management, removals.end());
    const auto card = std::find_if(management, removals.end(), [](const auto &n) { return n.first == 4; });
    ASSERT_NE(card, removals.end());
    EXPECT_NE(std::find_if(card, removals.end(), [](const auto &n) { return n.first == 2; }), removals.end());
    for (const auto &each : removals)
        std::cout << "removal notification " << each.first << ' ' << each.second << std::endl;

    // Back: the reader slots, reader 0's on the management application.
    ASSERT_EQ(qvtest::rig("rig-pcscd.sh' start", true), 0);
    EXPECT_TRUE(waitFor([&] { return standsForManagement(); }));
    EXPECT_EQ(readerSlots().size(), 1u);
}

} // namespace
