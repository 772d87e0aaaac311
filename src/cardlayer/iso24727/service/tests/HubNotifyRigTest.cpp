// The real cardhub on the card rig with clients in processes of their own
// (hubclient's stub): a cleared card application reaches another client's
// notification registration as 8, and eight clients calling at random while
// the card comes, goes and is reset leave the service serving, with every
// Notify ended in its time-out.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "HostTestSupport.h"
#include "hubclient/ClientStub.h"
#include "qvtest/CopyFile.h"
#include "qvtest/Rig.h"
#include "qvtest/RigHolder.h"
#include "qvtest/TempDir.h"

using namespace hosttest;
using qv::iso24727::client::ClientStub;

namespace
{

const qvtest::Environment &g_environment = qvtest::environment();
const std::string kSlot = "\\\\localhost\\" + qvtest::rigReaderName(0) + "\\1";
const std::string kAid = "A000000001515649534F";

// The simulator's iso7816 card: user PIN 81 "1234". The application's clear
// needs the verified user PIN; it writes the new label into the
// information object.
const std::string kApplication = "card=" + kAid +
                                 "\npins=50494E:81:3,534F:82:3:so"
                                 "\npinrules.50494E=04:always;01:always"
                                 "\nrules=08:50494E"
                                 "\nobjects=5100"
                                 "\ninfo.version=1\ninfo.label=Rig Application\n";

qvtest::RigResult rig(const std::string &arguments)
{
    return qvtest::rig(arguments, true);
}

void configure(const std::string &name, const std::string &text)
{
    std::ofstream(g_environment.userConfigDir() + "/" + name + ".conf", std::ios::trunc) << text;
}

// The card application's path as the service lists it, empty while it is
// not (yet) there.
std::string applicationPath(ClientStub &stub)
{
    ClientStub::StringList paths;
    if (stub.CardApplicationPath({}, paths) != API_OK)
        return {};
    for (const std::string &path : paths)
        if (path.compare(0, kSlot.size(), kSlot) == 0 && path.find(kAid) != std::string::npos)
            return path;
    return {};
}

std::string waitForApplication(ClientStub &stub, int ms = 20000)
{
    std::string path;
    eventually([&] { return !(path = applicationPath(stub)).empty(); }, ms);
    return path;
}

// A watcher's start in its child: connected, the card's application there,
// registered on the slot and the tree's first notifications read. 0, or
// the number of the step that failed (the child's exit status).
int watchSlot(ClientStub &stub, std::string &application, unsigned long &handle)
{
    if (stub.Initialize() != API_OK)
        return 1;
    if ((application = waitForApplication(stub)).empty())
        return 2;
    if (stub.CardApplicationNotifyRegister(kSlot, handle) != API_OK)
        return 3;
    std::string path;
    NotifyEvent event = NOTIFY_TIME_OUT;
    iso24727ReturnCode code = API_MORE_EVENTS;
    for (int n = 0; n < 50 && code == API_MORE_EVENTS; ++n)
        code = stub.CardApplicationNotify(handle, 1000, path, event);
    return code == API_OK ? 0 : 4;
}

qv::Buffer bytes(const std::string &text)
{
    return qv::Buffer(text.data(), text.size());
}

// A note of a return code as a letter ('A' for 0): a note 0 would read as
// the end of the child.
void noteCode(const ClientProcess::Note &note, int code)
{
    note(static_cast<char>('A' + code));
}

// Notes until the child ends or none comes within ms.
std::string notesOf(ClientProcess &client, int ms)
{
    std::string notes;
    for (char c; (c = client.next(ms)) != 0;)
        notes += c;
    return notes;
}

// The child's exit status once it ends within ms; -1, and the child
// killed, when it does not.
int ended(ClientProcess &client, int ms = 10000)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    do {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(client.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == client.pid())
            return client.wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (Clock::now() < deadline);
    client.killNow();
    return -1;
}

std::vector<int> codesOf(const std::string &notes)
{
    std::vector<int> codes;
    for (char c : notes)
        codes.push_back(c - 'A');
    return codes;
}

// cardhub from a library directory of the test's own: the configuration
// library (whose place is the service's library directory), the reader
// provider over pcscd and the test's card and application plug-ins.
// Sanitizer reports of the service go to files of their own.
class HubOnRig : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { qvtest::useRigReadersWithClientWait("  ProviderMonitoringInterval 1\n", 20000); }
    // Each test starts with a fresh card of its own, so only the last one
    // puts the rig's default card back.
    static void TearDownTestSuite() { rig("rig-card.sh' --reader 0 insert iso7816"); }
    void SetUp() override
    {
        ASSERT_EQ(rig("rig-pcscd.sh' start"), 0);
        // The insert takes the old card out first and waits until pcscd has
        // seen it go.
        ASSERT_EQ(rig("rig-card.sh' --reader 0 insert iso7816"), 0);
        configure("detection_card_b", "answer=Test Card\n");
        configure("detection_application", kApplication);
        copy(std::string(LIBRARY_DIR) + "/libqvcfgl.so");
        copy(std::string(LIBRARY_DIR) + "/pcscplug.so");
        plugin("detection_card_b", "card");
        plugin("detection_application", "application");
        const std::string reports = reports_.path() + "/report";
        const Start started = service_.start({}, -1, [&] {
            setenv("LD_LIBRARY_PATH", lib_.path().c_str(), 1);
            for (const char *name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
                const char *old = std::getenv(name);
                setenv(name, ((old && *old ? std::string(old) + ":" : std::string()) + "log_path=" + reports).c_str(),
                       1);
            }
        });
        ASSERT_EQ(started.status, 0) << started.errors;
        ASSERT_GT(service_.pid(), 0);
    }
    void TearDown() override
    {
        if (service_.pid() > 0) {
            EXPECT_EQ(service_.stop(SIGTERM, 30000), 0);
        }
        EXPECT_EQ(reports(), "");
        for (const char *name : {"detection_card_b", "detection_application"})
            std::remove((g_environment.userConfigDir() + "/" + name + ".conf").c_str());
    }
    void copy(const std::string &file)
    {
        const std::string target = lib_.path() + "/" + boost::filesystem::path(file).filename().string();
        qvtest::copyFile(file, target);
    }
    void plugin(const std::string &name, const std::string &type)
    {
        copy(std::string(DETECTION_PLUGIN_DIR) + "/" + name + ".so");
        std::ofstream(lib_.path() + "/" + name + ".plugin")
            << "<qvplugin type=\"" << type << "\" file_name=\"" << name
            << "\" entry_point=\"QueryPlugin\" config_file=\"" << name << ".conf\"/>\n";
    }
    std::string reports() const
    {
        std::string all;
        for (boost::filesystem::directory_iterator it(reports_.path()), end; it != end; ++it)
            all += readText(it->path().string());
        return all;
    }

