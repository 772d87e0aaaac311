#ifndef QVTEST_RIG_H
#define QVTEST_RIG_H

// Helpers for the tests that run against the card rig (pcscd, the vpcd
// readers and the card simulator). The test program defines RIG_SCRIPTS, the
// folder of the rig scripts, and links the reader layer.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "ifd/IFDContext.h"
#include "ifd/ITerminal.h"
#include "qvtest/TestEnvironment.h"

#ifndef RIG_SCRIPTS
#error "RIG_SCRIPTS names the folder of the rig scripts"
#endif

namespace qvtest
{

// Runs a rig script; arguments start with the script's name and its closing
// quote ("rig-card.sh' --reader 0 remove"). Its output is dropped, and its
// error output too when asked.
inline int rig(const std::string &arguments, bool quiet = false)
{
    return std::system(("'" RIG_SCRIPTS "/" + arguments + (quiet ? " >/dev/null 2>&1" : " >/dev/null")).c_str());
}

// The name pcscd gives the vpcd reader of that number.
inline std::string rigReaderName(int reader)
{
    return reader == 0 ? "Virtual PCD 00 00" : "Virtual PCD 00 01";
}

// The rig's state folder, as the rig scripts choose it.
inline std::string rigDir()
{
    const char *dir = std::getenv("QV_RIG_DIR");
    const char *tmp = std::getenv("TMPDIR");
    return dir && *dir ? dir : std::string(tmp && *tmp ? tmp : "/tmp") + "/qv-rig-" + std::to_string(getuid());
}

// One line to the control socket of the reader's simulator and its answer
// ("" when there is none). The same as rig-card.sh's own control, without
// starting a shell and Python for it: the tests ask often.
inline std::string rigControl(int reader, const std::string &line)
{
    const std::string path = rigDir() + "/run/card-" + std::to_string(reader) + ".sock";
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path)
        return {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    // The scripts' control gives up after 10 s too.
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string reply;
    const std::string request = line + "\n";
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[256];
        while (reply.empty() || reply.back() != '\n') {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            reply.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r'))
        reply.pop_back();
    return reply;
}

// Command APDUs the simulator of a reader has received so far.
inline unsigned rigCommandCount(int reader)
{
    unsigned count = 0;
    return std::sscanf(rigControl(reader, "count").c_str(), "ok %u", &count) == 1 ? count : 0;
}

// The commands of the reader's APDU log, oldest first.
inline std::vector<std::string> rigLoggedCommands(int reader)
{
    std::ifstream in(rigDir() + "/apdu-" + std::to_string(reader) + ".log");
    std::vector<std::string> commands;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("> ", 0) == 0)
            commands.push_back(line.substr(2));
    return commands;
}

// Points the test environment's reader layer at pcscd through pcscplug;
// extra lines go into the IFD section.
inline void useRigReaders(const std::string &extra = "")
{
    std::ofstream(environment().userConfigDir() + "/Quorvane.conf", std::ios::trunc)
        << "IFD\n{\n  Provider\n  {\n    pcscplug \"\"\n  }\n" + extra + "}\n";
}

// A fixture whose tests insert simulator profiles and talk to the cards
// through Channel, made from the reader's connection.
template <class Channel> class RigCardTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { useRigReaders(); }
    void TearDown() override
    {
        channels.clear();
        if (context) {
            context.reset();
            ifd::IFDContext::releaseInstance();
        }
    }

    // A channel to the card of that profile, freshly inserted.
    boost::shared_ptr<Channel> insert(int reader, const std::string &profile)
    {
        EXPECT_EQ(rig("rig-pcscd.sh' start"), 0);
        // rig-card.sh takes the old card out first and waits until pcscd has
        // seen it go, before the new one counts as present.
        EXPECT_EQ(rig("rig-card.sh' --reader " + std::to_string(reader) + " insert " + profile), 0);
        return connect(reader);
    }

    // A channel to the card that is in the reader now.
    boost::shared_ptr<Channel> connect(int reader)
    {
        if (!context)
            context = ifd::IFDContext::getInstance();
        const std::string name = rigReaderName(reader);
        for (const auto &terminal : context->getTerminals()) {
            if (terminal->getProperty("friendly.name") != name)
                continue;
            try {
                auto channel = boost::make_shared<Channel>(terminal->connect(1, false, false));
                channels.push_back(channel);
                return channel;
            } catch (const boost::exception &e) {
                ADD_FAILURE() << boost::diagnostic_information(e);
                return {};
            }
        }
        ADD_FAILURE() << "no reader " << name;
        return {};
    }

    boost::shared_ptr<ifd::IFDContext> context;
    std::vector<boost::shared_ptr<Channel>> channels;
};

// A fixture whose tests start with pcscd running, a card in reader 0 as the
// last test left it, and that reader's terminal; the reader layer looks for
// changes every second.
class RigTerminalTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { useRigReaders("  ProviderMonitoringInterval 1\n"); }
    void SetUp() override
    {
        using namespace std::chrono_literals;
        ASSERT_EQ(rig("rig-pcscd.sh' start", true), 0);
        // Without a profile an inserted card stays as it is; a test that
        // changes it puts the iso7816 card back itself.
        ASSERT_EQ(rig("rig-card.sh' --reader 0 insert", true), 0);
        context_ = ifd::IFDContext::getInstance();
        const std::string name = rigReaderName(0);
        for (int i = 0; i < 100 && !terminal_; ++i) {
            for (const auto &t : context_->getTerminals())
                if (t->getProperty("friendly.name") == name)
                    terminal_ = t;
            if (!terminal_)
                std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(terminal_);
    }
    void TearDown() override
    {
        terminal_.reset();
        context_.reset();
        ifd::IFDContext::releaseInstance();
    }

    boost::shared_ptr<ifd::IFDContext> context_;
    boost::shared_ptr<ifd::ITerminal> terminal_;
};

} // namespace qvtest

#endif
