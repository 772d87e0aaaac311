// The organizer, its slots and the notification handlers over the fake card
// service: start-up, the lifecycle of readers, cards and applications as
// notification scripts, the slot-event queue and the organizer's end.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>
#include <set>
#include <thread>

#include "Configuration.h"
#include "FailureOf.h"
#include "HandleGenerator.h"
#include "IsoHWSlotRepresentation.h"
#include "ListedSlots.h"
#include "OrganizerTestSupport.h"
#include "P11Exception.h"
#include "P11Organizer.h"
#include "P11Session.h"
#include "P11Slot.h"
#include "P11Token.h"
#include "TestDeadline.h"
#include "hubclient/iso24727.h"
#include "qvtest/ProcessorWaits.h"

namespace fakehub = p11test::fakehub;
using namespace p11test;
using pkcs11::P11Organizer;
using pkcs11::P11Slot;

namespace
{

const bool deadlineInstalled = installTestDeadline(std::chrono::seconds(kTestDeadlineSeconds));

constexpr CK_FLAGS DETECTING = 0x8;

class OrganizerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fakehub::reset();
        writeOrganizerConfiguration();
    }
    void TearDown() override
    {
        organizer_.reset();
        P11Organizer::shutDown();
        pkcs11::Configuration::destroyInstance();
        fakehub::reset();
    }

    void start() { organizer_ = P11Organizer::instance(true); }
    // A fresh service with a card (application 1) in reader 0, the module
    // started and both announced.
    void startWithAnnouncedCard()
    {
        fakehub::reset();
        addReader(0);
        addCard(0, {APP_1});
        start();
        send(1, readerPath(0));
        send(3, cardPath(0));
        drain();
    }
    static void deliver() { ASSERT_TRUE(fakehub::waitUntilDelivered(kDeliveryWaitMs)); }
    void send(int code, const std::string &path)
    {
        fakehub::notify(code, path);
        deliver();
    }
    // The queued slot IDs, oldest first.
    std::vector<CK_SLOT_ID> drain()
    {
        std::vector<CK_SLOT_ID> ids;
        for (;;) {
            try {
                ids.push_back(organizer_->waitForSlotEvents(false));
            } catch (const P11Exception &e) {
                EXPECT_EQ(e.getReturnValue(), CKR_NO_EVENT);
                return ids;
            }
        }
    }
    // The event thread may still queue slots after the state a test waited
    // for: drained until none comes for quietMs.
    std::vector<CK_SLOT_ID> drainUntilQuiet(int quietMs = 500)
    {
        std::vector<CK_SLOT_ID> ids = drain();
        auto last = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - last < std::chrono::milliseconds(quietMs)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const std::vector<CK_SLOT_ID> more = drain();
            if (!more.empty()) {
                ids.insert(ids.end(), more.begin(), more.end());
                last = std::chrono::steady_clock::now();
            }
        }
        return ids;
    }
    std::vector<std::string> slotPaths()
    {
        std::vector<std::string> paths;
        for (CK_SLOT_ID id : organizer_->getSlotList(false))
            paths.push_back(organizer_->getSlot(id)->getPath());
        return paths;
    }
    CK_FLAGS flagsOf(CK_SLOT_ID id)
    {
        CK_SLOT_INFO info;
        organizer_->getSlot(id)->fillSlotInfo(&info);
        return info.flags;
    }

    P11Organizer::Ptr organizer_;
};

TEST_F(OrganizerTest, StartsAfterOneQuietSecondWithoutReaders)
{
    const auto before = std::chrono::steady_clock::now();
    const auto waitedBefore = qvtest::processorWaits();
    start();
    const auto took = std::chrono::steady_clock::now() - before;
    const auto waited = std::max(qvtest::processorWaits() - waitedBefore, std::chrono::nanoseconds(0));
    EXPECT_GE(took, std::chrono::milliseconds(1000));
    EXPECT_LT(took - waited, std::chrono::milliseconds(4000))
        << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms without a processor";
    EXPECT_TRUE(organizer_->getSlotList(false).empty());
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(fakehub::callCount("Initialize"), 2u); // the constructor's and the event thread's
    EXPECT_EQ(fakehub::callCount("CardApplicationNotifyRegister"), 1u);
    for (const auto &call : fakehub::notifyWaits()) {
        if (call.arguments[3] == "0") {
            EXPECT_EQ(call.arguments[1], "1000"); // the start-up wait counts milliseconds
        }
    }
    EXPECT_EQ(P11Organizer::instance(false), organizer_);
}

TEST_F(OrganizerTest, CardPresentAtStartHasItsTokenAndQueuesNothing)
{
    addReader(0);
    addReader(1);
    addCard(0, {APP_1});
    fakehub::setEnumeration({{1, readerPath(0)},
                             {3, cardPath(0)},
                             {5, appPath(0, MANAGEMENT)},
                             {5, appPath(0, APP_1)},
                             {1, readerPath(1)}});
    start();
    EXPECT_EQ(slotPaths(), (std::vector<std::string>{appPath(0, APP_1), readerPath(1)}));
    const auto ids = organizer_->getSlotList(true);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(flagsOf(ids[0]), CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | CKF_TOKEN_PRESENT);
    EXPECT_EQ(organizer_->getSlot(ids[0])->getToken()->getLeaf()->getPath(), appPath(0, APP_1));
    EXPECT_TRUE(drain().empty());
}

