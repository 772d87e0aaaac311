#include <boost/exception/get_error_info.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ifd/IFDException.h"
#include "ifd/detail/TerminalFactoryContainer.h"
#include "qv/platform/LoadCheck.h"
#include "qvtest/CopyFile.h"
#include "qvtest/Journal.h"
#include "qvtest/TestEnvironment.h"

using ifd::detail::TerminalFactoryContainer;

namespace
{

const qvtest::Environment &g_environment = qvtest::environment();

std::string provider(const std::string &variant)
{
    return std::string(TEST_PROVIDER_DIR) + "/test_provider_" + variant + ".so";
}

// The journal lines of one provider library, without its name.
std::vector<std::string> journalOf(const std::string &variant)
{
    const std::string prefix = "test_provider_" + variant + " ";
    std::vector<std::string> lines;
    for (const std::string &line : qvtest::readJournal()) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            lines.push_back(line.substr(prefix.size()));
    }
    return lines;
}

// The message of the exception the constructor throws, or "" when none.
std::string refusal(const std::string &path)
{
    try {
        TerminalFactoryContainer container(path);
    } catch (const ifd::IFDException &e) {
        // Thrown with its location.
        EXPECT_NE(boost::get_error_info<boost::throw_file>(e), nullptr);
        return e.what();
    }
    return "";
}

class ContainerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qvtest::clearJournal();
        qvtest::Environment::clearLog();
    }
};

TEST_F(ContainerTest, LoadsThePcscProvider)
{
    TerminalFactoryContainer container(PCSCPLUG_PATH);
    EXPECT_EQ(container.getType(), "PC/SC");
    EXPECT_FALSE(container.getDestroyFunction().empty());
}

TEST_F(ContainerTest, ForwardsTheLifeCycleAndTearsDownInOrder)
{
    {
        TerminalFactoryContainer container(provider("ok"));
        EXPECT_EQ(journalOf("ok"), (std::vector<std::string>{"load", "create factory", "initialize"}));
        EXPECT_EQ(container.getType(), "TEST");
        EXPECT_EQ(container.listTerminalNames(), (std::vector<std::string>{"Reader A", "Reader B"}));
        container.activate();
        container.suspend();
        container.cancel();

        // A terminal goes back through the provider's own destroy function.
        ifd::plugin::ITerminal *terminal = container.createTerminal("Reader A");
        ASSERT_NE(terminal, nullptr);
        EXPECT_EQ(terminal->getSlotCount(), 1u);
        container.getDestroyFunction()(terminal);
    }
    EXPECT_EQ(journalOf("ok"),
              (std::vector<std::string>{"load", "create factory", "initialize", "activate", "suspend", "cancel",
                                        "destroy terminal Reader A", "finalize", "destroy factory", "unload"}));
}

TEST_F(ContainerTest, LifeCycleCallsAreTraced)
{
    TerminalFactoryContainer container(provider("ok"));
    container.activate();
    const std::string log = qvtest::Environment::log();
    EXPECT_NE(log.find("++"), std::string::npos);
    EXPECT_NE(log.find("activate"), std::string::npos);
}

TEST_F(ContainerTest, FinalizeFailureStillDestroysAndUnloads)
{
    {
        TerminalFactoryContainer container(provider("finalize_throws"));
    }
    EXPECT_EQ(journalOf("finalize_throws"), (std::vector<std::string>{"load", "create factory", "initialize",
                                                                      "finalize", "destroy factory", "unload"}));
    EXPECT_EQ(qvtest::Environment::logLinesEndingWith("Finalization failed!"), 1);
}

struct Refusal {
    std::string variant;
    std::string message;              // "" when only the prefix is fixed
    std::vector<std::string> journal; // what the library went through
    bool initializationTrace;
};

class RefusedProviderTest : public ContainerTest, public ::testing::WithParamInterface<Refusal>
{
};

