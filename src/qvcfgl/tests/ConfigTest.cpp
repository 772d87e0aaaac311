// Properties, paths and the log switch, each case in a fresh helper process
// whose environment the test sets in full.
#include <boost/filesystem/operations.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Child.h"
#include "LogFile.h"
#include "qvtest/TempDir.h"

namespace fs = boost::filesystem;

namespace
{

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string &path, const std::string &text, mode_t mode = 0600)
{
    fs::create_directories(fs::path(path).parent_path());
    {
        std::ofstream(path, std::ios::binary) << text;
    }
    chmod(path.c_str(), mode);
}

mode_t modeOf(const std::string &path)
{
    struct stat st {
    };
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

bool present(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

class HelperTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        static int counter = 0;
        m_segment = "qvcfgl_cfgtest_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
        m_run = dir() + "/run";
        mkdir(m_run.c_str(), 0700);
    }
    void TearDown() override { boost::interprocess::shared_memory_object::remove(segmentFile().c_str()); }

    const std::string &dir() const { return m_dir.path(); }
    std::string segmentFile() const { return m_segment + "_" + std::to_string(geteuid()); }
    std::string apps() const { return dir() + "/apps"; }
    std::string userConf() const { return apps() + "/Tarvo/Veldmark/conf"; }
    std::string logs() const { return apps() + "/Tarvo/Veldmark/logs"; }

    // The environment of a helper: the test's own switch and runtime folder,
    // APPDATA in the test folder unless the case says otherwise.
    std::vector<std::string> env(std::vector<std::string> extra = {}, bool withAppData = true) const
    {
        std::vector<std::string> all = {"TARVO_QUORVANE_LOG_SEGMENT=" + m_segment, "XDG_RUNTIME_DIR=" + m_run};
        if (withAppData)
            all.push_back("APPDATA=" + apps());
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }

    std::vector<std::string> run(const std::vector<std::string> &args, const std::vector<std::string> &environment)
    {
        qvtest::Child child(QVCFGL_HELPER, args, environment);
        auto lines = child.readAll();
        EXPECT_EQ(child.wait(), 0);
        return lines;
    }
    std::string run1(const std::vector<std::string> &args, const std::vector<std::string> &environment)
    {
        auto lines = run(args, environment);
        return lines.empty() ? "<nothing>" : lines[0];
    }

    qvtest::TempDir m_dir;
    std::string m_segment;
    std::string m_run;
};

std::map<std::string, std::string> properties(const std::vector<std::string> &lines)
{
    std::map<std::string, std::string> table;
    for (const auto &line : lines) {
        if (line.compare(0, 5, "prop ") != 0)
            continue;
        auto eq = line.find('=', 5);
        table[line.substr(5, eq - 5)] = line.substr(eq + 1);
    }
    return table;
}

} // namespace

using Properties = HelperTest;

TEST_F(Properties, EnvironmentEntriesAreSplitAtTheFirstEquals)
{
    auto table = properties(
        run({"props"}, {"PATH=/a:/b", "A=b=c", "X=", "=C:=C:\\dir", "EQ==", "OS=Plan9", "TEMP=/t1", "TMP=/t2",
                        "USERNAME=u", "USERPROFILE=/home/x", "APPDATA=/apps", "appdata=lower", "temp=overwritten"}));
    const std::pair<const char *, const char *> expected[] = {{"PATH", "/a:/b"},
                                                              {"A", "b=c"},
                                                              {"EQ", "="},
                                                              {"os.type", "Plan9"},
                                                              {"temp", "/t1"},
                                                              {"user.name", "u"},
                                                              {"user.home", "/home/x"},
                                                              {"user.apps", "/apps"},
                                                              {"appdata", "lower"},
                                                              {"file.separator", "/"},
                                                              {"line.separator", "\\n"}};
    for (const auto &e : expected)
        EXPECT_EQ(table[e.first], e.second) << e.first;
    EXPECT_EQ(table.count("X"), 0u);
    EXPECT_EQ(table.count(""), 0u);
    EXPECT_EQ(table.count("C:"), 0u);
    EXPECT_EQ(table.count("work.dir"), 1u);
}

