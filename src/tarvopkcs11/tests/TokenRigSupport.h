#ifndef TARVOPKCS11_TESTS_TOKENRIGSUPPORT_H
#define TARVOPKCS11_TESTS_TOKENRIGSUPPORT_H

// The real client library and cardhub on the card rig for the token's rig
// test and benchmark, with the node manager's test plug-ins: the rig's
// iso7816 card with the test application, or a Java card with its
// management application, an initialised applet's application B1 and an
// applet that is not initialised.
//
// cardhub loads its plug-ins from the directory of the configuration
// library it runs with. The client library starts the service from its own
// directory; the service inherits LD_LIBRARY_PATH, set here to a directory
// of the program's own (the configuration library, the PC/SC provider and
// the test plug-ins with their descriptors), and a runtime directory of its
// own. The program defines LIBRARY_DIR and RIG_SCRIPTS.

#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/filesystem.hpp>

#include "RuntimeServices.h"
#include "hubclient/iso24727.h"
#include "qvtest/CopyFile.h"
#include "qvtest/Process.h"
#include "qvtest/Rig.h"
#include "qvtest/TempDir.h"
#include "qvtest/TestEnvironment.h"

namespace p11rig
{

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

inline const qvtest::Environment &g_environment = qvtest::environment();
inline const std::string kSlot = "\\\\localhost\\" + qvtest::rigReaderName(0) + "\\1";
inline const std::string kTestAid = "A000000001515649534F";
inline const char *const kPlugins[][2] = {
    {"detection_card_b", "card"}, {"detection_applet", "applet"}, {"detection_application", "application"}};

// The whole file, or what could be read: a /proc file of a process that
// ends meanwhile fails its read (ESRCH), which the stream buffer throws.
inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A text field of a capability record read through the C interface.
inline std::string recordText(const std::string &path, std::size_t offset)
{
    std::string copy = path;
    PathCapabilities *record = nullptr;
    std::string text;
    if (PathObjectCapabilities(&copy[0], &record) == API_OK && record != nullptr) {
        const char *field = reinterpret_cast<const char *>(record) + offset;
        text.assign(field, strnlen(field, 256));
    }
    iso24727Free(record);
    return text;
}

inline std::string padded(const std::string &text, std::size_t n)
{
    return text.substr(0, n) + std::string(n > text.size() ? n - text.size() : 0, ' ');
}

class RigService
{
public:
    // pcscd started, the reader emptied, the library directory staged and
    // the environment the service inherits set; false when the rig fails.
    bool prepare()
    {
        std::ofstream(g_environment.userConfigDir() + "/Quorvane.conf", std::ios::trunc)
            << "IFD\n{\n  Provider\n  {\n    pcscplug \"\"\n  }\n  ProviderMonitoringInterval 1\n}\n"
            << "TARVOPKCS11\n{\n  AID\n  MECH\n  {\n    1.2.840.113549.1.1.11\n  }\n}\n";
        if (qvtest::rig("rig-pcscd.sh' start", true) != 0)
            return false;
        qvtest::rig("rig-card.sh' --reader 0 remove", true);
        stage();
        setenv("LD_LIBRARY_PATH", stage_.path().c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (runtime_.path() + "/run").c_str(), 1);
        return true;
    }

    // The Java card: its management application, an initialised applet
    // with application B1 and an applet that is not initialised.
    bool insertJavaCard()
    {
        configure("detection_card_b", "answer=Test JavaCard\njava=1\n");
        configure("detection_applet", "applets=A000000001,A000000002\n");
        configure("detection_application", "applet.A000000001=B1\n");
        profile_ = work_.path() + "/detection.card";
        std::ofstream(profile_) << "applet A000000001 1\napplet A000000002 0\napplication B1\n";
        return qvtest::rig("rig-card.sh' --reader 0 insert detection:" + profile_, true) == 0 &&
               Initialize() == API_OK && findJavaPaths();
    }
    // The rig's iso7816 card with the test application, which answers
    // GetRandom with 1 to 256 bytes; `settings` adds lines to the test
    // application's configuration.
    bool insertTestCard(const std::string &settings = "")
    {
        configure("detection_card_b", "answer=Test Card\n");
        configure("detection_application", "card=" + kTestAid + "\n" + settings);
        return qvtest::rig("rig-card.sh' --reader 0 insert iso7816", true) == 0 && Initialize() == API_OK &&
               findTestPath();
    }
    // The module's configuration over PC/SC with `aids` as its AID list's
    // body (empty: no AID is accepted) and no mechanism list.
    static void writeAids(const std::string &aids)
    {
        std::ofstream(g_environment.userConfigDir() + "/Quorvane.conf", std::ios::trunc)
            << "IFD\n{\n  Provider\n  {\n    pcscplug \"\"\n  }\n  ProviderMonitoringInterval 1\n}\n"
            << "TARVOPKCS11\n{\n  AID\n"
            << aids << "  MECH\n}\n";
    }
    // The module takes the test application as its token.
    static void configureTestToken() { writeAids("  {\n    " + kTestAid + "\n  }\n"); }

