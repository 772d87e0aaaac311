// New applications beside another program that keeps a card busy in another
// reader, as real processes on the card rig. This program is the desktop
// application that runs all along, with a token in reader 1. A card goes
// into reader 0 while another PC/SC program (a card daemon, a PIN pad tool)
// keeps a transaction on it, or while the card answers its first SELECT
// late; then new applications start: pkcs11-tool -L, a PyKCS11 program's
// first calls (C_Initialize, the slot lists, C_GetTokenInfo, a session on
// the token) and a program's first calls of the ISO/IEC 24727-3 interface.
// Each takes what it takes with reader 0 empty plus about a second in all,
// however long the card stays busy, and lists reader 1's token; reader 0's
// token reaches the running application once the card is free.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ClientCommands.h"
#include "ModuleLoad.h"
#include "ModuleRigSupport.h"
#include "NewStarts.h"
#include "RuntimeServices.h"
#include "qvtest/Rig.h"
#include "qvtest/RigHolder.h"
#include "qvtest/TempDir.h"
#include "qvtest/TestEnvironment.h"
#include "tarvopkcs11.h"

namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using p11rig::allowed;
using p11rig::countOf;
using p11rig::holders;
using p11rig::Start;

const std::string kModule = std::string(LIBRARY_DIR) + "/libtarvopkcs11.so";
const std::string kHubClient = std::string(LIBRARY_DIR) + "/libhubclient.so";
// A Java card with the PKCS#15 applet, initialised: a token with its label.
const std::string kCardProfile = "qvapplet";

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// How reader 0's card is kept busy: another program's transaction of some
// seconds (ended early by the test where `endEarly`), or the card's late
// answer to its first SELECT; which new applications start beside it.
struct BusyCase {
    const char *name;
    double transaction;
    bool endEarly;
    int lateSelect;
    bool allClients;
};

class BusyReaderRig : public ::testing::TestWithParam<BusyCase>
{
protected:
    static void SetUpTestSuite()
    {
        qvtest::environment();
        runtime_ = new qvtest::TempDir;
        ASSERT_TRUE(p11rig::prepareModuleRig(*runtime_));
        std::ofstream(qvtest::environment().userConfigDir() + "/Quorvane.conf", std::ios::trunc)
            << "IFD\n{\n  Provider\n  {\n    pcscplug \"\"\n  }\n  ProviderMonitoringInterval 1\n}\n"
            << "TARVOPKCS11\n{\n  AID\n  {\n    A000000063504B43532D3135\n  }\n  MECH\n}\n";
        qvtest::rig("rig-card.sh' --reader 0 remove", true);
        ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 1 insert " + kCardProfile, true), 0);
        ASSERT_TRUE(p11rig::openModule(kModule, module_, f_));
        ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
        prefix_ = p11rig::sanitizerPreload();
        ASSERT_EQ(tokens(), 1u);
        // With reader 0 empty: the second start, the first one's service
        // warm as the later ones find it.
        starts(true);
        baseline_ = starts(true);
        ASSERT_TRUE(baseline_.ok) << baseline_.output;
        label_ = p11rig::firstLabel(baseline_.toolOutput);
        ASSERT_NE(label_, "<none>") << baseline_.toolOutput;
    }
    static void TearDownTestSuite()
    {
        if (f_)
            f_->C_Finalize(nullptr);
        for (const pid_t pid : p11rig::runtimeServices(runtime_->path() + "/run"))
            kill(pid, SIGTERM);
        // The rig's cards as it starts them, for the next program on it.
        qvtest::rig("rig-card.sh' --reader 0 insert iso7816", true);
        qvtest::rig("rig-card.sh' --reader 1 insert iso7816-t0", true);
        std::remove((qvtest::environment().userConfigDir() + "/Quorvane.conf").c_str());
        delete runtime_;
    }
    void TearDown() override
    {
        for (const pid_t pid : holders())
            kill(pid, SIGTERM);
        signalService(SIGCONT);
        qvtest::rig("rig-card.sh' --reader 0 remove", true);
        for (int i = 0; i < 100 && tokens() != 1; ++i)
            std::this_thread::sleep_for(100ms);
    }

    static std::size_t tokens()
    {
        CK_SLOT_ID ids[8];
        CK_ULONG count = 8;
        return f_->C_GetSlotList(CK_TRUE, ids, &count) == CKR_OK ? count : 0;
    }
    static void signalService(int signal)
    {
        for (const pid_t pid : p11rig::runtimeServices(runtime_->path() + "/run"))
            kill(pid, signal);
    }
    // New applications, one after the other: pkcs11-tool -L and, with
    // `all`, the PyKCS11 and the ISO interface programs.
    static Start starts(bool all) { return p11rig::newStarts(prefix_, kModule, kHubClient, all); }