// One step of a script: a notification, then the slots' paths and how many
// of them hold a token, and the queued IDs as indexes into the slot list
// after the step (-1: the ID of the slot the step removed).
struct Step {
    int code;
    std::string path;
    std::vector<std::string> slots;
    std::size_t tokens;
    std::vector<int> queued;
};

class LifecycleTest : public OrganizerTest
{
public:
    void play(const std::vector<Step> &steps)
    {
        std::vector<CK_SLOT_ID> before;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const Step &step = steps[i];
            SCOPED_TRACE("step " + std::to_string(i) + ": " + std::to_string(step.code) + " " + step.path);
            send(step.code, step.path);
            EXPECT_EQ(slotPaths(), step.slots);
            EXPECT_EQ(organizer_->getSlotList(true).size(), step.tokens);
            const std::vector<CK_SLOT_ID> now = organizer_->getSlotList(false);
            std::vector<CK_SLOT_ID> expected;
            for (int index : step.queued) {
                if (index >= 0) {
                    expected.push_back(now.at(static_cast<std::size_t>(index)));
                } else {
                    for (CK_SLOT_ID id : before) {
                        if (std::find(now.begin(), now.end(), id) == now.end())
                            expected.push_back(id);
                    }
                }
            }
            EXPECT_EQ(drain(), expected);
            before = now;
        }
    }
};

TEST_F(LifecycleTest, ManagementApplicationWithoutApplications)
{
    addReader(0);
    addCard(0, {});
    start();
    const std::string r = readerPath(0), p = appPath(0, MANAGEMENT);
    play({{1, r, {r}, 0, {0}},
          {3, cardPath(0), {r}, 0, {0}},
          {5, p, {p}, 1, {0}},
          {6, p, {r}, 0, {}},
          {4, cardPath(0), {r}, 0, {0}},
          {2, r, {}, 0, {-1}}});
}

TEST_F(LifecycleTest, TwoAcceptedApplicationsAndTheirRemovals)
{
    addReader(0);
    addCard(0, {APP_1, OTHER_APP, APP_2});
    start();
    const std::string r = readerPath(0), p = appPath(0, MANAGEMENT);
    const std::string a1 = appPath(0, APP_1), a2 = appPath(0, APP_2);
    play({{1, r, {r}, 0, {0}},
          {3, cardPath(0), {r}, 0, {0}},
          // The token moves to the first application, a sibling takes the
          // second; the slot's ID comes once more when the list is done.
          {5, p, {a1, a2}, 2, {0, 1, 0}},
          // The service reports the listed applications again.
          {5, a1, {a1, a2}, 2, {}},
          {5, a2, {a1, a2}, 2, {}},
          {5, appPath(0, OTHER_APP), {a1, a2}, 2, {}},
          {6, a1, {a2}, 1, {}},
          {6, a2, {p}, 1, {}},
          {6, p, {r}, 0, {}},
          {4, cardPath(0), {r}, 0, {0}},
          {2, r, {}, 0, {-1}}});
}

TEST_F(LifecycleTest, OnlyUnacceptedApplicationsKeepTheTokenOnTheManagementApplication)
{
    addReader(0);
    addCard(0, {OTHER_APP});
    start();
    const std::string r = readerPath(0), p = appPath(0, MANAGEMENT);
    play({{1, r, {r}, 0, {0}}, {3, cardPath(0), {r}, 0, {0}}, {5, p, {p}, 1, {0}}});
    EXPECT_EQ(flagsOf(organizer_->getSlotList(false)[0]) & DETECTING, 0u);
}

TEST_F(LifecycleTest, RemovingTheFirstOfTwoKeepsTheSibling)
{
    addReader(0);
    addCard(0, {APP_1, APP_2});
    start();
    const std::string r = readerPath(0), p = appPath(0, MANAGEMENT);
    const std::string a1 = appPath(0, APP_1), a2 = appPath(0, APP_2);
    play({{1, r, {r}, 0, {0}},
          {5, p, {a1, a2}, 2, {0, 1, 0}},
          {6, a2, {a1}, 1, {}},
          {6, a1, {p}, 1, {}},
          {6, p, {r}, 0, {}}});
}

TEST_F(LifecycleTest, NotificationsForAReaderWithoutSlotCreateIt)
{
    addReader(0);
    addReader(1);
    addCard(0, {});
    addCard(1, {});
    start();
    const std::string r0 = readerPath(0), r1 = readerPath(1);
    play({{3, cardPath(0), {r0}, 0, {0, 0}},
          {5, appPath(1, MANAGEMENT), {r0, appPath(1, MANAGEMENT)}, 1, {1, 1}},
          // A second report of a reader adds no second slot.
          {1, r0, {r0, appPath(1, MANAGEMENT)}, 1, {}},
          {2, "\\\\localhost\\unknown\\1", {r0, appPath(1, MANAGEMENT)}, 1, {}}});
}