    qvtest::TempDir lib_, reports_;
    Service service_{CARDHUB_PROGRAM};
};

// Marks in the notification client's notes besides the event codes.
const char kReady = 'r';
const char kOtherPath = 'p';
const char kTimedOut = 't';

} // namespace

// Another program takes the card exclusively as soon as it is in (as a card
// daemon does) and lets go after three seconds. A client that only waits for
// notifications, with no other client calling, hears of the card's
// application within two seconds or so of the release.
TEST_F(HubOnRig, ACardHeldExclusivelyAtInsertionReachesAWaitingClientOnceFree)
{
    ClientProcess watcher([](const ClientProcess::Note &note) {
        ClientStub &stub = ClientStub::current();
        std::string application;
        unsigned long handle = 0;
        if (const int failed = watchSlot(stub, application, handle))
            return failed;
        note(kReady);
        std::string path;
        NotifyEvent event = NOTIFY_TIME_OUT;
        for (;;) {
            stub.CardApplicationNotify(handle, 120000, path, event);
            if (event == NOTIFY_TIME_OUT)
                return 0;
            noteCode(note, event);
        }
    });
    ASSERT_EQ(watcher.next(60000), kReady);
    const char added = static_cast<char>('A' + NOTIFY_APPLICATION_ADDED);
    const char removed = static_cast<char>('A' + NOTIFY_APPLICATION_REMOVED);
    ASSERT_EQ(rig("rig-card.sh' --reader 0 remove"), 0);
    for (char c = 0; c != removed;)
        ASSERT_NE(c = watcher.next(20000), 0) << "no removal";
    // The other program takes the empty reader, so that it is first at the
    // card going in.
    qvtest::OtherProgram other(0, "exclusive 3 --timeout 3 --first");
    ASSERT_TRUE(other.waitFor("ready")) << other.output();
    ASSERT_EQ(rig("rig-card.sh' --reader 0 insert iso7816"), 0);
    ASSERT_TRUE(other.waitFor("held")) << other.output();
    std::chrono::steady_clock::time_point released;
    ASSERT_TRUE(other.waitFor("released", &released)) << other.output();
    bool heard = false;
    for (char c; !heard && (c = watcher.next(10000)) != 0;)
        heard = c == added;
    const double seconds = std::chrono::duration<double>(Clock::now() - released).count();
    ASSERT_TRUE(heard) << "no application 10 s after the other program let go";
    EXPECT_LT(seconds, 4.0);
    std::cout << "application event " << seconds << " s after the other program let go" << std::endl;
    watcher.killNow();
}