    // The service stopped, the settings removed, the rig's usual card back.
    void finish()
    {
        Terminate();
        stopService(SIGTERM);
        for (const auto &plugin : kPlugins)
            std::remove((g_environment.userConfigDir() + "/" + plugin[0] + ".conf").c_str());
        std::remove((g_environment.userConfigDir() + "/Quorvane.conf").c_str());
        qvtest::rig("rig-card.sh' --reader 0 remove", true);
        qvtest::rig("rig-card.sh' --reader 0 insert iso7816", true);
    }

    void stage()
    {
        for (const std::string name : {"libqvcfgl.so", "pcscplug.so"})
            link(name);
        for (const auto &plugin : kPlugins) {
            link(std::string(plugin[0]) + ".so");
            std::ofstream(stage_.path() + "/" + plugin[0] + ".plugin")
                << "<qvplugin type=\"" << plugin[1] << "\" file_name=\"" << plugin[0]
                << "\" entry_point=\"QueryPlugin\" config_file=\"" << plugin[0] << ".conf\"/>\n";
        }
        fs::create_directories(runtime_.path() + "/run");
        fs::permissions(runtime_.path() + "/run", fs::owner_all);
    }
    void link(const std::string &name)
    {
        boost::system::error_code ec;
        fs::create_hard_link(fs::path(LIBRARY_DIR) / name, fs::path(stage_.path()) / name, ec);
        if (ec)
            qvtest::copyFile(std::string(LIBRARY_DIR) + "/" + name, stage_.path() + "/" + name);
    }
    static void configure(const std::string &name, const std::string &text)
    {
        std::ofstream(g_environment.userConfigDir() + "/" + name + ".conf", std::ios::trunc) << text;
    }

    // The rig slot's paths.
    static std::vector<std::string> slotPaths()
    {
        std::vector<std::string> found;
        char **paths = nullptr;
        char *request[] = {nullptr};
        if (CardApplicationPath(request, &paths) == API_OK && paths != nullptr)
            for (char **p = paths; *p != nullptr; ++p)
                if (std::string(*p).compare(0, kSlot.size(), kSlot) == 0)
                    found.emplace_back(*p);
        iso24727Free(paths);
        return found;
    }
    // The test application's path, waiting up to 20 s for it.
    bool findTestPath()
    {
        for (int i = 0; i < 200; ++i) {
            for (const std::string &path : slotPaths())
                if (path.size() > kTestAid.size() &&
                    path.compare(path.size() - kTestAid.size(), kTestAid.size(), kTestAid) == 0)
                    application_ = path;
            if (!application_.empty())
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    // The Java card's management, uninitialised applet and B1 paths,
    // waiting up to 20 s for them.
    bool findJavaPaths()
    {
        for (int i = 0; i < 200; ++i) {
            char **paths = nullptr;
            char *request[] = {nullptr};
            if (CardApplicationPath(request, &paths) == API_OK && paths != nullptr) {
                for (char **p = paths; *p != nullptr; ++p) {
                    const std::string path = *p;
                    if (path.compare(0, kSlot.size(), kSlot) != 0)
                        continue;
                    if (path.size() > 13 && path.compare(path.size() - 13, 13, "\\E82881C11702") == 0) {
                        management_ = path;
                        card_ = path.substr(0, path.size() - 13);
                    }
                }
            }
            iso24727Free(paths);
            if (!card_.empty() && hasPath(card_ + "\\B1") && hasPath(card_ + "\\A000000002")) {
                applet_ = card_ + "\\A000000002";
                application_ = card_ + "\\B1";
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    static bool hasPath(const std::string &path)
    {
        std::string copy = path;
        PathCapabilities *record = nullptr;
        const bool found = PathObjectCapabilities(&copy[0], &record) == API_OK;
        iso24727Free(record);
        return found;
    }

    // The cardhub this test's client library started: the one whose
    // runtime directory is ours. Waits until it has ended, or with SIGSTOP
    // until it is stopped; SIGCONT lets it run on.
    int stopService(int signal)
    {
        int stopped = 0;
        for (const pid_t pid : runtimeServices(runtime_.path() + "/run")) {
            ++stopped;
            if (signal == SIGSTOP) {
                qvtest::stopProcess(pid);
                continue;
            }
            if (signal == SIGCONT) {
                kill(pid, SIGCONT);
                continue;
            }
            kill(pid, signal);
            const std::string statPath = "/proc/" + std::to_string(pid) + "/stat";
            for (int i = 0; i < 1000 && kill(pid, 0) == 0 && readFile(statPath).find(") Z") == std::string::npos; ++i)
                std::this_thread::sleep_for(10ms);
        }
        return stopped;
    }

    std::string profile_, card_, management_, applet_, application_;

private:
    qvtest::TempDir stage_, runtime_, work_;
};

} // namespace p11rig

#endif