TEST_F(Properties, DerivedKeysFallBackToTheLinuxVariables)
{
    auto bare = properties(run({"props"}, {"TMP=/t2", "XDG_RUNTIME_DIR=" + m_run}));
    EXPECT_EQ(bare["os.type"], "Linux");
    EXPECT_EQ(bare["temp"], "/t2");
    for (const char *absent : {"user.home", "user.apps", "user.name"})
        EXPECT_EQ(bare.count(absent), 0u) << absent;

    auto home = properties(run({"props"}, {"HOME=/h", "USER=v", "XDG_RUNTIME_DIR=" + m_run}));
    EXPECT_EQ(home["user.home"], "/h");
    EXPECT_EQ(home["user.apps"], "/h/.local/share");
    EXPECT_EQ(home["user.name"], "v");
    EXPECT_EQ(home["temp"], m_run); // never /tmp itself

    auto xdg = properties(run({"props"}, {"HOME=/h", "XDG_DATA_HOME=/data", "XDG_RUNTIME_DIR=" + m_run}));
    EXPECT_EQ(xdg["user.apps"], "/data");
}

TEST_F(Properties, ReadOnceAndSameInstance)
{
    EXPECT_EQ(run1({"same"}, env()), "same=1 late=0");
}

using Paths = HelperTest;

TEST_F(Paths, LibraryDirectoryAndPlugins)
{
    std::string lib = fs::canonical(QVCFGL_LIBDIR).string();
    EXPECT_EQ(fs::canonical(run1({"libdir"}, env())).string(), lib);
    std::string name = "qvtestplug" + std::to_string(getpid());
    writeFile(lib + "/" + name + ".so", "");
    fs::create_directory(lib + "/" + name + "dir.so");
    auto lines = run({"plugin", name, "plugin", name + "dir", "plugin", name + ".so", "plugin", "absent" + name,
                      "plugin", "../lib/" + name, "plugin", ".."},
                     env());
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(fs::canonical(lines[0].substr(1, lines[0].size() - 2)).string(), lib + "/" + name + ".so");
    fs::remove(lib + "/" + name + ".so");
    fs::remove(lib + "/" + name + "dir.so");
    EXPECT_NE(lines[1], "[]"); // a directory of that name counts
    for (int i = 2; i < 6; ++i)
        EXPECT_EQ(lines[i], "[]") << i;
}

TEST_F(Paths, ConfigSearchOrder)
{
    std::string lib = fs::canonical(QVCFGL_LIBDIR).string();
    std::string name = "qvtest" + std::to_string(getpid()) + ".conf";
    std::string inst = dir() + "/inst";
    auto withInstall = env({"TARVO_QUORVANE_INSTALL_PATH=" + inst});
    writeFile(userConf() + "/" + name, "user");
    EXPECT_EQ(run1({"config", name}, withInstall), "[" + userConf() + "/" + name + "]");
    writeFile(inst + "/conf/" + name, "inst");
    EXPECT_EQ(run1({"config", name}, withInstall), "[" + inst + "/conf/" + name + "]");
    writeFile(lib + "/" + name, "lib");
    std::string found = run1({"config", name}, withInstall);
    EXPECT_EQ(fs::canonical(found.substr(1, found.size() - 2)).string(), lib + "/" + name);
    fs::remove(lib + "/" + name);
    EXPECT_EQ(run1({"config", "", "config", "none.conf"}, withInstall), "[]");
    EXPECT_EQ(run({"config", "none.conf", "config", "../apps/" + name}, withInstall),
              (std::vector<std::string>{"[]", "[]"}));
}

TEST_F(Paths, InstallationCandidateIsOnlyLookedAt)
{
    std::string name = "qvtest.conf";
    writeFile(userConf() + "/" + name, "user");
    std::string inst = dir() + "/inst";
    fs::create_directory(inst);
    EXPECT_EQ(run1({"config", name}, env({"TARVO_QUORVANE_INSTALL_PATH=" + inst})),
              "[" + userConf() + "/" + name + "]");
    EXPECT_FALSE(present(inst + "/conf"));
    // A place where "conf" cannot be made does not hide the user's copy.
    writeFile(dir() + "/plainfile", "");
    EXPECT_EQ(run1({"config", name}, env({"TARVO_QUORVANE_INSTALL_PATH=" + dir() + "/plainfile"})),
              "[" + userConf() + "/" + name + "]");
}

