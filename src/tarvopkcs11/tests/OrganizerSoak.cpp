// The organizer soaked on the card rig: a Java card with the accepted
// application B1 pulled and put back on both readers with random delays,
// while threads list slots, look up slots and sessions and take slot
// events, blocking and not. At the end the slot list must match the rig:
// one slot per reader slot, standing for B1, and nothing else.
//
// QV_ORGANIZER_SOAK_ROUNDS sets the number of removals and insertions
// (default 4, about 20 seconds: the CTest form); soak.sh runs 500.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// With a reader named R this gives \\localhost\R\1, the three elements that a slot's hardware path
// consists of; a card's applications lie below it.
std::string readerPath(int reader)
{
    return "\\\\localhost\\" + qvtest::rigReaderName(reader) + "\\1";
}

class OrganizerSoak : public ::testing::Test, protected RigService
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(prepare());
        ASSERT_TRUE(insertJavaCard()) << "the card's applications did not appear";
        ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 1 insert detection:" + profile_, true), 0);
        // The list is written before the test creates its organizer; OrganizerRig likewise changes
        // it only while no organizer runs.
        writeAids("  {\n    B1\n  }\n");
    }
    void TearDown() override
    {
        // The fixture's reference goes first, then the one behind instance(), so that the
        // organizer has ended before the rig is taken down.
        organizer_.reset();
        P11Organizer::shutDown();
        finish();
        qvtest::rig("rig-card.sh' --reader 1 insert iso7816-t0", true);
    }

    // Whether the slot list is the rig's with both cards in: one slot per
    // reader, standing for B1 with its token; explains what differs.
    ::testing::AssertionResult matchesRig() const
    {
        // The IDs are read once and looked up afterwards. A slot that leaves in between is passed
        // over, so paths can be shorter than ids; the count below then fails and a polling caller
        // tries again.
        const auto ids = organizer_->getSlotList(false);
        if (std::set<CK_SLOT_ID>(ids.begin(), ids.end()).size() != ids.size())
            return ::testing::AssertionFailure() << "a slot ID is listed twice";
        std::vector<std::string> paths;
        for (const auto &slot : p11test::lookUpSlots(*organizer_, ids))
            paths.push_back(slot->getPath() + (slot->hasToken() ? " (token)" : ""));
        std::sort(paths.begin(), paths.end());
        std::vector<std::string> expected;
        for (int reader : {0, 1}) {
            const std::string hardware = readerPath(reader);
            // The backslash after the hardware path keeps slot 1 from matching a slot 10. "\B1
            // (token)" has 11 characters, and the size test comes first because size() - 11 would
            // wrap around on a shorter path. The card's own element in between may be anything.
            const auto at = std::find_if(paths.begin(), paths.end(), [&](const std::string &p) {
                return p.compare(0, hardware.size() + 1, hardware + "\\") == 0 && p.size() > 11 &&
                       p.compare(p.size() - 11, 11, "\\B1 (token)") == 0;
            });
            if (at != paths.end())
                expected.push_back(*at);
        }
        // Both counts are needed: the first demands a match for each reader, the second rules out
        // extras. Two matches beside a third slot fail.
        if (expected.size() == 2 && paths.size() == 2)
            return ::testing::AssertionSuccess();
        auto failure = ::testing::AssertionFailure() << "slots:";
        for (const auto &path : paths)
            failure << " [" << path << "]";
        return failure;
    }

    P11Organizer::Ptr organizer_;
};

