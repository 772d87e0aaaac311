// Another program's hold on reader 0's card beside everyone else, as real
// processes on the card rig. This program is the desktop application that
// runs all along (the module initialised for threads, a thread polling the
// slot list every 100 ms and one waiting for slot events), with a token in
// reader 1. A card goes into reader 0 and another PC/SC program keeps it:
// - ExclusiveStep: it took the empty reader first in a transaction, gets
//   the card shared and 4 s later turns its connection exclusive inside
//   the transaction (a long step that keeps others off the card);
// - RacedExclusive: it connects shared as soon as the card shows, beside
//   the service's own connection, keeps a transaction and 4 s later turns
//   exclusive (the service must let it, within a couple of seconds);
// - HandOver: it probes the card in a shared transaction, lets go and at
//   once connects exclusively (a card daemon that opens its cards);
// - either of these two on a card whose token the running application
//   already lists (the module's token of a card nobody uses keeps nothing
//   on the card); the raced one also while the running application keeps a
//   session open on that token (the exclusive step then waits for the
//   session's end, as beside any PC/SC program's connection);
// - ColdService: a plain transaction while no service runs, the first new
//   application starting it; the first three also while no service runs.
// While the card is held, new applications (pkcs11-tool -L, a PyKCS11
// program's first calls, a program's first calls of the ISO/IEC 24727-3
// interface) take what they take with reader 0 empty plus about a second
// and list reader 1's token alone; the running application's slot list
// never waits long, and it sees reader 1's card pulled and put back within
// a few seconds; the service ends on SIGTERM; once the card is free,
// reader 0's token reaches the running application within seconds.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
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
// The longest a single slot list of the running application may take while
// the card is held: the service answers from what it knows.
const double kLongestPoll = 1.5;
// How soon the running application sees reader 1's card go and come back.
const double kSeen = 5.0;
// How soon reader 0's token reaches it once the card is free.
const double kFreedToken = 10.0;
// How soon the other program's exclusive step goes through.
const double kExclusive = 3.0;

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

std::string fixed(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

void endHolders()
{
    for (const pid_t pid : holders())
        kill(pid, SIGTERM);
}

// The other program, ended before its reader is waited for: a hold that
// never ends (an exclusive step that never goes through) never keeps the
// test.
// The hold also ends at its planned end however the program fares: an
// exclusive step that never goes through would keep it, and everyone
// waiting behind it, for good.
struct Holder {
    std::unique_ptr<qvtest::OtherProgram> program;
    ~Holder()
    {
        endHolders();
        stopWatch();
    }
    // Ends the program at `deadline` unless it has let go by then.
    void endBy(Clock::time_point deadline)
    {
        stopWatch();
        m_watch = std::async(std::launch::async, [this, deadline] {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_changed.wait_until(lock, deadline, [this] { return m_stop; }))
                return;
            m_endedAt = Clock::now();
            endHolders();
        });
    }
    // When the watch ended the program, if it did.
    bool endedByWatch(Clock::time_point *at)
    {
        stopWatch();
        if (m_endedAt == Clock::time_point())
            return false;
        *at = m_endedAt;
        return true;
    }

private:
    void stopWatch()
    {
        if (!m_watch.valid())
            return;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_watch.get();
        m_stop = false;
    }
    std::future<void> m_watch;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stop = false;
    Clock::time_point m_endedAt;
};

// The seconds of the other program's "exclusive after N.NN s" line, or -1.
double exclusiveAfter(const std::string &output)
{
    const auto at = output.find("exclusive after ");
    double took = -1;
    if (at != std::string::npos)
        std::sscanf(output.c_str() + at, "exclusive after %lf", &took);
    return took;
}

// The running application: the module initialised for threads, a thread
// that lists the slots with a token every 100 ms and one that waits for
// slot events; what each saw is kept with its time.
class RunningApp
{
public:
    struct Poll {
        Clock::time_point began;
        double took;
        CK_RV rv;
        std::vector<CK_SLOT_ID> tokens;
    };
    struct Event {
        Clock::time_point at;
        CK_RV rv;
        CK_SLOT_ID slot;
    };

