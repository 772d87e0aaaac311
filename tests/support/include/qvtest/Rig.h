#ifndef QVTEST_RIG_H
#define QVTEST_RIG_H

// Helpers for the tests that run against the card rig (pcscd, the vpcd
// readers and the card simulator). The test program defines RIG_SCRIPTS, the
// folder of the rig scripts, and links the reader layer.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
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
#include "qvtest/RigCard.h"
#include "qvtest/TestEnvironment.h"

#ifndef RIG_SCRIPTS
#error "RIG_SCRIPTS names the folder of the rig scripts"
#endif

namespace qvtest
{

// A rig script's status as std::system gives it, with what the script
// printed: an assertion on it that fails shows why the script did.
struct RigResult {
    int status = 0;
    std::string output;

    operator int() const { return status; }
};

inline bool operator==(const RigResult &result, int status)
{
    return result.status == status;
}
inline bool operator==(int status, const RigResult &result)
{
    return result.status == status;
}
inline bool operator!=(const RigResult &result, int status)
{
    return result.status != status;
}
inline bool operator!=(int status, const RigResult &result)
{
    return result.status != status;
}

inline void PrintTo(const RigResult &result, std::ostream *out)
{
    *out << result.status;
    if (result.status != 0)
        *out << ", the rig said: " << (result.output.empty() ? "nothing" : result.output);
}

// Runs a rig script; arguments start with the script's name and its closing
// quote ("rig-card.sh' --reader 0 remove"). Its output is kept in the result
// and also shown, unless quiet, when it failed. rig-card.sh's insert and
// remove into a running simulator take the same steps in this process
// (rigCardHere).
inline RigResult rig(const std::string &arguments, bool quiet = false)
{
    RigResult result;
    if (rigCardHere(arguments, quiet, result.status, &result.output))
        return result;
    FILE *pipe = popen(("'" RIG_SCRIPTS "/" + arguments + " 2>&1").c_str(), "r");
    if (!pipe) {
        result.status = -1;
        result.output = std::string("popen: ") + std::strerror(errno);
        return result;
    }
    char buffer[512];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        result.output.append(buffer, got);
    result.status = pclose(pipe);
    if (result.status != 0 && !quiet)
        std::fprintf(stderr, "%s", result.output.c_str());
    return result;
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

// The same, for tests whose clients call a cardhub on the rig: the client
// library waits up to `ms` for each answer. A service answers Initialize
// once its reader layer has read the rig, and calls wait behind the card's
// operations, which under ThreadSanitizer on a busy machine outlast the
// usual 5 s.
inline void useRigReadersWithClientWait(const std::string &extra, unsigned ms)
{
    useRigReaders(extra);
    std::ofstream(environment().userConfigDir() + "/Quorvane.conf", std::ios::app)
        << "ISO24727C\n{\n  WaitTimeForServer " << ms << "\n}\n";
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