    static qvtest::TempDir *runtime_;
    static void *module_;
    static CK_FUNCTION_LIST_PTR f_;
    static std::string prefix_;
    static Start baseline_;
    static std::string label_;
};

qvtest::TempDir *BusyReaderRig::runtime_ = nullptr;
void *BusyReaderRig::module_ = nullptr;
CK_FUNCTION_LIST_PTR BusyReaderRig::f_ = nullptr;
std::string BusyReaderRig::prefix_;
Start BusyReaderRig::baseline_;
std::string BusyReaderRig::label_;

TEST_P(BusyReaderRig, NewApplicationsStartWithoutWaitingForTheCard)
{
    const BusyCase &c = GetParam();
    std::unique_ptr<qvtest::OtherProgram> other;
    Clock::time_point busySince;
    if (c.transaction > 0) {
        // The service is stopped while the card goes in, so that the other
        // program is first at the card, as a card daemon that reacts
        // sooner would be.
        signalService(SIGSTOP);
        std::ostringstream arguments;
        arguments << "transaction " << c.transaction << " --timeout 20";
        other.reset(new qvtest::OtherProgram(0, arguments.str()));
        const int inserted = qvtest::rig("rig-card.sh' --reader 0 insert " + kCardProfile, true);
        const bool held = other->waitFor("held", &busySince);
        signalService(SIGCONT);
        ASSERT_EQ(inserted, 0);
        ASSERT_TRUE(held) << other->output();
    } else {
        ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 stall A4 " + std::to_string(c.lateSelect), true), 0);
        ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 insert " + kCardProfile, true), 0);
        busySince = Clock::now();
    }
    // The service has met the card by now; the new applications start a
    // second into the card's busy time.
    std::this_thread::sleep_until(busySince + 1s);
    const Start start = starts(c.allClients);
    const double busyFor = seconds(Clock::now() - busySince);
    const double busyTime = c.transaction > 0 ? c.transaction : c.lateSelect;
    // Measured while the card was still busy: a start after it says nothing.
    ASSERT_LT(busyFor, busyTime) << "the new applications outlasted the card's busy time\n" << start.output;
    EXPECT_TRUE(start.ok) << start.output;
    EXPECT_LE(start.tool, allowed(baseline_.tool))
        << "pkcs11-tool -L took " << start.tool << " s, " << baseline_.tool << " s with reader 0 empty\n"
        << start.output;
    EXPECT_EQ(countOf(start.toolOutput, "token label"), 1) << start.toolOutput;
    EXPECT_EQ(p11rig::firstLabel(start.toolOutput), label_) << start.toolOutput;
    double sum = 0, sumBefore = 0;
    for (const auto &call : start.calls) {
        const auto before = baseline_.calls.find(call.first);
        ASSERT_NE(before, baseline_.calls.end()) << call.first << "\n" << start.output;
        EXPECT_LE(call.second, allowed(before->second)) << call.first << "\n" << start.output;
        sum += call.second;
        sumBefore += before->second;
    }
    EXPECT_LE(sum, allowed(sumBefore)) << start.output;
    EXPECT_EQ(start.calls.size(), c.allClients ? baseline_.calls.size() : 0u) << start.output;
    // The running application still has reader 1's token alone.
    EXPECT_EQ(tokens(), 1u);

    // Once the card is free, reader 0's token reaches the running
    // application within a few seconds.
    Clock::time_point freed;
    if (other && c.endEarly) {
        freed = Clock::now();
        for (const pid_t pid : holders())
            kill(pid, SIGTERM);
    } else if (other) {
        ASSERT_TRUE(other->waitFor("released", &freed, 60s)) << other->output();
    } else {
        freed = busySince + std::chrono::seconds(c.lateSelect);
    }
    while (tokens() != 2 && Clock::now() - freed < 15s)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(tokens(), 2u);
    EXPECT_LT(seconds(Clock::now() - freed), 10.0) << "reader 0's token came late";
}

INSTANTIATE_TEST_SUITE_P(Cards, BusyReaderRig,
                         ::testing::Values(BusyCase{"Transaction10s", 10, false, 0, false},
                                           BusyCase{"Transaction60s", 60, true, 0, true},
                                           BusyCase{"LateSelect15s", 0, false, 15, true}),
                         [](const ::testing::TestParamInfo<BusyCase> &param) { return std::string(param.param.name); });

} // namespace