    explicit RunningApp(CK_FUNCTION_LIST_PTR f) : m_f(f) {}
    ~RunningApp() { stop(); }

    CK_RV start()
    {
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        const CK_RV rv = m_f->C_Initialize(&args);
        if (rv != CKR_OK)
            return rv;
        m_stop = false;
        m_poller = std::thread([this] { poll(); });
        m_waiter = std::thread([this] { waitForEvents(); });
        return rv;
    }
    void stop()
    {
        if (!m_poller.joinable())
            return;
        m_stop = true;
        m_poller.join();
        m_f->C_Finalize(nullptr);
        m_waiter.join();
    }
    bool running() const { return m_poller.joinable(); }

    // The slots with a token as a poll began at or after `since` saw them,
    // and when that poll ended; false while none has.
    bool firstPoll(Clock::time_point since, const std::function<bool(const Poll &)> &wanted,
                   Clock::time_point *ended) const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (const Poll &p : m_polls)
            if (p.began >= since && p.rv == CKR_OK && wanted(p)) {
                *ended = p.began + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(p.took));
                return true;
            }
        return false;
    }
    // The first event of `slot` after `since`.
    bool firstEvent(Clock::time_point since, CK_SLOT_ID slot, Clock::time_point *at) const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (const Event &e : m_events)
            if (e.at > since && e.rv == CKR_OK && e.slot == slot) {
                *at = e.at;
                return true;
            }
        return false;
    }
    // The longest poll that ran at some time between `from` and `to`, one
    // still running counted up to now; when it began.
    double longestPoll(Clock::time_point from, Clock::time_point to, Clock::time_point *began) const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        double longest = 0;
        const auto consider = [&](Clock::time_point start, double took) {
            const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(took));
            if (end >= from && start <= to && took > longest) {
                longest = took;
                *began = start;
            }
        };
        for (const Poll &p : m_polls)
            consider(p.began, p.took);
        if (m_pollSince != Clock::time_point())
            consider(m_pollSince, seconds(Clock::now() - m_pollSince));
        return longest;
    }
    // What the running application saw from `from` on, times from `origin`:
    // each poll whose answer differs from the one before, each long poll
    // and each event.
    std::string describe(Clock::time_point from, Clock::time_point origin) const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::ostringstream text;
        const auto at = [origin](Clock::time_point t) { return fixed(seconds(t - origin)); };
        const Poll *last = nullptr;
        for (const Poll &p : m_polls) {
            if (p.began < from)
                continue;
            if (!last || p.rv != last->rv || p.tokens != last->tokens || p.took > 0.5) {
                text << "  " << at(p.began) << " s: C_GetSlotList took " << fixed(p.took) << " s, rv " << p.rv
                     << ", slots with a token:";
                for (const CK_SLOT_ID id : p.tokens)
                    text << " " << id;
                text << "\n";
            }
            last = &p;
        }
        for (const Event &e : m_events)
            if (e.at >= from)
                text << "  " << at(e.at) << " s: C_WaitForSlotEvent rv " << e.rv << " slot " << e.slot << "\n";
        return text.str();
    }
    bool hasToken(CK_SLOT_ID slot, std::size_t count) const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (auto p = m_polls.rbegin(); p != m_polls.rend(); ++p)
            if (p->rv == CKR_OK)
                return p->tokens.size() == count &&
                       std::find(p->tokens.begin(), p->tokens.end(), slot) != p->tokens.end();
        return false;
    }

