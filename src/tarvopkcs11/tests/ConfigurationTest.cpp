/*
 * Checks how the module's settings are loaded from Quorvane.conf, shared as one instance per
 * process and dropped again, and how the names of configured files become paths. The fixture's
 * tests write a file into the user configuration folder, ask for the instance and compare its
 * values or the return value of the exception. A loaded instance outlives a change of the file, so
 * a test that writes another text after a successful load has to destroy the instance before the
 * new text counts. resolveFilePath is tested by itself on temporary folders. Cases that need a
 * fresh process, or its exit, run as death tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/filesystem/operations.hpp>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Configuration.h"
#include "LogLines.h"
#include "P11Exception.h"
#include "qv/QVConfiguration.h"
#include "qvtest/TempDir.h"
#include "qvtest/TestEnvironment.h"

namespace
{

using pkcs11::Configuration;

// Bound during static initialisation, so qvtest::environment() has run before main, also in the
// new process that a threadsafe death test starts.
const qvtest::Environment &g_environment = qvtest::environment();

// The mode is set by chmod after writing, so the umask cannot take bits away: 0664 and 0666 arrive
// exactly as the tests on refused files need them.
void writeFile(const std::string &path, const std::string &text, mode_t mode = 0600)
{
    // The unnamed stream closes at the end of this statement, so the text is on file before the
    // mode changes.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

// A file of the test's own in the library directory, removed afterwards.
class LibraryFile
{
public:
    // The process id keeps test programs running side by side apart, and the stem keeps two files
    // of one test apart.
    explicit LibraryFile(const std::string &stem)
        : name_(stem + "-" + std::to_string(::getpid()) + ".bin"),
          path_(qv::QVConfiguration::getLibraryLocationPath() + "/" + name_)
    {
        writeFile(path_, "applet");
    }
    // A copy would remove the file in its destructor while the first object still needs it.
    LibraryFile(const LibraryFile &) = delete;
    LibraryFile &operator=(const LibraryFile &) = delete;
    ~LibraryFile() { std::remove(path_.c_str()); }
    const std::string &name() const { return name_; }
    const std::string &path() const { return path_; }

private:
    // Has to stay declared before path_, whose initialiser reads it: members are initialised in
    // order of declaration.
    std::string name_;
    std::string path_;
};

class ConfigurationTest : public ::testing::Test
{
protected:
    // The instance is shared by the whole process, so one left by an earlier test would answer in
    // place of the file this test writes.
    void SetUp() override
    {
        Configuration::destroyInstance();
        std::remove(confPath().c_str());
    }
    void TearDown() override
    {
        Configuration::destroyInstance();
        std::remove(confPath().c_str());
    }

    static std::string confPath() { return g_environment.userConfigDir() + "/Quorvane.conf"; }
    static void writeConf(const std::string &text) { writeFile(confPath(), text, 0644); }

    // Turns the outcome of a load into a value to compare: CKR_OK, or the code carried by the
    // P11Exception. On success the instance stays loaded, and a later call returns it without
    // reading the file.
    static CK_RV failureOfInstance()
    {
        try {
            Configuration::instance();
        } catch (const P11Exception &e) {
            return e.getReturnValue();
        }
        return CKR_OK;
    }
};

// The shortest text that loads: both lists are named, though without braces or entries.
// LoadFailuresLeaveNoInstance shows that leaving out either one fails the load.
const char *const g_minimal = "TARVOPKCS11\n{\n  AID\n  MECH\n}\n";

TEST_F(ConfigurationTest, DefaultsWhenOnlyTheListsArePresent)
{
    writeConf(g_minimal);
    const auto config = Configuration::instance();
    EXPECT_TRUE(config->getAidList().empty());
    EXPECT_TRUE(config->getMechList().empty());
    EXPECT_FALSE(config->getReloadAppletOnInitToken());
    EXPECT_EQ(config->getCapFile(), "");
    EXPECT_EQ(config->getKeyFile(), "");
    EXPECT_EQ(config->getSdAid(), "F2D8470019BC040304010401");
    EXPECT_EQ(config->getAuthName(0), "QVAuth");
    EXPECT_EQ(config->getAuthName(1), "MTAuth");
    EXPECT_EQ(config->getAuthName(2), "ICCAuth");
}

// Only the first word of an AID line is kept, so "A000000063 x" yields A000000063. The AIDs are
// deliberately out of sorted order, with 0102 last, so a container that sorts them would fail
// here.
TEST_F(ConfigurationTest, EveryKeyCaseInsensitivelyAndListsInFileOrder)
{
    // Both files must exist while the configuration loads, since a configured name without a file
    // gives an empty path.
    LibraryFile cap("p11cap"), key("p11key");
    writeConf("tarvopkcs11\n{\n"
              "  aid\n  {\n    A000000063 x\n    D27600012401 \"\"\n    0102 y\n  }\n"
              "  Mech\n  {\n    1.2.840.113549.1.1.11\n    1.2.840.113549.1.1.5\n  }\n"
              "  RELOADAPPLETONINITTOKEN true\n"
              "  capfile " +
              cap.name() + "\n  KEYFILE " + key.name() +
              "\n"
              "  sd_aid A0B1\n  qvauth Q\n  MtAuth \"\"\n  iccauth I\n}\n");
    const auto config = Configuration::instance();
    EXPECT_EQ(config->getAidList(), (std::vector<std::string>{"A000000063", "D27600012401", "0102"}));
    EXPECT_EQ(config->getMechList(), (std::vector<std::string>{"1.2.840.113549.1.1.11", "1.2.840.113549.1.1.5"}));
    EXPECT_TRUE(config->getReloadAppletOnInitToken());
    EXPECT_EQ(config->getCapFile(), cap.path());
    EXPECT_EQ(config->getKeyFile(), key.path());
    EXPECT_EQ(config->getSdAid(), "A0B1");
    EXPECT_EQ(config->getAuthName(0), "Q");
    EXPECT_EQ(config->getAuthName(1), ""); // present and empty: no default
    EXPECT_EQ(config->getAuthName(2), "I");
}

// Blanks and tabs around the value are dropped, then only the exact texts true and 1 count as set.
// Thus "\t true " is true, while TRUE, yes, 2 and "1 0" are false.
TEST_F(ConfigurationTest, FlagValues)
{
    const struct {
        const char *value;
        bool flag;
    } cases[] = {
        {"true", true}, {"1", true},     {"\" 1 \"", true}, {"\"\t true \"", true}, {"false", false},   {"0", false},
        {"yes", false}, {"TRUE", false}, {"2", false},      {"\"\"", false},        {"\"1 0\"", false},
    };
    for (const auto &c : cases) {
        writeConf(std::string("TARVOPKCS11\n{\n  AID\n  MECH\n  ReloadAppletOnInitToken ") + c.value + "\n}\n");
        // Without this the instance of the previous case would answer, and the new value would not
        // be read.
        Configuration::destroyInstance();
        EXPECT_EQ(Configuration::instance()->getReloadAppletOnInitToken(), c.flag) << c.value;
    }
}

// A key given as "" overrides its default: SD_AID is empty here, whereas g_minimal, which omits
// the key, gives F2D8470019BC040304010401.
TEST_F(ConfigurationTest, EmptyTextKeysStayEmpty)
{
    writeConf("TARVOPKCS11\n{\n  AID\n  MECH\n  SD_AID \"\"\n  CapFile \"\"\n}\n");
    EXPECT_EQ(Configuration::instance()->getSdAid(), "");
    EXPECT_EQ(Configuration::instance()->getCapFile(), "");
}

// Every load failure raises CKR_FUNCTION_FAILED and leaves no instance; the
// next call reads the file again.
TEST_F(ConfigurationTest, LoadFailuresLeaveNoInstance)
{
    // An empty text stands for no file at all. "bad syntax" never closes its section, and "lists
    // outside the section" has both lists but at the top level, where they do not count.
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"no file", ""},
        {"no MECH", "TARVOPKCS11\n{\n  AID\n  {\n    A1\n    A2\n    A3\n  }\n}\n"},
        {"no AID", "TARVOPKCS11\n{\n  MECH\n}\n"},
        {"lists outside the section", "AID\nMECH\n"},
        {"bad syntax", "TARVOPKCS11\n{\n  AID\n  MECH\n"},
        {"unbalanced brace", "}\n"},
        {"unterminated string", "TARVOPKCS11 \"abc\n"},
    };
    for (const auto &c : cases) {
        std::remove(confPath().c_str());
        if (!c.second.empty())
            writeConf(c.second);
        const std::size_t loads = Configuration::loadCount();
        EXPECT_EQ(failureOfInstance(), CKR_FUNCTION_FAILED) << c.first;
        EXPECT_EQ(failureOfInstance(), CKR_FUNCTION_FAILED) << c.first;
        // Each call tried again (a file that parsed counts its load).
        EXPECT_LE(Configuration::loadCount() - loads, 2u) << c.first;
    }
    // No destroyInstance is needed in between: a failed load leaves nothing behind, so a good file
    // is taken at the next call.
    writeConf(g_minimal);
    EXPECT_EQ(failureOfInstance(), CKR_OK);
}

// The tree of a deeply nested file is taken apart without one stack frame
// per level, after a load and after a parse that fails half-way.
TEST_F(ConfigurationTest, DeepNestingLoadsOrFailsWithoutCrash)
{
    // 200000 levels make 800000 bytes of opening lines and 400000 of closing ones, enough to
    // exhaust a usual stack if each level took a frame of its own.
    std::string open, close;
    for (int i = 0; i < 200000; ++i) {
        open += "a {\n";
        close += "}\n";
    }
    writeConf("TARVOPKCS11\n{\n  AID\n  MECH\n}\n" + open + close);
    EXPECT_EQ(failureOfInstance(), CKR_OK);
    // Otherwise the instance just loaded would answer the next call with CKR_OK and the unclosed
    // file would not be parsed.
    Configuration::destroyInstance();
    writeConf("TARVOPKCS11\n{\n  AID\n  MECH\n}\n" + open);
    EXPECT_EQ(failureOfInstance(), CKR_FUNCTION_FAILED);
}

// A file passed over as unsafe is named with what makes it so, and not taken
// for a missing one; a missing one is named as such. Each in a process of
// its own: a file is reported once per process.
TEST_F(ConfigurationTest, AnUnsafeFileIsNamedNotTakenForAMissingOne)
{
    using ::testing::HasSubstr;
    // In this style the child runs the program anew and goes through the test up to its own
    // EXPECT_EXIT, SetUp included. The exit status carries the result of the load, and the matcher
    // reads the child's standard error.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string missing = "configuration file Quorvane.conf: found in none of the configuration folders";
    EXPECT_EXIT(
        {
            writeFile(confPath(), g_minimal, 0664);
            std::exit(failureOfInstance() == CKR_FUNCTION_FAILED ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        // The process of its own has folders of its own.
        ::testing::AllOf(::testing::StartsWith("configuration file /"),
                         HasSubstr("/apps/Tarvo/Veldmark/conf/Quorvane.conf: passed over as unsafe: its group may "
                                   "write it (mode 0664)\n"),
                         ::testing::Not(HasSubstr(missing))));
    // No file is written here: the one above was written only in the first child, so this child
    // finds none.
    EXPECT_EXIT(std::exit(failureOfInstance() == CKR_FUNCTION_FAILED ? 0 : 1), ::testing::ExitedWithCode(0),
                HasSubstr(missing + "\n"));
}

// Mode 0 does not keep root from reading, hence the skip. The second load succeeds without
// destroyInstance because the failed one left no instance.
TEST_F(ConfigurationTest, UnreadableFileFails)
{
    writeConf(g_minimal);
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    ::chmod(confPath().c_str(), 0);
    EXPECT_EQ(failureOfInstance(), CKR_FUNCTION_FAILED);
    ::chmod(confPath().c_str(), 0644);
    EXPECT_EQ(failureOfInstance(), CKR_OK);
}

// Rewriting the file from A1 to B2 changes nothing until destroyInstance, which gives up only the
// shared reference; the pointer in `first` keeps the old object alive.
TEST_F(ConfigurationTest, InstanceStaysUntilDestroyed)
{
    writeConf("TARVOPKCS11\n{\n  AID\n  {\n    A1\n  }\n  MECH\n}\n");
    const auto first = Configuration::instance();
    const std::size_t loads = Configuration::loadCount();
    writeConf("TARVOPKCS11\n{\n  AID\n  {\n    B2\n  }\n  MECH\n}\n");
    EXPECT_EQ(Configuration::instance(), first);
    EXPECT_EQ(Configuration::instance()->getAidList(), std::vector<std::string>{"A1"});
    EXPECT_EQ(Configuration::loadCount(), loads);
    Configuration::destroyInstance();
    Configuration::destroyInstance(); // none: nothing happens
    EXPECT_EQ(Configuration::instance()->getAidList(), std::vector<std::string>{"B2"});
    // A holder of the old instance still reads its values.
    EXPECT_EQ(first->getAidList(), std::vector<std::string>{"A1"});
}

// Many first calls at once: one load, one instance for all.
TEST_F(ConfigurationTest, ConcurrentFirstCallsLoadOnce)
{
    writeConf(g_minimal);
    const std::size_t loads = Configuration::loadCount();
    // Holds the threads back until all are started, so that their first calls overlap as far as
    // possible.
    std::atomic<bool> go{false};
    std::vector<std::shared_ptr<const Configuration>> seen(16);
    std::vector<std::thread> threads;
    // `t` is captured by value because the loop goes on changing it. Each thread writes only its
    // own element of a vector that keeps its size, and the elements are read after the joins, so
    // no lock is needed.
    for (std::size_t t = 0; t < seen.size(); ++t)
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            seen[t] = Configuration::instance();
        });
    go = true;
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(Configuration::loadCount() - loads, 1u);
    for (const auto &config : seen)
        EXPECT_EQ(config, seen[0]);
    EXPECT_EQ(seen[0]->getSdAid(), "F2D8470019BC040304010401");
}

// A configured file that is missing or writable by others does not fail the load; its path is just
// empty. The refused one is also named in the log.
TEST_F(ConfigurationTest, MissingOrRefusedConfiguredFilesAreEmpty)
{
    LibraryFile open("p11open");
    ::chmod(open.path().c_str(), 0666);
    writeConf("TARVOPKCS11\n{\n  AID\n  MECH\n  CapFile missing-" + std::to_string(::getpid()) + ".cap\n  KeyFile " +
              open.name() + "\n}\n");
    // Emptied right before the load, so that the path found below was logged by it.
    qvtest::Environment::clearLog();
    const auto config = Configuration::instance();
    EXPECT_EQ(config->getCapFile(), "");
    EXPECT_EQ(config->getKeyFile(), "");
    EXPECT_NE(qvtest::Environment::logMessages().find(open.path()), std::string::npos);
}

// --- resolveFilePath -------------------------------------------------------

TEST(ResolveFilePath, Cases)
{
    qvtest::TempDir library, elsewhere;
    writeFile(library.path() + "/card.cap", "x");
    writeFile(library.path() + "/shared.cap", "x", 0620);
    writeFile(library.path() + "/open.cap", "x", 0602);
    boost::filesystem::create_directories(library.path() + "/sub");
    writeFile(library.path() + "/sub/inner.cap", "x");
    writeFile(elsewhere.path() + "/abs.cap", "x");
    const std::string lib = library.path();
    // An absolute name is used as it stands, wherever it points. A relative one is looked up in
    // `lib` and may have no folder part: sub/inner.cap and the way back through ".." both name
    // existing files, yet give "".
    const struct {
        std::string name;
        std::string path;
    } cases[] = {
        {"", ""},
        {"card.cap", lib + "/card.cap"},
        {"missing.cap", ""},
        {"sub", lib + "/sub"}, // a directory exists as well
        {elsewhere.path() + "/abs.cap", elsewhere.path() + "/abs.cap"},
        {elsewhere.path() + "/missing.cap", ""},
        {"sub/inner.cap", ""}, // relative names are plain file names only
        {"../" + boost::filesystem::path(lib).filename().string() + "/card.cap", ""},
        {"..", ""},
        {".", ""},
        {"shared.cap", ""}, // writable by the group
        {"open.cap", ""},   // writable by others
    };
    for (const auto &c : cases)
        EXPECT_EQ(pkcs11::resolveFilePath(lib, c.name), c.path) << c.name;
}

// Files of root are trusted like the user's own.
TEST(ResolveFilePath, RootOwnedFileIsAccepted)
{
    struct stat state {
    };
    ASSERT_EQ(::stat("/etc/hostname", &state), 0);
    if (state.st_uid != 0 || (state.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        GTEST_SKIP() << "/etc/hostname is not a root-owned protected file here";
    // The name is absolute, so the folder /tmp plays no part in the result.
    EXPECT_EQ(pkcs11::resolveFilePath("/tmp", "/etc/hostname"), "/etc/hostname");
}

// --- the exit handler -------------------------------------------------------

class ConfigurationExitTest : public ConfigurationTest
{
};

// The process ends with an instance alive and with none: the exit handler
// and destroyInstance run in a process of their own, which must exit cleanly
// (the leak checker fails the exit otherwise).
TEST_F(ConfigurationExitTest, ProcessExitsCleanly)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    writeConf(g_minimal);
    // std::exit runs the exit handlers but neither TearDown nor the destructors of local objects,
    // so the instance is still alive when the handler runs.
    EXPECT_EXIT(
        {
            writeConf(g_minimal);
            Configuration::instance();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // Here the handler runs after the instance is already gone.
    EXPECT_EXIT(
        {
            writeConf(g_minimal);
            Configuration::instance();
            Configuration::destroyInstance();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // No instance was ever made in this process, so both destroyInstance and the exit have nothing
    // to release.
    EXPECT_EXIT(
        {
            Configuration::destroyInstance();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