TEST_F(Paths, DefaultConfigPathCreatesConf)
{
    std::string inst = dir() + "/inst";
    fs::create_directory(inst);
    EXPECT_EQ(run1({"defaultconf"}, env({"TARVO_QUORVANE_INSTALL_PATH=" + inst + "/"})), "[" + inst + "/conf]");
    EXPECT_TRUE(fs::is_directory(inst + "/conf"));
    EXPECT_EQ(run1({"defaultconf"}, env()), "[]");
    writeFile(dir() + "/plainfile", "");
    std::string failed = run1({"defaultconf"}, env({"TARVO_QUORVANE_INSTALL_PATH=" + dir() + "/plainfile"}));
    EXPECT_EQ(failed.compare(0, 41, "EXC boost::filesystem::create_directories"), 0) << failed;
}

TEST_F(Paths, WithoutApplicationDataTheTemporaryFolderServes)
{
    std::string temp = dir() + "/temp";
    mkdir(temp.c_str(), 0700);
    auto environment = env({"TEMP=" + temp}, false);
    EXPECT_EQ(run1({"userconf"}, environment), "[" + temp + "]");
    writeFile(temp + "/third.conf", "x");
    EXPECT_EQ(run1({"config", "third.conf"}, environment), "[" + temp + "/third.conf]");
    EXPECT_EQ(run1({"logpath"}, environment), "[" + temp + "/TarvoQV.log]");
}

TEST_F(Paths, SharedTemporaryFolderIsNotUsed)
{
    std::string shared = dir() + "/shared";
    mkdir(shared.c_str(), 0777);
    chmod(shared.c_str(), 01777);
    auto environment = env({"TEMP=" + shared}, false);
    EXPECT_EQ(run1({"userconf"}, environment), "[" + m_run + "]");
    EXPECT_EQ(run1({"logpath"}, environment), "[" + m_run + "/TarvoQV.log]");
}

TEST_F(Paths, UserConfigPathIsNotCreated)
{
    EXPECT_EQ(run1({"userconf"}, env()), "[" + userConf() + "]");
    EXPECT_FALSE(present(apps()));
}

TEST_F(Paths, UntrustedConfigurationIsPassedOverWithAnErrorLine)
{
    std::string inst = dir() + "/inst";
    writeFile(userConf() + "/STATUSLOG", "true");
    writeFile(inst + "/conf/q.conf", "group-writable", 0664);
    writeFile(userConf() + "/q.conf", "mine", 0644);
    EXPECT_EQ(run1({"config", "q.conf"}, env({"TARVO_QUORVANE_INSTALL_PATH=" + inst})), "[" + userConf() + "/q.conf]");
    chmod((userConf() + "/q.conf").c_str(), 0606);
    EXPECT_EQ(run1({"config", "q.conf"}, env({"TARVO_QUORVANE_INSTALL_PATH=" + inst})), "[]");
    auto lines = qvtest::readLog(logs() + "/TarvoQV.log");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].tag, "L1");
    EXPECT_NE(lines[0].rest.find("Ignoring configuration file " + inst + "/conf/q.conf"), std::string::npos);
    EXPECT_NE(lines[2].rest.find(userConf() + "/q.conf"), std::string::npos);
}

// A file passed over is named with what makes it unsafe, once per process on
// the standard error stream (tracing is off for users) and in the log: the
// user looks at its permissions, not for a missing file.
TEST_F(Paths, UnsafeConfigurationIsNamedWithWhatMakesItUnsafe)
{
    struct Row {
        mode_t mode;
        uid_t owner; // 0: the test's own
        std::string why;
    };
    std::vector<Row> rows = {
        {0664, 0, "its group may write it (mode 0664)"},
        {0620, 0, "its group may write it (mode 0620)"},
        {0606, 0, "others may write it (mode 0606)"},
        {0642, 0, "others may write it (mode 0642)"},
        {0666, 0, "its group and others may write it (mode 0666)"},
        {0770, 0, "its group may write it (mode 0770)"},
    };
    if (geteuid() == 0) {
        rows.push_back({0644, 65534, "it belongs to uid 65534, neither root nor this user (uid 0)"});
        rows.push_back(
            {0646, 65534,
             "it belongs to uid 65534, neither root nor this user (uid 0); others may write it (mode 0646)"});
    }
    const std::string inst = dir() + "/inst";
    const std::string file = inst + "/conf/q.conf";
    const std::string said = dir() + "/stderr";
    writeFile(userConf() + "/STATUSLOG", "true");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        writeFile(file, "unsafe", row.mode);
        ASSERT_EQ(chown(file.c_str(), row.owner ? row.owner : geteuid(), static_cast<gid_t>(-1)), 0);
        std::remove((logs() + "/TarvoQV.log").c_str());
        EXPECT_EQ(
            run({"stderr", said, "config", "q.conf", "config", "q.conf"}, env({"TARVO_QUORVANE_INSTALL_PATH=" + inst})),
            (std::vector<std::string>{"stderr=1", "[]", "[]"}));
        // Once, however often the file is looked for.
        EXPECT_EQ(readFile(said), "configuration file " + file + ": passed over as unsafe: " + row.why + "\n");
        auto lines = qvtest::readLog(logs() + "/TarvoQV.log");
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].tag, "L1");
        EXPECT_NE(lines[0].rest.find("Ignoring configuration file " + file + ": " + row.why), std::string::npos)
            << lines[0].rest;
    }
    // A safe copy in a later folder is taken; the unsafe one is still named.
    writeFile(file, "unsafe", 0664);
    ASSERT_EQ(chown(file.c_str(), geteuid(), static_cast<gid_t>(-1)), 0);
    writeFile(userConf() + "/q.conf", "mine", 0644);
    EXPECT_EQ(run({"stderr", said, "config", "q.conf"}, env({"TARVO_QUORVANE_INSTALL_PATH=" + inst})),
              (std::vector<std::string>{"stderr=1", "[" + userConf() + "/q.conf]"}));
    EXPECT_EQ(readFile(said),
              "configuration file " + file + ": passed over as unsafe: its group may write it (mode 0664)\n");
}