private:
    void poll()
    {
        while (!m_stop) {
            const auto began = Clock::now();
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                m_pollSince = began;
            }
            CK_SLOT_ID ids[16];
            CK_ULONG count = 16;
            const CK_RV rv = m_f->C_GetSlotList(CK_TRUE, ids, &count);
            const double took = seconds(Clock::now() - began);
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                m_pollSince = Clock::time_point();
                m_polls.push_back(
                    Poll{began, took, rv,
                         rv == CKR_OK ? std::vector<CK_SLOT_ID>(ids, ids + count) : std::vector<CK_SLOT_ID>()});
            }
            std::this_thread::sleep_for(100ms);
        }
    }
    void waitForEvents()
    {
        for (;;) {
            CK_SLOT_ID slot = 0;
            const CK_RV rv = m_f->C_WaitForSlotEvent(0, &slot, nullptr);
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                m_events.push_back(Event{Clock::now(), rv, slot});
            }
            if (rv == CKR_CRYPTOKI_NOT_INITIALIZED || (m_stop && rv != CKR_OK))
                return;
            if (rv != CKR_OK)
                std::this_thread::sleep_for(100ms);
        }
    }

    CK_FUNCTION_LIST_PTR m_f;
    std::atomic<bool> m_stop{false};
    std::thread m_poller;
    std::thread m_waiter;
    mutable std::mutex m_mutex;
    std::vector<Poll> m_polls;
    std::vector<Event> m_events;
    Clock::time_point m_pollSince;
};

enum class Hold { ExclusiveStep, RacedExclusive, HandOver, ColdService };
enum class Starts { None, Tool, All };

// One hold on reader 0's card and what happens beside it.
struct HoldCase {
    const char *name;
    Hold hold;
    // Seconds the card is kept: exclusively from the exclusive step (or the
    // hand-over), the transaction for ColdService.
    int seconds;
    // Which new applications start a second into the hold.
    Starts starts;
    // Reader 1's card pulled 2 s into the hold (or once the starts are
    // done), put back 2 s later.
    bool pull;
    // cardhub sent SIGTERM 2 s into the hold; the next new application
    // starts it again.
    bool stopService;
    // The test ends the hold by ending the program once its checks are
    // done, rather than waiting for it to let go.
    bool endEarly;
    // The card goes in, and the running application lists its token,
    // before the other program takes it.
    bool listedFirst = false;
    // No service runs (the running application closed) as the other
    // program takes the card: the first new application starts it.
    bool coldStart = false;
    // The running application keeps a session open on reader 0's token
    // (listed first) until the new applications are done: its connection
    // keeps the other program's exclusive step waiting, as any PC/SC
    // program's connection would, until the session closes.
    bool sessionOpen = false;
};

// How the other program's exclusive step turns its transaction exclusive.
const int kExclusiveStepAfter = 4;

