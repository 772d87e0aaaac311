// The entry points over the real framework on the card rig (pcscd, vpcd and
// the simulator's detection profile, with the node manager's test
// plug-ins): capability records of the rig's paths, and a card removed and
// inserted reported through Notify.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "ManagerTestSupport.h"
#include "iso24727/Framework.h"
#include "qvtest/Rig.h"
#include "service/EntryPoints.h"

namespace
{

using qv::marshal::StringList;

const qvtest::Environment &g_environment = qvtest::environment();
// Reads as \\localhost\Virtual PCD 00 00\1. The tests pick out the rig's paths by this prefix, and
// a card's path adds one more component behind a backslash.
const std::string kSlot = "\\\\localhost\\Virtual PCD 00 00\\1";
const ClientData kClient{730001, 1};
using C = in<const ClientData &>;

// Each caller's text has a single quote after the script name and none before it; new calls need
// the same form.
qvtest::RigResult rig(const std::string &arguments)
{
    return qvtest::rig(arguments, true);
}

class ServiceRig : public ::testing::Test
{
protected:
    // Runs once before the first SetUp, so the reader settings are in place by the time pcscd is
    // started there.
    static void SetUpTestSuite() { qvtest::useRigReaders("  ProviderMonitoringInterval 1\n"); }
    void SetUp() override
    {
        // A failed assertion in SetUp skips the test body, but TearDown still runs and puts the
        // rig back.
        ASSERT_EQ(rig("rig-pcscd.sh' start"), 0);
        plugins_.installAll();
        managertest::Plugins::configure("detection_card_a", "answer=none\n");
        managertest::Plugins::configure("detection_card_b", "answer=Test JavaCard\njava=1\n");
        managertest::Plugins::configure("detection_applet", "applets=A000000001,A000000002\n");
        managertest::Plugins::configure("detection_application", "applet.A000000001=B1,B9\napplet.A000000002=B2\n");
        profile_ = dir_.path() + "/detection.card";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the profile before the insertion below names it.
        std::ofstream(profile_) << "applet A000000001 1\napplet A000000002 0\napplication B1\napplication B2\n";
        // The result is not asserted, so a slot that is already empty does not fail the setup; the
        // insertion after it must succeed.
        rig("rig-card.sh' --reader 0 remove");
        ASSERT_EQ(rig("rig-card.sh' --reader 0 insert detection:" + profile_), 0);
        iso24727::Framework::TestHooks hooks;
        hooks.repositoryFactory = plugins_.factory();
        hooks.pathPause = std::chrono::milliseconds(10);
        // The hooks have to be set before P_Initialize, so that the framework comes up with the
        // test plug-ins' repository and the short pause.
        iso24727::Framework::setTestHooks(hooks);
        ASSERT_EQ(P_Initialize(C(kClient)), API_OK);
    }
    void TearDown() override
    {
        // The client leaves first, then the framework goes, then the reader context. Only after
        // that is the card changed, so none of it reaches a framework still in use. The rig is
        // left running with an iso7816 card.
        P_Terminate(C(kClient));
        iso24727::Framework::destroyInstance();
        ifd::IFDContext::releaseInstance();
        rig("rig-pcscd.sh' start");
        rig("rig-card.sh' --reader 0 remove");
        rig("rig-card.sh' --reader 0 insert iso7816");
    }
    // The rig slot's paths: slot, card, then the card applications.
    std::vector<std::string> rigPaths()
    {
        StringList paths;
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value. After a failure the list is normally short or empty, and the callers'
        // own assertions stop the test.
        EXPECT_EQ(P_CardApplicationPath(C(kClient), in<const StringList &>(StringList{}), out<StringList &>(paths)),
                  API_OK);
        std::vector<std::string> mine;
        for (const std::string &path : paths)
            if (path.compare(0, kSlot.size(), kSlot) == 0)
                mine.push_back(path);
        return mine;
    }
    // The card's path: the component after the rig slot of any path below it.
    static std::string cardOf(const std::vector<std::string> &paths)
    {
        // With kSlot\X\B1 the search starts behind the backslash after the slot, finds the one
        // before B1 and yields kSlot\X. For kSlot\X itself find gives npos and substr returns the
        // whole path. The slot's own path is too short to match.
        for (const std::string &path : paths)
            if (path.size() > kSlot.size() + 1 && path.compare(0, kSlot.size() + 1, kSlot + "\\") == 0)
                return path.substr(0, path.find('\\', kSlot.size() + 1));
        return {};
    }
    // Notifications until `event` for `what` (at most 20, each waiting up
    // to 10 s).
    std::vector<std::pair<int, std::string>> until(unsigned long handle, NotifyEvent event, const std::string &what)
    {
        // Never returned empty: a pair is stored before the loop can end. The last pair is the
        // awaited event, a timeout or the twentieth event, so callers compare back() to tell
        // success.
        std::vector<std::pair<int, std::string>> seen;
        for (int n = 0; n < 20; ++n) {
            std::string path;
            // Starts as a timeout, so a call that leaves it unwritten ends the loop instead of
            // repeating.
            NotifyEvent got = NOTIFY_TIME_OUT;
            P_CardApplicationNotify(C(kClient), in<unsigned long>(handle), in<unsigned int>(10000),
                                    out<std::string &>(path), out<NotifyEvent &>(got));
            seen.emplace_back(got, path);
            if ((got == event && path == what) || got == NOTIFY_TIME_OUT)
                break;
        }
        return seen;
    }