TEST_F(HubOnRig, ClearedApplicationReachesAnotherClientsRegistrationAsEight)
{
    // The watcher registers on the slot once the application is there,
    // reads the tree's first notifications, then notes each event (an 8
    // for another path as 'p') until a quiet spell after the first.
    ClientProcess watcher([](const ClientProcess::Note &note) {
        ClientStub &stub = ClientStub::current();
        std::string application;
        unsigned long handle = 0;
        if (const int failed = watchSlot(stub, application, handle))
            return failed;
        note(kReady);
        std::string path;
        NotifyEvent event = NOTIFY_TIME_OUT;
        // The first event waits for the other process, whose start and
        // calls a sanitizer on a busy machine slowed past the quiet spell.
        unsigned int wait = 60000;
        for (;;) {
            stub.CardApplicationNotify(handle, wait, path, event);
            wait = 3000;
            if (event == NOTIFY_TIME_OUT) {
                note(kTimedOut);
                return 0;
            }
            if (event == NOTIFY_APPLICATION_CLEARED && path != application)
                note(kOtherPath);
            else
                noteCode(note, event);
        }
    });
    ASSERT_EQ(watcher.next(60000), kReady);

    // Another process connects; a clear without the PIN is refused, one
    // after it clears.
    ClientProcess clearer([](const ClientProcess::Note &note) {
        ClientStub &stub = ClientStub::current();
        noteCode(note, stub.Initialize());
        const std::string application = waitForApplication(stub);
        unsigned long handle = 0;
        noteCode(note, stub.CardApplicationConnect(application, false, handle));
        noteCode(note, stub.CardApplicationClear(handle, bytes("Cleared")));
        qv::Buffer response;
        noteCode(note, stub.DIDAuthenticate(handle, DIDScope{}, "50494E", bytes("1234"), response));
        noteCode(note, stub.CardApplicationClear(handle, bytes("Cleared")));
        noteCode(note, stub.CardApplicationDisconnect(handle));
        noteCode(note, stub.Terminate());
        return 0;
    });
    EXPECT_EQ(codesOf(notesOf(clearer, 60000)),
              (std::vector<int>{API_OK, API_OK, API_SECURITY_CONDITION_NOT_SATISFIED, API_OK, API_OK, API_OK, API_OK}));
    EXPECT_EQ(ended(clearer), 0);

    // Exactly one 8, for the application's path: the refused clear
    // reports nothing.
    const std::string expected{static_cast<char>('A' + NOTIFY_APPLICATION_CLEARED), kTimedOut};
    EXPECT_EQ(notesOf(watcher, 60000), expected);
    EXPECT_EQ(ended(watcher), 0);
}