TEST_F(Paths, ConfigurationOfAnotherUserIsPassedOver)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file away";
    writeFile(userConf() + "/q.conf", "theirs", 0644);
    ASSERT_EQ(chown((userConf() + "/q.conf").c_str(), 65534, 65534), 0);
    EXPECT_EQ(run1({"config", "q.conf"}, env()), "[]");
}

TEST_F(Paths, CandidateWhoseStatusCannotBeReadIsSkipped)
{
    std::string inst = dir() + "/inst";
    writeFile(userConf() + "/q.conf", "mine");
    fs::create_directories(inst);
    // A link that points at itself: its status cannot be read, by anyone.
    ASSERT_EQ(symlink((inst + "/conf").c_str(), (inst + "/conf").c_str()), 0);
    EXPECT_EQ(run1({"config", "q.conf"}, env({"TARVO_QUORVANE_INSTALL_PATH=" + inst})), "[" + userConf() + "/q.conf]");
    if (geteuid() == 0)
        return; // root reads every directory
    fs::remove(inst + "/conf");
    writeFile(inst + "/conf/q.conf", "hidden");
    chmod((inst + "/conf").c_str(), 0);
    std::string found = run1({"config", "q.conf"}, env({"TARVO_QUORVANE_INSTALL_PATH=" + inst}));
    chmod((inst + "/conf").c_str(), 0700);
    EXPECT_EQ(found, "[" + userConf() + "/q.conf]");
}

using LogSwitch = HelperTest;

TEST_F(LogSwitch, WithoutStatusFileTracingIsOffAndNothingIsCreated)
{
    EXPECT_EQ(run({"status", "logpath"}, env()),
              (std::vector<std::string>{"status=0", "[" + logs() + "/TarvoQV.log]"}));
    EXPECT_FALSE(present(apps()));
}

TEST_F(LogSwitch, StatusFileContents)
{
    const std::pair<const char *, const char *> cases[] = {
        {"true", "status=1"},  {"true\n", "status=1"}, {"true\nx", "status=1"}, {"TRUE", "status=0"},
        {" true", "status=0"}, {"", "status=0"},       {"truex", "status=0"},   {"false", "status=0"}};
    for (const auto &c : cases) {
        TearDown();
        SetUp(); // a new segment, so the file is read again
        writeFile(userConf() + "/STATUSLOG", c.first);
        EXPECT_EQ(run1({"status"}, env()), c.second) << c.first;
    }
}

TEST_F(LogSwitch, SetWritesTheStatusFileOnlyOnChange)
{
    std::string file = userConf() + "/STATUSLOG";
    EXPECT_EQ(run1({"set", "1"}, env()), "set=1");
    EXPECT_EQ(readFile(file), "true");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(userConf()), 0700u);
    fs::remove(file);
    EXPECT_EQ(run1({"set", "1"}, env()), "set=1");
    EXPECT_FALSE(present(file));
    EXPECT_EQ(run1({"set", "0"}, env()), "set=1");
    EXPECT_EQ(readFile(file), "false");
    fs::remove(file);
    EXPECT_EQ(run1({"set", "0"}, env()), "set=0");
    EXPECT_FALSE(present(file));
}

