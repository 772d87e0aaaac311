// The organizer over the real client library and cardhub on the card rig:
// a Java card of the node manager's test plug-ins present at start-up,
// pulled and put back; cardhub killed under a running organizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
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

    // The first listed slot of the rig's reader 0.
    std::shared_ptr<pkcs11::P11Slot> readerSlot()
    {
        for (CK_SLOT_ID id : organizer_->getSlotList(false)) {
            auto slot = organizer_->getSlot(id);
            if (slot->getHardwarePath() == kSlot)
                return slot;
        }
        return nullptr;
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

} // namespace