class HeldCardRig : public ::testing::TestWithParam<HoldCase>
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
        app_ = new RunningApp(f_);
        ASSERT_EQ(startApp(), CKR_OK);
        ASSERT_EQ(tokens(), 1u);
        prefix_ = p11rig::sanitizerPreload();
        // With reader 0 empty: the second start, the first one's service
        // warm as the later ones find it.
        starts(true);
        warm_ = starts(true);
        ASSERT_TRUE(warm_.ok) << warm_.output;
        label_ = p11rig::firstLabel(warm_.toolOutput);
        ASSERT_NE(label_, "<none>") << warm_.toolOutput;
        // The first application of a session starts the service.
        app_->stop();
        ASSERT_TRUE(stopServices());
        cold_ = starts(true);
        ASSERT_TRUE(cold_.ok) << cold_.output;
        ASSERT_EQ(startApp(), CKR_OK);
        std::printf("with reader 0 empty: pkcs11-tool -L %.2f s with the service running, %.2f s starting it\n",
                    warm_.tool, cold_.tool);
    }
    static void TearDownTestSuite()
    {
        if (app_)
            app_->stop();
        delete app_;
        app_ = nullptr;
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
        endHolders();
        signalService(SIGCONT);
        qvtest::rig("rig-card.sh' --reader 0 remove", true);
        // A case that stopped between pulling reader 1's card and putting
        // it back.
        if (qvtest::rigControl(1, "status") != "ok inserted " + kCardProfile + " in")
            qvtest::rig("rig-card.sh' --reader 1 insert " + kCardProfile, true);
        if (!app_->running())
            startApp();
        for (int i = 0; i < 150 && tokens() != 1; ++i)
            std::this_thread::sleep_for(100ms);
    }

    // The running application started, and reader 1's slot as it numbers
    // it (each C_Initialize numbers the slots afresh).
    static CK_RV startApp()
    {
        const CK_RV rv = app_->start();
        CK_SLOT_ID ids[8];
        CK_ULONG count = 8;
        if (rv == CKR_OK && f_->C_GetSlotList(CK_TRUE, ids, &count) == CKR_OK && count == 1)
            reader1Slot_ = ids[0];
        return rv;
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
    // Every service of the test's runtime folder asked to end, and killed
    // after 10 s; true once none runs.
    static bool stopServices()
    {
        signalService(SIGTERM);
        for (int i = 0; i < 100 && !p11rig::runtimeServices(runtime_->path() + "/run").empty(); ++i)
            std::this_thread::sleep_for(100ms);
        signalService(SIGKILL);
        for (int i = 0; i < 50 && !p11rig::runtimeServices(runtime_->path() + "/run").empty(); ++i)
            std::this_thread::sleep_for(100ms);
        return p11rig::runtimeServices(runtime_->path() + "/run").empty();
    }
    static Start starts(bool all) { return p11rig::newStarts(prefix_, kModule, kHubClient, all); }

    // The start's failures against what it took with reader 0 empty; `what`
    // says when it started.
    static void checkStart(const Start &start, const Start &before, const std::string &what)
    {
        double waited = 0, waitedBefore = 0;
        for (const auto &call : start.calls) {
            waited += call.second;
            const auto was = before.calls.find(call.first);
            waitedBefore += was == before.calls.end() ? 0 : was->second;
        }
        std::printf("%s: pkcs11-tool -L %.2f s (%.2f s with reader 0 empty); the other first calls waited %.2f s "
                    "(%.2f s)\n",
                    what.c_str(), start.tool, before.tool, waited, waitedBefore);
        EXPECT_TRUE(start.ok) << what << ": a new application failed\n" << start.output;
        EXPECT_LE(start.tool, allowed(before.tool))
            << what << ": pkcs11-tool -L took " << fixed(start.tool) << " s, " << fixed(before.tool)
            << " s with reader 0 empty (allowed " << fixed(allowed(before.tool)) << " s)\n"
            << start.output;
        EXPECT_EQ(countOf(start.toolOutput, "token label"), 1)
            << what << ": pkcs11-tool -L should list reader 1's token alone\n"
            << start.toolOutput;
        EXPECT_EQ(p11rig::firstLabel(start.toolOutput), label_) << what << "\n" << start.toolOutput;
        for (const auto &call : start.calls) {
            const auto was = before.calls.find(call.first);
            ASSERT_NE(was, before.calls.end()) << what << ": " << call.first << "\n" << start.output;
            EXPECT_LE(call.second, allowed(was->second))
                << what << ": " << call.first << " waited " << fixed(call.second) << " s, " << fixed(was->second)
                << " s with reader 0 empty\n"
                << start.output;
        }
        if (!start.calls.empty()) {
            EXPECT_EQ(start.calls.size(), before.calls.size()) << what << "\n" << start.output;
        }
    }

    static qvtest::TempDir *runtime_;
    static void *module_;
    static CK_FUNCTION_LIST_PTR f_;
    static RunningApp *app_;
    static CK_SLOT_ID reader1Slot_;
    static std::string prefix_;
    static Start warm_;
    static Start cold_;
    static std::string label_;
};

qvtest::TempDir *HeldCardRig::runtime_ = nullptr;
void *HeldCardRig::module_ = nullptr;
CK_FUNCTION_LIST_PTR HeldCardRig::f_ = nullptr;
RunningApp *HeldCardRig::app_ = nullptr;
CK_SLOT_ID HeldCardRig::reader1Slot_ = 0;
std::string HeldCardRig::prefix_;
Start HeldCardRig::warm_;
Start HeldCardRig::cold_;
std::string HeldCardRig::label_;