namespace
{

// One client of the stress: calls at random until `end`; every answer a
// framework code other than 4 (the service gone, or an entry point left by
// an exception), every Notify ended within its time-out and a margin. A
// fault is noted as "<call> <code> <milliseconds>" and ends the client.
int randomCalls(unsigned seed, Clock::time_point end, const ClientProcess::Note &note)
{
    ClientStub &stub = ClientStub::current();
    std::mt19937 random(seed);
    std::vector<unsigned long> notifications, connections;
    std::string application = kSlot + "\\" + kAid;
    auto pick = [&](const std::vector<unsigned long> &handles) -> unsigned long {
        // Now and then a handle that is not the client's own.
        return handles.empty() || random() % 8 == 0 ? random() % 64 : handles[random() % handles.size()];
    };
    auto fault = [&](const char *call, int code, long ms) {
        for (char c : std::string(call) + " " + std::to_string(code) + " " + std::to_string(ms) + "\n")
            note(c);
        return 1;
    };
    while (Clock::now() < end) {
        const auto began = Clock::now();
        const char *call = "";
        int code = API_OK;
        long limit = 20000;
        switch (random() % 8) {
        case 0:
            call = "Initialize";
            code = stub.Initialize();
            break;
        case 1:
            call = "Terminate";
            code = stub.Terminate();
            notifications.clear();
            connections.clear();
            break;
        case 2: {
            call = "CardApplicationPath";
            const std::string found = applicationPath(stub);
            if (!found.empty())
                application = found;
            break;
        }
        case 3: {
            call = "CardApplicationNotifyRegister";
            unsigned long handle = 0;
            code = stub.CardApplicationNotifyRegister(kSlot, handle);
            if (code == API_OK)
                notifications.push_back(handle);
            break;
        }
        case 4:
        case 5: {
            call = "CardApplicationNotify";
            const unsigned timeout = 1 + random() % 500;
            limit = timeout + 10000;
            std::string path;
            NotifyEvent event = NOTIFY_TIME_OUT;
            code = stub.CardApplicationNotify(pick(notifications), timeout, path, event);
            if (event < NOTIFY_TIME_OUT || event > 100)
                return fault("CardApplicationNotify event", event, 0);
            break;
        }
        case 6: {
            call = "CardApplicationConnect";
            unsigned long handle = 0;
            code = stub.CardApplicationConnect(application, false, handle);
            if (code == API_OK)
                connections.push_back(handle);
            break;
        }
        default:
            call = "CardApplicationDisconnect";
            code = stub.CardApplicationDisconnect(pick(connections));
            break;
        }
        const long ms =
            static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count());
        if (code == API_COMMUNICATION_FAILURE || code < 0 || code > 26 || ms > limit)
            return fault(call, code, ms);
    }
    stub.Terminate();
    return 0;
}

} // namespace

TEST_F(HubOnRig, EightClientsAtRandomWhileTheCardComesGoesAndIsReset)
{
    const auto end = Clock::now() + std::chrono::seconds(12);
    std::vector<std::unique_ptr<ClientProcess>> clients;
    for (unsigned i = 0; i < 8; ++i)
        clients.push_back(std::make_unique<ClientProcess>(
            [i, end](const ClientProcess::Note &note) { return randomCalls(4000 + i, end, note); }));
    int changes = 0;
    while (Clock::now() < end) {
        for (const char *step : {"remove", "insert", "reset"}) {
            EXPECT_EQ(rig(std::string("rig-card.sh' --reader 0 ") + step), 0) << step;
            ++changes;
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
    }
    std::cout << "[ figure ] card changes during the calls: " << changes << "\n";
    for (std::size_t i = 0; i < clients.size(); ++i) {
        // A client whose call hangs is still running past this deadline.
        EXPECT_EQ(notesOf(*clients[i], 30000), "") << "client " << i;
        EXPECT_EQ(ended(*clients[i]), 0) << "client " << i;
    }
    clients.clear();

    // The service serves on: a new client finds the application again.
    ClientProcess after([](const ClientProcess::Note &note) {
        ClientStub &stub = ClientStub::current();
        noteCode(note, stub.Initialize());
        noteCode(note, waitForApplication(stub).empty() ? 1 : 0);
        noteCode(note, stub.Terminate());
        return 0;
    });
    EXPECT_EQ(codesOf(notesOf(after, 60000)), (std::vector<int>{API_OK, 0, API_OK}));
    EXPECT_EQ(ended(after), 0);
}