TEST_F(LogSwitch, SwitchingOffWhileUnknownWritesFalse)
{
    EXPECT_EQ(run1({"set", "0"}, env()), "set=1");
    EXPECT_EQ(readFile(userConf() + "/STATUSLOG"), "false");
}

TEST_F(LogSwitch, StatusFileIsNotWrittenThroughASymbolicLink)
{
    std::string target = dir() + "/elsewhere";
    writeFile(target, "untouched");
    fs::create_directories(userConf());
    ASSERT_EQ(symlink(target.c_str(), (userConf() + "/STATUSLOG").c_str()), 0);
    EXPECT_EQ(run({"set", "1", "status"}, env()), (std::vector<std::string>{"set=0", "status=1"}));
    EXPECT_EQ(readFile(target), "untouched");
}

TEST_F(LogSwitch, SegmentIsPrivateAndOutlivesItsProcesses)
{
    EXPECT_EQ(run1({"set", "1"}, env()), "set=1");
    EXPECT_EQ(modeOf("/dev/shm/" + segmentFile()), 0600u);
    // Not removed at start: the state stays for the next process even
    // without its file.
    fs::remove(userConf() + "/STATUSLOG");
    EXPECT_EQ(run1({"status"}, env()), "status=1");
}

TEST_F(LogSwitch, SegmentOpenToOthersIsRefused)
{
    std::string path = "/dev/shm/" + segmentFile();
    int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    fchmod(fd, 0666);
    close(fd);
    writeFile(userConf() + "/STATUSLOG", "true");
    EXPECT_EQ(run({"status", "set", "1"}, env()), (std::vector<std::string>{"status=0", "set=0"}));
}

TEST_F(LogSwitch, SegmentLeftHalfMadeMeansTracingOffNotAHang)
{
    // A process that died while creating the segment leaves it empty or
    // never marked ready; later processes must not wait for it forever.
    std::string path = "/dev/shm/" + segmentFile();
    writeFile(userConf() + "/STATUSLOG", "true");
    for (std::size_t size : {std::size_t(0), std::size_t(1024)}) {
        SCOPED_TRACE(size);
        int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        close(fd);
        qvtest::Child child("/usr/bin/timeout", {"10", QVCFGL_HELPER, "status", "set", "1"}, env());
        EXPECT_EQ(child.readAll(), (std::vector<std::string>{"status=0", "set=0"}));
        EXPECT_EQ(child.wait(), 0);
        unlink(path.c_str());
    }
}

TEST_F(LogSwitch, ChangeReachesARunningProcessAtOnce)
{
    qvtest::Child waiter(QVCFGL_HELPER, {"waiton", "10000"}, env());
    ASSERT_EQ(waiter.readLine(), "ready status=0");
    EXPECT_EQ(run1({"set", "1"}, env()), "set=1");
    EXPECT_EQ(waiter.readLine(), "on");
    EXPECT_EQ(waiter.wait(), 0);
}

TEST_F(LogSwitch, LogFileIsMadeWhileOn)
{
    writeFile(userConf() + "/STATUSLOG", "true");
    std::string file = logs() + "/TarvoQV.log";
    EXPECT_EQ(run1({"logpath"}, env()), "[" + file + "]");
    EXPECT_TRUE(present(file));
    EXPECT_EQ(readFile(file), "");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(logs()), 0700u);
    fs::remove(file);
    run1({"logpath"}, env());
    EXPECT_TRUE(present(file));
}

TEST_F(LogSwitch, CallerErrnoIsKept)
{
    EXPECT_EQ(run1({"errno"}, env()), "errno=4242,4242,4242");
}

TEST_F(LogSwitch, TimeStampsFollowTheLocalClock)
{
    writeFile(userConf() + "/STATUSLOG", "true");
    EXPECT_EQ(run1({"info", "utc"}, env({"TZ=UTC0"})), "logged");
    EXPECT_EQ(run1({"info", "east"}, env({"TZ=EAST-2"})), "logged");
    auto lines = qvtest::readLog(logs() + "/TarvoQV.log");
    ASSERT_EQ(lines.size(), 2u);
    long long difference = std::stoll(lines[1].stamp) - std::stoll(lines[0].stamp);
    EXPECT_GT(difference, 7200000000LL);
    EXPECT_LT(difference, 7260000000LL);
    // The formatter's clock moves with the zone as well.
    EXPECT_NE(lines[0].when.substr(11, 2), lines[1].when.substr(11, 2));
}