    managertest::Plugins plugins_;
    qvtest::TempDir dir_;
    std::string profile_;
};

} // namespace

TEST_F(ServiceRig, CapabilityRecordsOfTheRigsPaths)
{
    const std::vector<std::string> paths = rigPaths();
    ASSERT_GE(paths.size(), 2u);
    const std::string card = cardOf(paths);
    ASSERT_FALSE(card.empty());
    // A negative kind marks a path that must not be found; its size is not looked at.
    const struct {
        std::string path;
        std::int32_t kind;
        std::int32_t size;
    } table[] = {{kSlot, 0, 2068}, {card, 1, 1304}, {kSlot + "\\nothing", -1, 0}};
    for (const auto &row : table) {
        // A new buffer for each row, so the emptiness check cannot be met or spoiled by an earlier
        // record.
        qv::Buffer record;
        const iso24727ReturnCode code =
            P_PathObjectCapabilities(C(kClient), in<const std::string &>(row.path), out<qv::Buffer &>(record));
        if (row.kind < 0) {
            EXPECT_EQ(code, API_NAMED_ENTITY_NOT_FOUND);
            EXPECT_TRUE(record.empty());
            continue;
        }
        ASSERT_EQ(code, API_OK) << row.path;
        ASSERT_EQ(record.size(), static_cast<std::size_t>(row.size)) << row.path;
        // A record opens with two 32-bit integers, its kind and its whole length in bytes; the
        // slot's begins with 0 and 2068.
        std::int32_t head[2];
        std::memcpy(head, record.data(), sizeof head);
        EXPECT_EQ(head[0], row.kind);
        EXPECT_EQ(head[1], row.size);
    }
    // A card application's record: kind 2 and its length.
    const auto application = std::find_if(paths.begin(), paths.end(), [](const std::string &p) {
        // The length test comes first because size() - 3 would wrap around for a shorter path and
        // make substr throw.
        return p.size() > 3 && p.substr(p.size() - 3) == "\\B1";
    });
    ASSERT_NE(application, paths.end());
    qv::Buffer record;
    ASSERT_EQ(P_PathObjectCapabilities(C(kClient), in<const std::string &>(*application), out<qv::Buffer &>(record)),
              API_OK);
    ASSERT_EQ(record.size(), 2580u);
    std::int32_t kind = -1;
    std::memcpy(&kind, record.data(), sizeof kind);
    EXPECT_EQ(kind, 2);
}

TEST_F(ServiceRig, RemovalAndInsertionReachNotify)
{
    const std::vector<std::string> paths = rigPaths();
    const std::string card = cardOf(paths);
    ASSERT_FALSE(card.empty());
    unsigned long handle = 0;
    ASSERT_EQ(P_CardApplicationNotifyRegister(C(kClient), in<const std::string &>(kSlot), out<unsigned long &>(handle)),
              API_OK);
    // The tree first, ending with 0 once nothing more waits.
    std::string path;
    NotifyEvent event = NOTIFY_TIME_OUT;
    // Preset so that the loop makes its first call. Draining the tree keeps its events out of
    // those that until() collects later; a queue not emptied within 30 calls fails the assertion
    // below.
    iso24727ReturnCode code = API_MORE_EVENTS;
    for (int n = 0; n < 30 && code == API_MORE_EVENTS; ++n)
        code = P_CardApplicationNotify(C(kClient), in<unsigned long>(handle), in<unsigned int>(1000),
                                       out<std::string &>(path), out<NotifyEvent &>(event));
    ASSERT_EQ(code, API_OK);

    ASSERT_EQ(rig("rig-card.sh' --reader 0 remove"), 0);
    auto removed = until(handle, NOTIFY_CARD_REMOVED, card);
    ASSERT_FALSE(removed.empty());
    EXPECT_EQ(removed.back(), std::make_pair(static_cast<int>(NOTIFY_CARD_REMOVED), card));
    // Children go first: nothing of the card is reported after it.
    for (std::size_t i = 0; i + 1 < removed.size(); ++i)
        EXPECT_NE(removed[i].second, card);

    // The same profile goes back in, so the card is expected under the same path and with as many
    // paths as before.
    ASSERT_EQ(rig("rig-card.sh' --reader 0 insert detection:" + profile_), 0);
    auto added = until(handle, NOTIFY_CARD_ADDED, card);
    ASSERT_FALSE(added.empty());
    EXPECT_EQ(added.back(), std::make_pair(static_cast<int>(NOTIFY_CARD_ADDED), card));
    EXPECT_EQ(rigPaths().size(), paths.size());
    EXPECT_EQ(P_CardApplicationNotifyUnregister(C(kClient), in<unsigned long>(handle)), API_OK);
}
