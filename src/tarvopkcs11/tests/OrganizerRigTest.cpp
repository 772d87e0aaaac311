// The organizer over the real client library and cardhub on the card rig:
// a Java card of the node manager's test plug-ins present at start-up,
// pulled and put back; cardhub killed under a running organizer; a start
// without readers, pcscd stopped and started, a start with two readers;
// two accepted applications, and cards pulled while their tokens are built.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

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

CK_RV failureOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const P11Exception &e) {
        return e.getReturnValue();
    }
    return CKR_OK;
}

class OrganizerRig : public ::testing::Test, protected RigService
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(prepare());
        ASSERT_TRUE(insertJavaCard()) << "the card's applications did not appear";
        // The applet's application B1 is accepted.
        std::ofstream(g_environment.userConfigDir() + "/Quorvane.conf", std::ios::trunc)
            << "IFD\n{\n  Provider\n  {\n    pcscplug \"\"\n  }\n  ProviderMonitoringInterval 1\n}\n"
            << "TARVOPKCS11\n{\n  AID\n  {\n    B1\n  }\n  MECH\n}\n";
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
        for (CK_SLOT_ID id : organizer_->getSlotList(false)) {
            auto slot = organizer_->getSlot(id);
            if (slot->getHardwarePath() == hardwarePath)
                return slot;
        }
        return nullptr;
    }
    // The listed slots of reader 0, by path.
    std::map<std::string, std::shared_ptr<pkcs11::P11Slot>> readerSlots()
    {
        std::map<std::string, std::shared_ptr<pkcs11::P11Slot>> slots;
        for (CK_SLOT_ID id : organizer_->getSlotList(false)) {
            auto slot = organizer_->getSlot(id);
            if (slot->getHardwarePath() == kSlot)
                slots[slot->getPath()] = slot;
        }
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
    std::size_t readerSlots = 0;
    for (CK_SLOT_ID each : organizer_->getSlotList(false))
        readerSlots += organizer_->getSlot(each)->getHardwarePath() == kSlot;
    EXPECT_EQ(readerSlots, 1u);

    // The end, and a second organizer that sees the rig as it is.
    const auto before = std::chrono::steady_clock::now();
    organizer_.reset();
    P11Organizer::shutDown();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    organizer_ = P11Organizer::instance(true);
    ASSERT_NE(readerSlot(), nullptr);
    EXPECT_EQ(readerSlot()->getPath(), application_);
}

TEST_F(OrganizerRig, ServiceKilledUnderARunningOrganizer)
{
    organizer_ = P11Organizer::instance(true);
    drain();
    auto blocked = std::async(std::launch::async, [organizer = organizer_] {
        return failureOf([&] { organizer->waitForSlotEvents(true); });
    });
    std::this_thread::sleep_for(200ms);
    ASSERT_GE(stopService(SIGKILL), 1);
    ASSERT_EQ(blocked.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(blocked.get(), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(organizer_->isEventSourceLost());
    const auto before = std::chrono::steady_clock::now();
    organizer_.reset();
    P11Organizer::shutDown();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    // The client library starts the service again for the new organizer.
    organizer_ = P11Organizer::instance(true);
    ASSERT_NE(readerSlot(), nullptr);
    EXPECT_EQ(readerSlot()->getPath(), application_);
}

TEST_F(OrganizerRig, StartsWithoutReadersFollowsPcscdAndStartsWithTwoReaders)
{
    const std::string secondReader = "\\\\localhost\\" + qvtest::rigReaderName(1) + "\\1";
    ASSERT_EQ(qvtest::rig("rig-pcscd.sh' start-empty", true), 0);
    auto before = std::chrono::steady_clock::now();
    organizer_ = P11Organizer::instance(true);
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
    organizer_ = P11Organizer::instance(true);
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
    std::ofstream(g_environment.userConfigDir() + "/Quorvane.conf", std::ios::trunc)
        << "IFD\n{\n  Provider\n  {\n    pcscplug \"\"\n  }\n  ProviderMonitoringInterval 1\n}\n"
        << "TARVOPKCS11\n{\n  AID\n  {\n    B1\n    B2\n  }\n  MECH\n}\n";
    ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 insert detection:" + profile_, true), 0);
    ASSERT_TRUE(waitFor([&] { return hasPath(card_ + "\\B2"); }));
    const std::string second = card_ + "\\B2";

    // Present at start-up: the reader slot stands for B1, a sibling slot
    // with its own ID and token for B2.
    organizer_ = P11Organizer::instance(true);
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

    // The card pulled: the sibling slot goes with its application, the
    // reader slot stays empty and its ID is queued for the card.
    ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 remove", true), 0);
    auto emptied = [&] {
        auto now = readerSlots();
        return now.size() == 1 && now.count(kSlot) == 1 && !now[kSlot]->hasToken() && !now[kSlot]->isDetecting();
    };
    ASSERT_TRUE(waitFor(emptied));
    auto queued = drain();
    EXPECT_GE(std::count(queued.begin(), queued.end(), first->getSlotId()), 1);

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
}

} // namespace