TEST_F(OrganizerSoak, InsertionsAndRemovalsUnderLookupsAndWaits)
{
    const char *setting = std::getenv("QV_ORGANIZER_SOAK_ROUNDS");
    // atoi gives 0 for text that is no number, so an unset, zero, negative or unreadable setting
    // falls back to 4.
    const int rounds = setting && std::atoi(setting) > 0 ? std::atoi(setting) : 4;
    organizer_ = P11Organizer::instance(true);
    ASSERT_TRUE(matchesRig());

    // The threads only count what they meet; the counters are checked after the joins. From here
    // to the joins the test uses EXPECT, not ASSERT: an early return would destroy joinable
    // threads and end the process.
    std::atomic<bool> stop{false};
    std::atomic<int> zeroIds{0}, unexpected{0};
    std::atomic<long> lookups{0}, blockingEvents{0}, polledEvents{0};
    auto note = [&](const P11Exception &e, std::initializer_list<CK_RV> expected) {
        if (std::find(expected.begin(), expected.end(), e.getReturnValue()) == expected.end())
            ++unexpected;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t, organizer = organizer_] {
            // Thread 0 lists only slots with a token, thread 1 all of them. The copied pointer
            // keeps the organizer alive for the thread, while the locals captured by reference
            // last until the join.
            CK_SLOT_INFO info;
            while (!stop) {
                for (CK_SLOT_ID id : organizer->getSlotList(t == 0)) {
                    try {
                        auto slot = organizer->getSlot(id);
                        slot->fillSlotInfo(&info);
                        // The card may go at any moment, so the token is fetched once and tested
                        // before use.
                        if (auto token = slot->getToken())
                            token->getSessionCount();
                        ++lookups;
                    } catch (const P11Exception &e) {
                        note(e, {CKR_SLOT_ID_INVALID});
                    }
                    try {
                        // A slot ID stands in as the session handle. The test opens no session, so
                        // an invalid handle is the expected answer.
                        organizer->getSession(id);
                    } catch (const P11Exception &e) {
                        note(e, {CKR_SESSION_HANDLE_INVALID});
                    }
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    threads.emplace_back([&, organizer = organizer_] {
        for (;;) {
            try {
                // This loop does not look at stop; only an exception ends it. A call that throws
                // adds to neither counter.
                zeroIds += organizer->waitForSlotEvents(true) == 0;
                ++blockingEvents;
            } catch (const P11Exception &e) {
                note(e, {CKR_CRYPTOKI_NOT_INITIALIZED});
                return;
            }
        }
    });
    threads.emplace_back([&, organizer = organizer_] {
        while (!stop) {
            try {
                // Both event threads take from the same queue, so an ID reaches just one of them.
                // That is why only the sum of their counts is checked at the end.
                zeroIds += organizer->waitForSlotEvents(false) == 0;
                ++polledEvents;
            } catch (const P11Exception &e) {
                note(e, {CKR_NO_EVENT});
            }
            std::this_thread::sleep_for(5ms);
        }
    });

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delay(0, 300);
    bool in[2] = {true, true};
    int failedCommands = 0;
    for (int round = 0; round < rounds * 2; ++round) {
        const int reader = static_cast<int>(random() % 2);
        // The card's state picks the command: a reader drawn twice has its card removed, then
        // inserted. Four rounds make eight changes.
        const std::string command = in[reader] ? " remove" : " insert detection:" + profile_;
        failedCommands += qvtest::rig("rig-card.sh' --reader " + std::to_string(reader) + command, true) != 0;
        in[reader] = !in[reader];
        std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
    }
    // Cards left out are put back, since matchesRig() expects both.
    for (int reader : {0, 1})
        if (!in[reader])
            failedCommands +=
                qvtest::rig("rig-card.sh' --reader " + std::to_string(reader) + " insert detection:" + profile_,
                            true) != 0;
    EXPECT_EQ(failedCommands, 0);

    // Polls for about 30 seconds, as the organizer follows the last insertion with a delay.
    for (int i = 0; i < 300 && !matchesRig(); ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(matchesRig());

    stop = true;
    // Wakes the blocking waiter with CKR_CRYPTOKI_NOT_INITIALIZED; without this its join could
    // wait forever.
    organizer_->interruptSlotEvents();
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(zeroIds, 0);
    EXPECT_EQ(unexpected, 0);
    EXPECT_GT(lookups, 0);
    EXPECT_GT(blockingEvents + polledEvents, 0);
    EXPECT_FALSE(organizer_->isEventSourceLost());
    std::printf("soak: %d changes, %ld lookups, %ld events woke the blocking wait, %ld taken without\n", rounds * 2,
                lookups.load(), blockingEvents.load(), polledEvents.load());
}

} // namespace