TEST_P(HeldCardRig, EveryoneElseGoesOnWhileTheCardIsHeld)
{
    const HoldCase &c = GetParam();
    Holder other;
    // When the other program had the card, when its hold began (the
    // exclusive step asked for, the hand-over's exclusive connection, the
    // cold service's transaction), and when the card was free.
    Clock::time_point heldAt, holdAt, freedAt;
    const std::string hold = std::to_string(c.seconds);
    const bool cold = c.hold == Hold::ColdService || c.coldStart;
    if (cold) {
        // No service runs: the running application closed, the services
        // ended, as before the first application of a session.
        app_->stop();
        ASSERT_TRUE(stopServices()) << "cardhub did not end";
    }
    if (c.listedFirst) {
        ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 insert " + kCardProfile, true), 0);
        const auto both = [](const RunningApp::Poll &p) { return p.tokens.size() == 2; };
        const auto inserted = Clock::now();
        Clock::time_point listed;
        while (!app_->firstPoll(inserted, both, &listed) && Clock::now() - inserted < 15s)
            std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(app_->firstPoll(inserted, both, &listed)) << "reader 0's token was never listed";
    }
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    if (c.sessionOpen) {
        CK_SLOT_ID ids[8];
        CK_ULONG count = 8;
        ASSERT_EQ(f_->C_GetSlotList(CK_TRUE, ids, &count), CKR_OK);
        const auto reader0 = std::find_if(ids, ids + count, [](CK_SLOT_ID id) { return id != reader1Slot_; });
        ASSERT_NE(reader0, ids + count);
        ASSERT_EQ(f_->C_OpenSession(*reader0, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    }
    struct SessionEnd {
        CK_SESSION_HANDLE &session;
        void operator()()
        {
            if (session != CK_INVALID_HANDLE)
                f_->C_CloseSession(session);
            session = CK_INVALID_HANDLE;
        }
        ~SessionEnd() { (*this)(); }
    } closeSession{session};
    switch (c.hold) {
    case Hold::ExclusiveStep:
    case Hold::ColdService: {
        const std::string step =
            c.hold == Hold::ExclusiveStep ? " --exclusive-after " + std::to_string(kExclusiveStepAfter) : "";
        other.program.reset(new qvtest::OtherProgram(0, "transaction " + hold + step + " --first --timeout 20"));
        ASSERT_TRUE(other.program->waitFor("ready")) << other.program->output();
        break;
    }
    case Hold::RacedExclusive:
        other.program.reset(new qvtest::OtherProgram(0, "shared " + hold + " --exclusive-after " +
                                                            std::to_string(kExclusiveStepAfter) + " --timeout 20"));
        break;
    case Hold::HandOver:
        other.program.reset(new qvtest::OtherProgram(0, "handover " + hold + " --timeout 5"));
        break;
    }
    if (!c.listedFirst) {
        ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 insert " + kCardProfile, true), 0);
    }
    if (c.hold == Hold::HandOver) {
        // The exclusive connect races the service's connection waiting in
        // pcscd for the probe's transaction: a few hand-overs until it wins,
        // each one that lost reported.
        bool exclusive = false;
        // A token listed first leaves no such race: one hand-over.
        const int attempts = c.listedFirst ? 1 : 3;
        for (int attempt = 1; attempt <= attempts && !exclusive; ++attempt) {
            if (attempt > 1) {
                endHolders();
                other.program.reset();
                ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 remove", true), 0);
                other.program.reset(new qvtest::OtherProgram(0, "handover " + hold + " --timeout 5"));
                ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 insert " + kCardProfile, true), 0);
            }
            ASSERT_TRUE(other.program->waitFor("probed", &heldAt)) << other.program->output();
            exclusive = other.program->waitFor("held", &holdAt, 10s);
            const double took = exclusiveAfter(other.program->output());
            EXPECT_TRUE(exclusive && took <= kExclusive)
                << "hand-over " << attempt << ": the other program's exclusive connect after its probe "
                << (exclusive ? "waited " + fixed(took) + " s for the card" : std::string("never had the card")) << "\n"
                << other.program->output();
        }
        ASSERT_TRUE(exclusive) << "the other program never had the card exclusively";
    } else {
        ASSERT_TRUE(other.program->waitFor("held", &heldAt)) << other.program->output();
        holdAt = c.hold == Hold::ColdService ? heldAt : heldAt + std::chrono::seconds(kExclusiveStepAfter);
    }

    other.endBy(holdAt + std::chrono::seconds(c.seconds) + 2s);

    // A pkcs11-tool -L a second into the transaction, before the exclusive
    // step, beside the rest.
    std::future<Start> early;
    if (c.starts == Starts::All && !cold && (c.hold == Hold::ExclusiveStep || c.hold == Hold::RacedExclusive)) {
        std::this_thread::sleep_until(heldAt + 1s);
        early = std::async(std::launch::async, [] { return starts(false); });
    }
    // The other program's exclusive step goes through at once, beside the
    // service's connection too (with an application's session open, once
    // the session has closed).
    if ((c.hold == Hold::ExclusiveStep || c.hold == Hold::RacedExclusive) && !c.sessionOpen) {
        Clock::time_point exclusiveAt;
        const bool exclusive = other.program->waitFor("exclusive", &exclusiveAt, 12s);
        const double took = exclusiveAfter(other.program->output());
        EXPECT_TRUE(exclusive) << "the other program's exclusive step still waited for the card after "
                               << fixed(seconds(Clock::now() - holdAt)) << " s\n"
                               << other.program->output();
        if (exclusive) {
            EXPECT_LE(took, kExclusive) << "the other program's exclusive step waited " << fixed(took)
                                        << " s for the card\n"
                                        << other.program->output();
        }
    }

    std::string stoppedNote;
    Clock::time_point stoppedAt, restartedAt;
    if (c.starts != Starts::None) {
        std::this_thread::sleep_until(holdAt + 1s);
        const Start start = starts(c.starts == Starts::All);
        checkStart(start, cold ? cold_ : warm_,
                   std::string(cold ? "the service's first start " : "") + "1 s into the hold");
        if (cold) {
            const auto began = Clock::now();
            EXPECT_EQ(startApp(), CKR_OK);
            std::printf("the running application's C_Initialize beside the hold took %.2f s\n",
                        seconds(Clock::now() - began));
        }
    }
    if (early.valid())
        checkStart(early.get(), warm_, "1 s into the transaction, before the exclusive step");
    if (c.sessionOpen) {
        EXPECT_FALSE(other.program->waitFor("exclusive", nullptr, 0s))
            << "the other program went exclusive beside the running application's session\n"
            << other.program->output();
        const auto closed = Clock::now();
        closeSession();
        Clock::time_point exclusiveAt;
        const bool exclusive = other.program->waitFor("exclusive", &exclusiveAt, 12s);
        EXPECT_TRUE(exclusive && seconds(exclusiveAt - closed) <= kExclusive)
            << "the other program's exclusive step still waited "
            << fixed(seconds((exclusive ? exclusiveAt : Clock::now()) - closed)) << " s after the session closed\n"
            << other.program->output();
    }

    if (c.stopService) {
        std::this_thread::sleep_until(holdAt + 2s);
        const std::vector<pid_t> services = p11rig::runtimeServices(runtime_->path() + "/run");
        ASSERT_FALSE(services.empty()) << "no cardhub runs";
        stoppedAt = Clock::now();
        for (const pid_t pid : services)
            kill(pid, SIGTERM);
        const auto stillRunning = [&services] {
            const std::vector<pid_t> now = p11rig::runtimeServices(runtime_->path() + "/run");
            return std::any_of(services.begin(), services.end(),
                               [&now](pid_t pid) { return std::find(now.begin(), now.end(), pid) != now.end(); });
        };
        while (stillRunning() && Clock::now() - stoppedAt < 6s)
            std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(stillRunning()) << "cardhub still ran " << fixed(seconds(Clock::now() - stoppedAt))
                                     << " s after SIGTERM";
        // The next new application starts it again.
        const Start start = starts(false);
        restartedAt = Clock::now();
        checkStart(start, cold_, "after the service's SIGTERM");
    }

    Clock::time_point pulledAt, putBackAt;
    if (c.pull) {
        std::this_thread::sleep_until(std::max(holdAt + 2s, Clock::now()));
        pulledAt = Clock::now();
        ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 1 remove", true), 0);
        std::this_thread::sleep_until(pulledAt + 2s);
        putBackAt = Clock::now();
        ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 1 insert " + kCardProfile, true), 0);
        const auto present = [](const RunningApp::Poll &p) {
            return std::find(p.tokens.begin(), p.tokens.end(), reader1Slot_) != p.tokens.end();
        };
        Clock::time_point at;
        while ((!app_->firstPoll(putBackAt, present, &at) || !app_->firstEvent(putBackAt, reader1Slot_, &at)) &&
               Clock::now() - putBackAt < std::chrono::duration<double>(kSeen + 1))
            std::this_thread::sleep_for(100ms);
    }

    // The hold ends: the test ends the program, or it lets go.
    if (c.endEarly) {
        freedAt = Clock::now();
        endHolders();
    } else if (!other.program->waitFor("released", &freedAt, std::chrono::seconds(c.seconds + 30))) {
        if (!other.endedByWatch(&freedAt)) {
            freedAt = Clock::now();
            endHolders();
        }
        ADD_FAILURE() << "the other program did not let go by the hold's end; ended after "
                      << fixed(seconds(freedAt - holdAt)) << " s\n"
                      << other.program->output();
    }
    const bool endedInTime = freedAt < holdAt + std::chrono::seconds(c.seconds) + 1s;
    std::printf("the other program said:\n%s", other.program->output().c_str());
    Clock::time_point tokenAt;
    const auto both = [](const RunningApp::Poll &p) { return p.tokens.size() == 2; };
    while (!app_->firstPoll(freedAt, both, &tokenAt) && Clock::now() - freedAt < 15s)
        std::this_thread::sleep_for(100ms);
    const bool tokenCame = app_->firstPoll(freedAt, both, &tokenAt);
    EXPECT_TRUE(tokenCame && seconds(tokenAt - freedAt) <= kFreedToken)
        << "reader 0's token reached the running application "
        << (tokenCame ? fixed(seconds(tokenAt - freedAt)) + " s" : "not within 15 s") << " after the card was free";

    // The running application's slot list never waited long while the card
    // was held (but for the service's own restart after its SIGTERM).
    Clock::time_point began;
    double longest = 0;
    if (c.stopService)
        longest =
            std::max(app_->longestPoll(heldAt, stoppedAt, &began), app_->longestPoll(restartedAt, freedAt, &began));
    else
        longest = app_->longestPoll(cold ? holdAt + 1s : heldAt, freedAt, &began);
    std::printf("longest C_GetSlotList of the running application during the hold: %.2f s\n", longest);
    EXPECT_LE(longest, kLongestPoll) << "a C_GetSlotList of the running application took " << fixed(longest)
                                     << " s, from " << fixed(seconds(began - heldAt))
                                     << " s after the other program had the card";

    if (c.pull) {
        const auto absent = [](const RunningApp::Poll &p) {
            return std::find(p.tokens.begin(), p.tokens.end(), reader1Slot_) == p.tokens.end();
        };
        const auto present = [](const RunningApp::Poll &p) {
            return std::find(p.tokens.begin(), p.tokens.end(), reader1Slot_) != p.tokens.end();
        };
        const auto report = [](bool seen, Clock::time_point at, Clock::time_point since) {
            return seen ? fixed(seconds(at - since)) + " s" : std::string("never");
        };
        Clock::time_point at;
        bool seen = app_->firstPoll(pulledAt, absent, &at);
        EXPECT_TRUE(seen && seconds(at - pulledAt) <= kSeen)
            << "the running application's C_GetSlotList saw reader 1's token go after " << report(seen, at, pulledAt)
            << " (the card was pulled " << fixed(seconds(pulledAt - holdAt)) << " s into the hold)";
        seen = app_->firstEvent(pulledAt, reader1Slot_, &at) && at < putBackAt;
        EXPECT_TRUE(seen && seconds(at - pulledAt) <= kSeen)
            << "the running application's C_WaitForSlotEvent reported reader 1's slot " << report(seen, at, pulledAt)
            << " after the card was pulled, before it went back";
        seen = app_->firstPoll(putBackAt, present, &at);
        EXPECT_TRUE(seen && seconds(at - putBackAt) <= kSeen)
            << "the running application's C_GetSlotList saw reader 1's token back after "
            << report(seen, at, putBackAt);
        seen = app_->firstEvent(putBackAt, reader1Slot_, &at);
        EXPECT_TRUE(seen && seconds(at - putBackAt) <= kSeen)
            << "the running application's C_WaitForSlotEvent reported reader 1's slot " << report(seen, at, putBackAt)
            << " after the card went back";
    }
    std::printf("the card was free %.2f s after the hold began (%s), reader 0's token came %s s later\n",
                seconds(freedAt - holdAt), endedInTime ? "in time" : "late",
                tokenCame ? fixed(seconds(tokenAt - freedAt)).c_str() : "never");
    EXPECT_TRUE(app_->hasToken(reader1Slot_, 2u) || tokens() == 2);
    if (HasFailure())
        std::printf("the running application (reader 1's slot %lu) saw, from the hold's start:\n%s",
                    static_cast<unsigned long>(reader1Slot_), app_->describe(heldAt, holdAt).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Holds, HeldCardRig,
    ::testing::Values(
        HoldCase{"ExclusiveStep20s", Hold::ExclusiveStep, 20, Starts::All, false, false, false},
        HoldCase{"ExclusiveStep20sCardPulled", Hold::ExclusiveStep, 20, Starts::None, true, false, true},
        HoldCase{"ExclusiveStep20sServiceStopped", Hold::ExclusiveStep, 20, Starts::None, false, true, true},
        HoldCase{"ExclusiveStep60s", Hold::ExclusiveStep, 60, Starts::Tool, true, false, true},
        HoldCase{"RacedExclusive20s", Hold::RacedExclusive, 20, Starts::All, false, false, false},
        HoldCase{"RacedExclusive20sCardPulled", Hold::RacedExclusive, 20, Starts::None, true, false, true},
        HoldCase{"HandOver20s", Hold::HandOver, 20, Starts::All, false, false, false},
        HoldCase{"HandOver20sCardPulled", Hold::HandOver, 20, Starts::None, true, false, true},
        HoldCase{"ColdService30s", Hold::ColdService, 30, Starts::All, true, false, true},
        HoldCase{"ListedRacedExclusive20s", Hold::RacedExclusive, 20, Starts::All, false, false, false, true},
        HoldCase{"ListedHandOver20s", Hold::HandOver, 20, Starts::All, false, false, false, true},
        HoldCase{"RacedExclusive60s", Hold::RacedExclusive, 60, Starts::Tool, true, false, true},
        HoldCase{"HandOver60s", Hold::HandOver, 60, Starts::Tool, true, false, true},
        HoldCase{"ExclusiveStep20sColdService", Hold::ExclusiveStep, 20, Starts::All, false, false, true, false, true},
        HoldCase{"RacedExclusive20sColdService", Hold::RacedExclusive, 20, Starts::All, false, false, true, false,
                 true},
        HoldCase{"HandOver20sColdService", Hold::HandOver, 20, Starts::All, false, false, true, false, true},
        HoldCase{"ListedSessionRacedExclusive20s", Hold::RacedExclusive, 20, Starts::All, true, false, true, true,
                 false, true}),
    [](const ::testing::TestParamInfo<HoldCase> &param) { return std::string(param.param.name); });

} // namespace