TEST_F(OrganizerTest, DetectingFlagFollowsTheCardUntilTheTokenIsBuilt)
{
    addReader(0);
    addCard(0, {});
    start();
    send(1, readerPath(0));
    const CK_SLOT_ID id = organizer_->getSlotList(false).at(0);
    EXPECT_EQ(flagsOf(id), CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
    send(3, cardPath(0));
    EXPECT_EQ(flagsOf(id), CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | DETECTING);
    send(5, appPath(0, MANAGEMENT));
    EXPECT_EQ(flagsOf(id), CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | CKF_TOKEN_PRESENT);
    // An applet of the card arrives after the token was built.
    send(3, cardPath(0));
    EXPECT_EQ(flagsOf(id), CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | CKF_TOKEN_PRESENT);
}

// A call on the slot while the management application's list is read waits
// until the token stands on the listed application: the token of the
// management application has none of the card's objects and PINs, so a
// search begun on it would find nothing and a login would fail.
TEST_F(OrganizerTest, CallsOnTheSlotWaitUntilTheListedApplicationsAreHandled)
{
    addReader(0);
    addCard(0, {APP_1});
    start();
    send(1, readerPath(0));
    send(3, cardPath(0));
    const auto slot = organizer_->getSlot(organizer_->getSlotList(false).at(0));
    fakehub::holdNextCall("CardApplicationList");
    fakehub::notify(5, appPath(0, MANAGEMENT));
    ASSERT_TRUE(fakehub::waitUntilHeld("CardApplicationList", kDeliveryWaitMs));
    // As an entry function takes its slot.
    auto seen = std::async(std::launch::async, [&] {
        std::lock_guard<std::recursive_mutex> lock(slot->getMutex());
        const auto token = slot->getToken();
        return token ? token->getLeaf()->getPath() : std::string("(no token)");
    });
    // Only a slot left free lets the call end while the list is held.
    const bool endedWhileHeld = seen.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready;
    fakehub::releaseHeldCall("CardApplicationList");
    deliver();
    EXPECT_FALSE(endedWhileHeld);
    EXPECT_EQ(seen.get(), appPath(0, APP_1));
    EXPECT_EQ(slotPaths(), std::vector<std::string>{appPath(0, APP_1)});
}

TEST_F(OrganizerTest, FailuresOfTheManagementApplicationClearDetectionAndQueue)
{
    // Road B's three service calls, each failing once.
    for (const char *function : {"CardApplicationConnect", "CardApplicationList"}) {
        SCOPED_TRACE(function);
        startWithAnnouncedCard();
        // The token's own connection comes first; the list's connection second.
        fakehub::failCall(function, API_INTERNAL_ERROR, std::string(function) == "CardApplicationConnect" ? 2 : 1);
        send(5, appPath(0, MANAGEMENT));
        const CK_SLOT_ID id = organizer_->getSlotList(false).at(0);
        EXPECT_EQ(flagsOf(id) & DETECTING, 0u);
        EXPECT_EQ(drain(), std::vector<CK_SLOT_ID>{id});
        EXPECT_EQ(slotPaths(), std::vector<std::string>{appPath(0, MANAGEMENT)});
        // The list's was closed, and a token without sessions keeps none.
        EXPECT_EQ(fakehub::openConnectionCount(), 0u);
        organizer_.reset();
        P11Organizer::shutDown();
    }
}

// A token whose card could not be had when it came (another program kept
// it) is read again every two seconds and comes with a slot event, whichever
// of its reads failed; one whose card went meanwhile is not read again.
TEST_F(OrganizerTest, ATokenNotReadForABusyCardIsReadAgainWhileTheCardStays)
{
    const struct {
        const char *name;
        const char *function;
        unsigned nth;
        bool pulled;
    } cases[] = {
        {"the token's own connection", "CardApplicationConnect", 1, false},
        {"the list's connection", "CardApplicationConnect", 2, false},
        {"the list", "CardApplicationList", 1, false},
        {"the card pulled before the next round", "CardApplicationConnect", 1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        startWithAnnouncedCard();
        fakehub::failCall(c.function, API_COMMUNICATION_FAILURE, c.nth);
        send(5, appPath(0, MANAGEMENT));
        const CK_SLOT_ID id = organizer_->getSlotList(false).at(0);
        EXPECT_NE(slotPaths(), std::vector<std::string>{appPath(0, APP_1)});
        drain();
        if (c.pulled)
            send(4, cardPath(0));
        const std::size_t connects = fakehub::callCount("CardApplicationConnect");
        const auto began = std::chrono::steady_clock::now();
        while (slotPaths() != std::vector<std::string>{appPath(0, APP_1)} &&
               std::chrono::steady_clock::now() - began < std::chrono::seconds(c.pulled ? 3 : 4))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (c.pulled) {
            EXPECT_EQ(fakehub::callCount("CardApplicationConnect"), connects);
        } else {
            EXPECT_EQ(slotPaths(), std::vector<std::string>{appPath(0, APP_1)});
            EXPECT_EQ(organizer_->getSlotList(true).size(), 1u);
            const std::vector<CK_SLOT_ID> events = drainUntilQuiet();
            EXPECT_NE(std::find(events.begin(), events.end(), id), events.end());
        }
        organizer_.reset();
        P11Organizer::shutDown();
    }
}

TEST_F(OrganizerTest, HandlerFailuresAreDroppedAndTheThreadGoesOn)
{
    addReader(0);
    addCard(0, {});
    // A reader the service has no record for, and a token build that fails.
    fakehub::setEnumeration({{1, "\\\\localhost\\ghost\\1"}, {1, readerPath(0)}});
    start();
    EXPECT_EQ(slotPaths(), std::vector<std::string>{readerPath(0)});
    fakehub::failCall("CardApplicationConnect", API_INTERNAL_ERROR);
    send(3, cardPath(0));
    send(5, appPath(0, MANAGEMENT));
    EXPECT_EQ(organizer_->getSlotList(true).size(), 0u);
    send(5, appPath(0, MANAGEMENT));
    EXPECT_EQ(organizer_->getSlotList(true).size(), 1u);
}

TEST_F(OrganizerTest, OddPathsChangeNothing)
{
    addReader(0, "localhost\\Reader A0000000630101 " + std::string(MANAGEMENT));
    addCard(0, {});
    start();
    send(1, readerPath(0));
    for (const std::string &path : {std::string(), std::string("no backslash"), std::string(70000, '\\'),
                                    std::string(65536, 'x'), readerPath(0) + "\\\\\\", appPath(0, "GONE")}) {
        for (int code : {2, 3, 4, 5, 6, 8, 9, 10, 11, -1}) {
            fakehub::notify(code, path);
        }
    }
    deliver();
    // The reader's name has an AID and the management name in it: neither
    // selects anything.
    send(5, readerPath(0) + "\\" + OTHER_APP);
    for (const std::string &path : slotPaths())
        EXPECT_EQ(P11Organizer::getHardwarePath(path), readerPath(0));
    EXPECT_EQ(organizer_->getSlotList(true).size(), 0u);
}

TEST(OrganizerPathTest, HardwarePathIsTheFirstThreeElements)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\\\\loc\\Reader 1\\1\\3B00\\E82881C11702", "\\\\loc\\Reader 1\\1"},
        {"\\\\loc\\Reader 1\\1", "\\\\loc\\Reader 1\\1"},
        {"\\\\loc\\Reader", "\\\\loc\\Reader"},
        {"a\\\\\\b\\c\\d", "\\\\a\\b\\c"},
        {"", ""},
        {"\\\\\\", ""},
        {"plain", "\\\\plain"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(P11Organizer::getHardwarePath(c.first), c.second) << c.first;
}

TEST_F(OrganizerTest, SlotInformationFromTheReaderRecord)
{
    struct Case {
        std::string name, vendor, description, manufacturer;
    };
    const std::string longName(70, 'n'), longVendor(40, 'v');
    const std::vector<Case> cases = {
        {"loc\\Reader X", "Vendor", "Reader X", "Vendor"},
        {"NoBackslash", "", "NoBackslash", ""},
        {"a\\b\\c", "V", "b\\c", "V"},
        {"loc\\" + longName, longVendor, longName.substr(0, 64), longVendor.substr(0, 32)},
    };
    for (const Case &c : cases) {
        fakehub::SlotRecord record;
        record.name = c.name;
        record.vendorName = c.vendor;
        fakehub::addPath(readerPath(0), record);
        P11Slot slot(std::make_shared<pkcs11::IsoHWSlotRepresentation>(readerPath(0)));
        CK_SLOT_INFO info;
        slot.fillSlotInfo(&info);
        std::string description = c.description, manufacturer = c.manufacturer;
        description.resize(64, ' ');
        manufacturer.resize(32, ' ');
        EXPECT_EQ(std::string(reinterpret_cast<char *>(info.slotDescription), 64), description);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(info.manufacturerID), 32), manufacturer);
        EXPECT_EQ(info.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
        EXPECT_EQ(info.hardwareVersion.major, 1);
        EXPECT_EQ(info.firmwareVersion.major, 1);
        EXPECT_NE(slot.getSlotId(), 0u);
        EXPECT_EQ(failureOf([&] { slot.fillSlotInfo(nullptr); }), CKR_ARGUMENTS_BAD);
    }
    // Missing, failing, short or foreign records draw no slot ID.
    const std::size_t issued = pkcs11::HandleGenerator::instance().issuedCount();
    fakehub::Bytes shortRecord = fakehub::encode(fakehub::SlotRecord());
    shortRecord[4] = 0x10;
    shortRecord[5] = 0;
    fakehub::addPath(readerPath(1), shortRecord);
    fakehub::addPath(readerPath(2), fakehub::CardRecord());
    for (const std::string &path : {readerPath(1), readerPath(2), readerPath(3)}) {
        EXPECT_EQ(failureOf([&] { P11Slot slot(std::make_shared<pkcs11::IsoHWSlotRepresentation>(path)); }),
                  CKR_GENERAL_ERROR);
    }
    EXPECT_EQ(pkcs11::HandleGenerator::instance().issuedCount(), issued);
}

TEST_F(OrganizerTest, SlotAndTokenPointAtEachOther)
{
    addReader(0);
    addCard(0, {APP_1, APP_2});
    start();
    send(1, readerPath(0));
    send(5, appPath(0, MANAGEMENT));
    const auto ids = organizer_->getSlotList(true);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(ids[0], ids[1]);
    const auto first = organizer_->getSlot(ids[0]), sibling = organizer_->getSlot(ids[1]);
    EXPECT_EQ(first->getToken()->getSlot(), first);
    EXPECT_EQ(sibling->getToken()->getSlot(), sibling);
    EXPECT_EQ(sibling->getToken()->getSlotId(), ids[1]);
    EXPECT_EQ(sibling->getHardwarePath(), readerPath(0));
    CK_SLOT_INFO a, b;
    first->fillSlotInfo(&a);
    sibling->fillSlotInfo(&b);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(a.slotDescription), 64),
              std::string(reinterpret_cast<char *>(b.slotDescription), 64));

    // Moving a token between slots leaves each side consistent.
    const auto token = first->getToken();
    EXPECT_TRUE(sibling->setToken(token));
    EXPECT_FALSE(sibling->setToken(token));
    EXPECT_EQ(token->getSlot(), sibling);
    EXPECT_FALSE(first->hasToken());
    EXPECT_TRUE(token->setSlot(first));
    EXPECT_EQ(first->getToken(), token);
    EXPECT_FALSE(sibling->hasToken());
    EXPECT_TRUE(first->setToken(nullptr));
    EXPECT_EQ(token->getSlot(), nullptr);

    // A leaf already attached is refused.
    EXPECT_FALSE(first->updateToken(first->getToken() ? first->getToken()->getLeaf() : token->getLeaf()));
}