TEST_P(RefusedProviderTest, LeavesNothingLoaded)
{
    const Refusal &c = GetParam();
    const std::string path = provider(c.variant);
    std::string message = c.message;
    const std::string marker = "$PATH";
    if (message.find(marker) != std::string::npos)
        message.replace(message.find(marker), marker.size(), path);

    EXPECT_EQ(refusal(path), message);
    EXPECT_EQ(journalOf(c.variant), c.journal);
    EXPECT_EQ(qvtest::Environment::logLinesEndingWith("Initialization failed!"), c.initializationTrace ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Contract, RefusedProviderTest,
    ::testing::Values(
        Refusal{"no_destroy",
                "Could not load library. Reason: (0x0) $PATH: undefined symbol: DestroyObject",
                {"load", "unload"},
                false},
        Refusal{"no_create",
                "Could not load library. Reason: (0x0) $PATH: undefined symbol: CreateFactory",
                {"load", "unload"},
                false},
        // A null factory counts as a failed initialisation.
        Refusal{"create_null", "Could not load or initialize library", {"load", "create factory", "unload"}, true},
        Refusal{"create_throws", "Could not load or initialize library", {"load", "create factory", "unload"}, true},
        // The factory made before the failure goes back to its library first.
        Refusal{"init_throws",
                "Could not load or initialize library",
                {"load", "create factory", "initialize", "destroy factory", "unload"},
                true}),
    [](const ::testing::TestParamInfo<Refusal> &p) { return p.param.variant; });

TEST_F(ContainerTest, MissingLibraryGivesTheLoadersReason)
{
    const std::string path = std::string(TEST_PROVIDER_DIR) + "/test_provider_missing.so";
    // The code is errno at the failure, which the loader may leave at 0.
    const std::regex expected("Could not load library\\. Reason: \\(0x[0-9a-f]+\\) " + path +
                              ": cannot open shared object file.*");
    EXPECT_TRUE(std::regex_match(refusal(path), expected)) << refusal(path);
}

TEST_F(ContainerTest, EmptyPathIsNotTheMainProgram)
{
    EXPECT_EQ(refusal(""), "Could not load library. Reason: (0x0) empty library path");
}

TEST_F(ContainerTest, NameWithoutDirectoryIsNotSearchedFor)
{
    EXPECT_EQ(refusal("test_provider_ok.so"),
              "Could not load library. Reason: (0x0) test_provider_ok.so: not a path to a library");
    EXPECT_TRUE(journalOf("ok").empty());
}

struct Untrusted {
    const char *name;
    mode_t mode;
    uid_t owner; // 0 keeps the caller's
};

class UntrustedProviderTest : public ContainerTest, public ::testing::WithParamInterface<Untrusted>
{
};

TEST_P(UntrustedProviderTest, IsRefusedWithAnErrorLine)
{
    qvtest::TempDir dir;
    const std::string path = dir.path() + "/test_provider_ok.so";
    qvtest::copyFile(provider("ok"), path);
    ASSERT_EQ(chmod(path.c_str(), GetParam().mode), 0);
    if (GetParam().owner != 0) {
        if (geteuid() != 0)
            GTEST_SKIP() << "changing the owner needs root";
        ASSERT_EQ(chown(path.c_str(), GetParam().owner, static_cast<gid_t>(-1)), 0);
    }
    EXPECT_EQ(refusal(path), "Could not load library. Reason: (0xd) " + path + ": refused as untrusted");
    EXPECT_TRUE(journalOf("ok").empty());
    EXPECT_EQ(qvtest::Environment::logLinesEndingWith(qv::platform::untrustedFileText(path)), 1);
}

INSTANTIATE_TEST_SUITE_P(Files, UntrustedProviderTest,
                         ::testing::Values(Untrusted{"GroupWritable", 0775, 0}, Untrusted{"OthersWritable", 0757, 0},
                                           Untrusted{"ForeignOwner", 0755, 4242}),
                         [](const ::testing::TestParamInfo<Untrusted> &p) { return p.param.name; });

TEST(LoadErrorText, FormatsTheCodeInLowerCaseHex)
{
    struct Case {
        int code;
        std::string text;
        std::string expected;
    } cases[] = {
        {126, "x: cannot open", "(0x7e) x: cannot open"},
        {0, "", "(0x0) unknown error"},
        {-1, "t", "(0xffffffff) t"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qv::platform::formatLoadError(c.code, c.text), c.expected);
}

} // namespace