TEST_F(OrganizerTest, LookUpsAfterRemoval)
{
    addReader(0);
    addCard(0, {});
    start();
    send(1, readerPath(0));
    send(5, appPath(0, MANAGEMENT));
    const CK_SLOT_ID id = organizer_->getSlotList(true).at(0);
    const auto slot = organizer_->getSlot(id);
    const CK_SESSION_HANDLE session = slot->getToken()->openSession(CKF_SERIAL_SESSION);
    EXPECT_EQ(organizer_->getSession(session)->getHandle(), session);
    send(6, appPath(0, MANAGEMENT));
    EXPECT_EQ(failureOf([&] { organizer_->getSession(session); }), CKR_SESSION_HANDLE_INVALID);
    send(2, readerPath(0));
    EXPECT_EQ(failureOf([&] { organizer_->getSlot(id); }), CKR_SLOT_ID_INVALID);
    // The slot held here keeps its ID until it goes.
    EXPECT_TRUE(pkcs11::HandleGenerator::instance().isInUse(id));
}

// What a test's look-up meets while the event thread runs: a slot that
// leaves between the list and its look-up is passed over, the others are
// found in list order.
TEST_F(OrganizerTest, ASlotThatLeavesBeforeItsLookUpIsPassedOver)
{
    addReader(0);
    addReader(1);
    addReader(2);
    start();
    for (int reader = 0; reader < 3; ++reader)
        send(1, readerPath(reader));
    const std::vector<CK_SLOT_ID> ids = organizer_->getSlotList(false);
    ASSERT_EQ(ids.size(), 3u);
    send(2, readerPath(1));
    std::vector<std::string> found;
    for (const auto &slot : lookUpSlots(*organizer_, ids))
        found.push_back(slot->getHardwarePath());
    EXPECT_EQ(found, (std::vector<std::string>{readerPath(0), readerPath(2)}));
    EXPECT_EQ(listedSlots(*organizer_).size(), 2u);
}

TEST_F(OrganizerTest, BlockingWaitsWakeForIdsAndForTheInterruption)
{
    addReader(0);
    start();
    auto waiter = std::async(std::launch::async, [&] { return organizer_->waitForSlotEvents(true); });
    send(1, readerPath(0));
    if (waiter.wait_for(std::chrono::milliseconds(kWakeWaitMs)) != std::future_status::ready) {
        // The interruption wakes the waiter, so that its future can go.
        organizer_->interruptSlotEvents();
        FAIL() << "the waiter was not woken by the new slot";
    }
    EXPECT_EQ(waiter.get(), organizer_->getSlotList(false).at(0));

    send(3, readerPath(0) + "\\3B00");
    send(4, readerPath(0) + "\\3B00");
    auto blocked =
        std::async(std::launch::async, [&] { return failureOf([&] { organizer_->waitForSlotEvents(true); }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The two queued IDs go first; a further waiter then waits.
    organizer_->interruptSlotEvents();
    ASSERT_EQ(blocked.wait_for(std::chrono::milliseconds(kWakeWaitMs)), std::future_status::ready);
    const CK_RV woken = blocked.get();
    EXPECT_TRUE(woken == CKR_OK || woken == CKR_CRYPTOKI_NOT_INITIALIZED);
    const std::size_t left = drain().size();
    EXPECT_EQ(left + (woken == CKR_OK ? 1u : 0u), 2u);
    EXPECT_EQ(failureOf([&] { organizer_->waitForSlotEvents(true); }), CKR_CRYPTOKI_NOT_INITIALIZED);
}

// The service killed under a running organizer: the tokens it served go at
// once (their sessions with them), each slot's ID is queued, and the event
// thread registers with the service started again. That service's report
// brings the token back on the reader's own slot; the further slot of the
// card and the reader the new service does not report leave the list.
TEST_F(OrganizerTest, ServiceKilledDropsItsTokensAndTheNextServiceBringsThemBack)
{
    addReader(0);
    addReader(1);
    addCard(0, {APP_1, APP_2});
    fakehub::setEnumeration({{1, readerPath(0)}, {3, cardPath(0)}, {5, appPath(0, MANAGEMENT)}, {1, readerPath(1)}});
    start();
    ASSERT_EQ(slotPaths(), (std::vector<std::string>{appPath(0, APP_1), appPath(0, APP_2), readerPath(1)}));
    const std::vector<CK_SLOT_ID> ids = organizer_->getSlotList(false);
    const CK_SESSION_HANDLE session = organizer_->getSlot(ids[0])->getToken()->openSession(CKF_SERIAL_SESSION);
    drain();
    auto blocked = std::async(std::launch::async, [&] { return organizer_->waitForSlotEvents(true); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // The new service sees the card with its first application only, and
    // no second reader.
    fakehub::setApplicationList(appPath(0, MANAGEMENT), {appPath(0, APP_1)});
    fakehub::setEnumeration({{1, readerPath(0)}, {3, cardPath(0)}, {5, appPath(0, MANAGEMENT)}});
    fakehub::killService();
    if (blocked.wait_for(std::chrono::milliseconds(kWakeWaitMs)) != std::future_status::ready) {
        organizer_->interruptSlotEvents();
        FAIL() << "the waiter was not woken by the lost service";
    }
    EXPECT_EQ(blocked.get(), ids[0]);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeliveryWaitMs);
    while (slotPaths() != std::vector<std::string>{appPath(0, APP_1)} && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(slotPaths(), std::vector<std::string>{appPath(0, APP_1)});
    EXPECT_EQ(organizer_->getSlotList(true), std::vector<CK_SLOT_ID>{ids[0]});
    EXPECT_EQ(failureOf([&] { organizer_->getSession(session); }), CKR_SESSION_HANDLE_INVALID);
    EXPECT_FALSE(organizer_->isEventSourceLost());
    EXPECT_EQ(fakehub::callCount("CardApplicationNotifyRegister"), 2u);
    // Every slot went (the reader's once more with the card), and the
    // reader's slot came back with its token.
    const std::vector<CK_SLOT_ID> queued = drainUntilQuiet();
    for (const CK_SLOT_ID id : ids)
        EXPECT_GE(std::count(queued.begin(), queued.end(), id), 1) << id;
    EXPECT_GE(std::count(queued.begin(), queued.end(), ids[0]), 2);

    // Blocking waits block again.
    auto waiting =
        std::async(std::launch::async, [&] { return failureOf([&] { organizer_->waitForSlotEvents(true); }); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    organizer_->interruptSlotEvents();
    ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(kWakeWaitMs)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), CKR_CRYPTOKI_NOT_INITIALIZED);
    const auto before = std::chrono::steady_clock::now();
    organizer_.reset();
    P11Organizer::shutDown();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
}

// A service whose notification waits answer late (stopped for a while) is
// not a lost one: while the client library calls it late, the token, its
// session and the registration stay and no slot event is queued; the thread
// waits again, follows the service once it answers, and still ends at once.
TEST_F(OrganizerTest, ALateServiceKeepsItsTokensAndSessions)
{
    addReader(0);
    addCard(0, {APP_1});
    fakehub::setEnumeration({{1, readerPath(0)}, {3, cardPath(0)}, {5, appPath(0, MANAGEMENT)}});
    start();
    const std::vector<CK_SLOT_ID> ids = organizer_->getSlotList(true);
    ASSERT_EQ(ids.size(), 1u);
    const std::shared_ptr<pkcs11::P11Token> token = organizer_->getSlot(ids[0])->getToken();
    const CK_SESSION_HANDLE session = token->openSession(CKF_SERIAL_SESSION);
    drainUntilQuiet();

    const std::size_t before = fakehub::notifyWaits().size();
    fakehub::failCallLate("CardApplicationNotify", 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeliveryWaitMs);
    while (fakehub::notifyWaits().size() < before + 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(fakehub::notifyWaits().size(), before + 5) << "the late waits were not renewed";
    fakehub::clearFailures();
    deliver();
    EXPECT_EQ(organizer_->getSlot(ids[0])->getToken(), token);
    EXPECT_EQ(failureOf([&] { organizer_->getSession(session); }), CKR_OK);
    EXPECT_EQ(drain(), std::vector<CK_SLOT_ID>{});
    EXPECT_EQ(fakehub::callCount("CardApplicationNotifyRegister"), 1u);
    EXPECT_EQ(fakehub::callCount("Initialize"), 2u); // the constructor's and the thread's

    // The service answering again is followed: a card removal reaches the
    // slot.
    send(4, cardPath(0));
    EXPECT_EQ(drainUntilQuiet(), std::vector<CK_SLOT_ID>{ids[0]});
    fakehub::failCallLate("CardApplicationNotify", 0);
    const auto ending = std::chrono::steady_clock::now();
    organizer_.reset();
    P11Organizer::shutDown();
    EXPECT_LT(std::chrono::steady_clock::now() - ending, std::chrono::seconds(3));
}

// A late answer that comes at once (a stopped service whose backlog is full,
// with no wait for the service) is not asked for again at once: four late
// rounds after the one under way take at least three pauses of half a
// second, whatever the load (the journal notes a round as it ends, some
// milliseconds after its begin). The organizer still ends at once.
TEST_F(OrganizerTest, ALateServiceIsAskedAgainAtAPace)
{
    addReader(0);
    fakehub::setEnumeration({{1, readerPath(0)}});
    start();
    drainUntilQuiet();

    const auto rounds = [] { return fakehub::notifyWaits().size(); };
    const auto waitFor = [&](std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeliveryWaitMs);
        while (rounds() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return rounds() >= count;
    };
    fakehub::failCallLate("CardApplicationNotify", 0);
    ASSERT_TRUE(waitFor(rounds() + 1)) << "no late round";
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor(rounds() + 4)) << "the late waits were not renewed";
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - first).count();
    EXPECT_GE(tookMs, 1250) << "four late rounds in " << tookMs << " ms";
    EXPECT_EQ(organizer_->getSlotList(false).size(), 1u);

    const auto ending = std::chrono::steady_clock::now();
    organizer_.reset();
    P11Organizer::shutDown();
    EXPECT_LT(std::chrono::steady_clock::now() - ending, std::chrono::seconds(3));
    fakehub::clearFailures();
}

// While no service answers, the event thread keeps trying, pausing between
// tries, and still ends at once when the organizer goes.
TEST_F(OrganizerTest, NoServiceAfterTheLossKeepsTryingAndEndsOnRequest)
{
    addReader(0);
    fakehub::setEnumeration({{1, readerPath(0)}});
    start();
    drain();
    fakehub::failAllCalls("Initialize", API_COMMUNICATION_FAILURE);
    const std::size_t before = fakehub::callCount("Initialize");
    fakehub::killService();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWakeWaitMs);
    while (fakehub::callCount("Initialize") < before + 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(fakehub::callCount("Initialize"), before + 4);
    // Pauses between the tries that grow: a few in half a second.
    const std::size_t tries = fakehub::callCount("Initialize");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(fakehub::callCount("Initialize") - tries, 4u);
    EXPECT_EQ(organizer_->getSlotList(true).size(), 0u);
    EXPECT_FALSE(organizer_->isEventSourceLost());
    const auto ending = std::chrono::steady_clock::now();
    organizer_.reset();
    P11Organizer::shutDown();
    EXPECT_LT(std::chrono::steady_clock::now() - ending, std::chrono::seconds(3));
    fakehub::clearFailures();
}

// A service that fails right after each registration is not started again
// and again: the pause before each new start grows from one loss to the
// next (50 ms doubling, so five starts in the first second instead of some
// two thousand). Once a service stayed up longer than the longest pause,
// its loss is followed by a new start at once.
TEST_F(OrganizerTest, LossesInQuickSuccessionKeepThePauseGrowing)
{
    addReader(0);
    fakehub::setEnumeration({{1, readerPath(0)}});
    start();
    drain();
    const auto registrations = [] { return fakehub::callCount("CardApplicationNotifyRegister"); };
    const std::size_t before = registrations();
    fakehub::dieAfterEachRegistration(true);
    fakehub::killService();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::size_t starts = registrations() - before;
    EXPECT_GE(starts, 2u);
    EXPECT_LE(starts, 8u);

    // The next service stays: the next try registers with it.
    fakehub::dieAfterEachRegistration(false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeliveryWaitMs);
    while (fakehub::registrationCount() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(fakehub::registrationCount(), 1u);
    // Up for longer than the longest pause, then lost once: the pause
    // reached before (over a second) is forgotten.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const std::size_t beforeLoss = registrations();
    const auto killed = std::chrono::steady_clock::now();
    fakehub::killService();
    while (registrations() == beforeLoss && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::milliseconds(800));
    EXPECT_EQ(registrations(), beforeLoss + 1);
    EXPECT_FALSE(organizer_->isEventSourceLost());
}

// A service lost while a token is present, and each new one lost 300 ms
// after its start, with an application waiting for slot events all along:
// only the event thread's Initialize starts a service, each after its pause
// (none after the first loss, then 50 ms doubling). Dropping the tokens of
// a lost service calls nothing, and a call that reconnects while the pause
// runs starts nothing and finds nobody listening.
TEST_F(OrganizerTest, ALostServiceWithATokenIsStartedOnlyAfterThePause)
{
    addReader(0);
    addCard(0, {APP_1});
    fakehub::setEnumeration({{1, readerPath(0)}, {3, cardPath(0)}, {5, appPath(0, MANAGEMENT)}});
    start();
    const auto tokenPresent = [this] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeliveryWaitMs);
        while (organizer_->getSlotList(true).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return !organizer_->getSlotList(true).empty();
    };
    ASSERT_TRUE(tokenPresent());
    organizer_->getSlot(organizer_->getSlotList(true).at(0))->getToken()->openSession(CKF_SERIAL_SESSION);
    auto waiter = std::async(std::launch::async, [organizer = organizer_] {
        for (;;)
            if (failureOf([&] { organizer->waitForSlotEvents(true); }) != CKR_OK)
                return;
    });

    const std::vector<long> pausesMs = {0, 50, 100, 200, 400, 800};
    std::vector<std::chrono::steady_clock::time_point> kills;
    for (std::size_t loss = 0; loss < pausesMs.size(); ++loss) {
        SCOPED_TRACE("loss " + std::to_string(loss));
        ASSERT_TRUE(tokenPresent());
        if (loss > 0)
            std::this_thread::sleep_until(fakehub::starts().back().at + std::chrono::milliseconds(300));
        kills.push_back(std::chrono::steady_clock::now());
        fakehub::killService();
        if (loss == 3) {
            // This thread has reached a service before: its call reconnects.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::string path = appPath(0, APP_1);
            PathCapabilities *record = nullptr;
            EXPECT_EQ(PathObjectCapabilities(&path[0], &record), API_COMMUNICATION_FAILURE);
            iso24727Free(record);
            EXPECT_FALSE(fakehub::serviceRunning());
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeliveryWaitMs);
        while (fakehub::starts().size() <= loss && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(fakehub::starts().size(), loss + 1);
    }
    ASSERT_TRUE(tokenPresent());
    organizer_->interruptSlotEvents();
    ASSERT_EQ(waiter.wait_for(std::chrono::milliseconds(kWakeWaitMs)), std::future_status::ready);

    const std::vector<fakehub::Start> starts = fakehub::starts();
    ASSERT_EQ(starts.size(), pausesMs.size());
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const long afterLoss =
            std::chrono::duration_cast<std::chrono::milliseconds>(starts[i].at - kills[i]).count();
        std::cout << "loss " << i << ": started again after " << afterLoss << " ms by " << starts[i].function
                  << std::endl;
        EXPECT_EQ(starts[i].function, "Initialize") << i;
        EXPECT_GE(afterLoss, pausesMs[i]) << i;
    }
    EXPECT_FALSE(organizer_->isEventSourceLost());
}

// The service lost while the start-up enumeration reads the card: the
// event thread starts a new one at once, as after a loss later, and the
// construction succeeds with that service's slots and token.
TEST_F(OrganizerTest, AServiceLostDuringTheStartUpEnumerationIsStartedAgain)
{
    addReader(0);
    addCard(0, {APP_1});
    fakehub::setEnumeration({{1, readerPath(0)}, {3, cardPath(0)}, {5, appPath(0, MANAGEMENT)}});
    fakehub::holdNextCall("CardApplicationList");
    auto starting = std::async(std::launch::async, [this] { return failureOf([this] { start(); }); });
    ASSERT_TRUE(fakehub::waitUntilHeld("CardApplicationList", kDeliveryWaitMs));
    fakehub::killService();
    fakehub::releaseHeldCall("CardApplicationList");
    ASSERT_EQ(starting.wait_for(std::chrono::milliseconds(kDeliveryWaitMs)), std::future_status::ready);
    ASSERT_EQ(starting.get(), CKR_OK);
    const std::vector<fakehub::Start> starts = fakehub::starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].function, "Initialize");
    EXPECT_EQ(slotPaths(), std::vector<std::string>{appPath(0, APP_1)});
    EXPECT_EQ(organizer_->getSlotList(true).size(), 1u);
    EXPECT_EQ(fakehub::registrationCount(), 1u);
    // Nothing of the first enumeration is queued; the slot events start
    // with the organizer.
    EXPECT_TRUE(drain().empty());
}

TEST_F(OrganizerTest, DestructionInOrderAndASecondOrganizerStartsFresh)
{
    addReader(0);
    addCard(0, {});
    fakehub::setEnumeration({{1, readerPath(0)}, {5, appPath(0, MANAGEMENT)}});
    start();
    // The waiting call holds the organizer, as C_WaitForSlotEvent does; the
    // organizer then ends on the waiter's thread.
    auto blocked = std::async(std::launch::async, [organizer = organizer_] {
        return failureOf([&] { organizer->waitForSlotEvents(true); });
    });
    const CK_SLOT_ID id = organizer_->getSlotList(false).at(0);
    const auto held = organizer_->getSlot(id);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fakehub::clearJournal();
    organizer_->interruptSlotEvents();
    organizer_.reset();
    P11Organizer::shutDown();
    ASSERT_EQ(blocked.wait_for(std::chrono::milliseconds(kWakeWaitMs)), std::future_status::ready);
    EXPECT_EQ(blocked.get(), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(P11Organizer::instance(false), nullptr);
    std::vector<std::string> calls;
    for (const auto &call : fakehub::journal())
        calls.push_back(call.function);
    EXPECT_EQ(calls, (std::vector<std::string>{"CardApplicationNotifyUnregister", "Terminate"}));
    EXPECT_EQ(fakehub::registrationCount(), 0u);
    // The slot held by a call in progress lives on with its token.
    EXPECT_TRUE(held->hasToken());
    EXPECT_EQ(pkcs11::HandleGenerator::instance().issuedCount(), 0u);

    fakehub::setEnumeration({{1, readerPath(0)}});
    start();
    EXPECT_EQ(organizer_->getSlotList(false).size(), 1u);
    EXPECT_EQ(fakehub::registrationCount(), 1u);
}

// The withdrawal that wakes the event thread may fail (a new connection
// to a busy service not made within the client's wait, a service that no
// longer answers): the thread's wait for notifications ends by itself all
// the same, so the organizer's end does not wait for an event that may
// never come.
TEST_F(OrganizerTest, AFailedWithdrawalStillEndsTheEventThread)
{
    addReader(0);
    fakehub::setEnumeration({{1, readerPath(0)}});
    start();
    fakehub::failCall("CardApplicationNotifyUnregister", API_COMMUNICATION_FAILURE);
    organizer_.reset();
    std::promise<void> ended;
    std::future<void> end = ended.get_future();
    const auto before = std::chrono::steady_clock::now();
    std::thread stopping([&ended] {
        P11Organizer::shutDown();
        ended.set_value();
    });
    const bool done = end.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!done)
        fakehub::killService(); // wakes the waiting call, so that the test can end
    stopping.join();
    ASSERT_TRUE(done) << "the organizer's end waited for an event";
    // The thread's wait ends within its bound of a few seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(12));
    EXPECT_EQ(fakehub::callCount("CardApplicationNotifyUnregister"), 1u);
    EXPECT_EQ(fakehub::callCount("Terminate"), 1u);
}

TEST_F(OrganizerTest, ConstructionFailures)
{
    struct Case {
        const char *function;
        int code;
        unsigned nth;
    };
    const std::vector<Case> cases = {
        {"Initialize", API_INTERNAL_ERROR, 1}, // the constructor's
        {"Initialize", API_INTERNAL_ERROR, 2}, // the event thread's
        {"CardApplicationNotifyRegister", API_INTERNAL_ERROR, 1},
        // A service lost during the enumeration is tried again (see
        // AServiceLostDuringTheStartUpEnumerationIsStartedAgain); the
        // construction fails once the tries have paused their longest.
        {"CardApplicationNotify", API_COMMUNICATION_FAILURE, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.function) + " " + std::to_string(c.nth));
        fakehub::reset();
        fakehub::failCall(c.function, c.code, c.nth);
        EXPECT_EQ(failureOf([&] { P11Organizer::instance(true); }), CKR_FUNCTION_FAILED);
        EXPECT_EQ(P11Organizer::instance(false), nullptr);
    }
    fakehub::clearFailures();
    start();
    EXPECT_NE(organizer_, nullptr);
}

} // namespace
