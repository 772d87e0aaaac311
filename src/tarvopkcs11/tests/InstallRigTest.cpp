// The tree that `cmake --install` lays out, as a user gets it: one folder
// holding cardhub, the libraries, the plug-ins with their descriptors and
// configuration files and a Quorvane.conf, whose libraries find each other
// without LD_LIBRARY_PATH, and a p11-kit module file naming the module;
// pkcs11-tool lists a blank Halcyte card's token through the installed
// module, service and plug-ins, nothing of the build tree involved, with the
// module loaded by its path, through a link in another folder and through
// the p11-kit proxy.
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ClientCommands.h"
#include "qvtest/TempDir.h"

namespace
{

namespace fs = boost::filesystem;
using p11rig::has;
using p11rig::run;

const std::string kFolder = "lib/tarvo";
const char *const kInstalled[] = {"cardhub",
                                  "libqvcfgl.so",
                                  "libsync.so",
                                  "libkpx.so",
                                  "libcertcodec.so",
                                  "libhubclient.so",
                                  "libtarvopkcs11.so",
                                  "pcscplug.so",
                                  "tarvocardplugin.so",
                                  "tarvocardplugin.plugin",
                                  "tarvocardplugin.conf",
                                  "tarvoappplugin.so",
                                  "tarvoappplugin.plugin",
                                  "tarvoappplugin.conf",
                                  "tarvoappletplugin.so",
                                  "tarvoappletplugin.plugin",
                                  "Quorvane.conf"};
const std::string kModuleFile = "share/p11-kit/modules/tarvo.module";
const char kForeignText[] = "a file of someone else's\n";

std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every entry below `root`: its type, mode, size, modification time and,
// for a link, its target.
std::map<std::string, std::string> snapshot(const std::string &root)
{
    std::map<std::string, std::string> entries;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        struct stat st {
        };
        if (::lstat(it->path().c_str(), &st) != 0)
            continue;
        std::string row = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                          std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        if (S_ISLNK(st.st_mode))
            row += " -> " + fs::read_symlink(it->path()).string();
        entries[it->path().string()] = row;
    }
    return entries;
}

std::string install(const std::string &prefix, int *status)
{
    return run("env -u DESTDIR '" CMAKE_COMMAND "' --install '" BUILD_DIR "' --prefix '" + prefix + "'", status);
}

// One installation for all cases, into a prefix that already holds files of
// others: beside the future folder and inside it.
class InstalledTree : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        work_ = std::make_unique<qvtest::TempDir>();
        prefix_ = work_->path() + "/prefix";
        fs::create_directories(prefix_ + "/" + kFolder);
        std::ofstream(prefix_ + "/notes.txt") << kForeignText;
        std::ofstream(prefix_ + "/" + kFolder + "/libother.so") << kForeignText;
        output_ = install(prefix_, &status_);
    }
    static void TearDownTestSuite() { work_.reset(); }
    void SetUp() override { ASSERT_EQ(status_, 0) << output_; }
    static std::string folder() { return prefix_ + "/" + kFolder; }

    static std::unique_ptr<qvtest::TempDir> work_;
    static std::string prefix_;
    static std::string output_;
    static int status_;
};

std::unique_ptr<qvtest::TempDir> InstalledTree::work_;
std::string InstalledTree::prefix_;
std::string InstalledTree::output_;
int InstalledTree::status_ = -1;

TEST_F(InstalledTree, LaysOutWhatAUserRunsInOneFolder)
{
    for (const char *name : kInstalled) {
        struct stat st {
        };
        ASSERT_EQ(::stat((folder() + "/" + name).c_str(), &st), 0) << name << " is missing";
        // The loader and the configuration reader pass over files others may
        // change.
        EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << name;
    }
    EXPECT_EQ(::access((folder() + "/cardhub").c_str(), X_OK), 0);
    // p11-kit's module file names the module by its absolute path.
    struct stat st {
    };
    ASSERT_EQ(::stat((prefix_ + "/" + kModuleFile).c_str(), &st), 0) << kModuleFile << " is missing";
    EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << kModuleFile;
    const std::string moduleFile = readFile(prefix_ + "/" + kModuleFile);
    EXPECT_TRUE(has(moduleFile, "\nmodule: " + folder() + "/libtarvopkcs11.so\n")) << moduleFile;
    EXPECT_EQ(readFile(prefix_ + "/notes.txt"), kForeignText);
    EXPECT_EQ(readFile(folder() + "/libother.so"), kForeignText);
    // The configuration names the PC/SC provider and the PKCS#15 AID.
    const std::string conf = readFile(folder() + "/Quorvane.conf");
    EXPECT_TRUE(has(conf, "pcscplug")) << conf;
    EXPECT_TRUE(has(conf, "A000000063504B43532D3135")) << conf;
    // Nothing went outside the prefix.
    std::ifstream manifest(BUILD_DIR "/install_manifest.txt");
    int files = 0;
    for (std::string line; std::getline(manifest, line); ++files)
        EXPECT_EQ(line.compare(0, prefix_.size() + 1, prefix_ + "/"), 0) << line;
    EXPECT_GE(files, static_cast<int>(sizeof kInstalled / sizeof *kInstalled));
}

TEST_F(InstalledTree, LibrariesFindEachOtherWithoutTheBuildTree)
{
    for (const char *name : kInstalled) {
        const std::string file = folder() + "/" + name;
        if (!has(name, ".so") && std::string(name) != "cardhub")
            continue;
        const std::string dynamic = run("readelf -d '" + file + "'");
        // Applications load the module through links in folders of their
        // own, where $ORIGIN is the link's folder.
        const std::string runPath =
            std::string(name) == "libtarvopkcs11.so" ? "[$ORIGIN:" + folder() + "]" : "[$ORIGIN]";
        EXPECT_TRUE(has(dynamic, "Library runpath: " + runPath)) << name << ":\n" << dynamic;
        const std::string libraries = run("env -u LD_LIBRARY_PATH ldd '" + file + "'");
        EXPECT_FALSE(has(libraries, "not found")) << name << ":\n" << libraries;
        EXPECT_FALSE(has(libraries, BUILD_DIR)) << name << ":\n" << libraries;
    }
}

TEST_F(InstalledTree, ASecondInstallGivesTheSameTree)
{
    const auto before = snapshot(prefix_);
    int status = -1;
    const std::string output = install(prefix_, &status);
    ASSERT_EQ(status, 0) << output;
    EXPECT_EQ(snapshot(prefix_), before);
}

TEST_F(InstalledTree, KeepsTheUsersConfiguration)
{
    const std::string conf = folder() + "/Quorvane.conf";
    std::ofstream(conf, std::ios::app) << "ISO24727C\n{\n  WaitTimeForServer 8000\n}\n";
    const std::string edited = readFile(conf);
    int status = -1;
    const std::string output = install(prefix_, &status);
    ASSERT_EQ(status, 0) << output;
    EXPECT_EQ(readFile(conf), edited);
}

// The installed cardhub ends.
void stopInstalledHub(const std::string &folder)
{
    run("for p in /proc/[0-9]*; do [ \"$(readlink $p/exe)\" = '" + folder +
        "/cardhub' ] && kill -TERM ${p#/proc/}; done; sleep 0.5");
}

// The state pkcs11-tool -L gives the token of the rig's first reader;
// empty when it lists no such token.
std::string firstReaderTokenState(const std::string &listing)
{
    const auto reader = listing.find("Virtual PCD 00 00");
    if (reader == std::string::npos)
        return std::string();
    const auto line = listing.find("token state", reader);
    if (line == std::string::npos)
        return std::string();
    const auto value = listing.find_first_not_of(" :", line + 11);
    if (value == std::string::npos)
        return std::string();
    return listing.substr(value, listing.find('\n', value) - value);
}

// p11-kit reads no user's module files in a process of root, as the tests
// run: a command prefix that shows the system's module folders holding only
// `modules`, in a mount namespace of the command's own.
std::string withP11KitModulesOnly(const std::string &modules)
{
    return "unshare --mount --propagation private sh -c 'for d in /usr/share/p11-kit/modules /etc/pkcs11/modules; "
           "do [ ! -d $d ] || mount --bind \"$0\" $d || exit 97; done; exec \"$@\"' '" +
           modules + "' ";
}

TEST_F(InstalledTree, PkcsToolListsATokenHoweverTheModuleIsLoaded)
{
    // A user's environment of its own: no build-tree configuration and a
    // private runtime folder for the service the module's library starts.
    const std::string home = work_->path() + "/user";
    fs::create_directories(home + "/apps");
    fs::create_directories(home + "/temp");
    fs::create_directories(home + "/run");
    fs::permissions(home + "/run", fs::owner_all);
    // A link in another folder, as in a system's folder of PKCS#11 modules.
    const std::string links = work_->path() + "/pkcs11";
    fs::create_directories(links);
    fs::create_symlink(folder() + "/libtarvopkcs11.so", links + "/libtarvopkcs11.so");
    // Registered as in a system's folder of p11-kit modules, without the
    // system's other modules, whose slots would name the same readers.
    const std::string p11kit = work_->path() + "/p11-kit";
    fs::create_directories(p11kit);
    fs::create_symlink(prefix_ + "/" + kModuleFile, p11kit + "/tarvo.module");
    const std::string env = "env -u LD_LIBRARY_PATH -u TARVO_QUORVANE_INSTALL_PATH APPDATA='" + home + "/apps' TEMP='" +
                            home + "/temp' XDG_RUNTIME_DIR='" + home + "/run' TARVO_QUORVANE_LOG_SEGMENT=qv_install_" +
                            std::to_string(::getpid()) + " " + p11rig::sanitizerPreload();
    const struct {
        const char *how;
        std::string module;
        std::string prefix;
    } cases[] = {
        {"by its path", folder() + "/libtarvopkcs11.so", ""},
        {"through a link", links + "/libtarvopkcs11.so", ""},
        {"through the p11-kit proxy", "/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so", withP11KitModulesOnly(p11kit)},
    };

    ASSERT_EQ(std::system("'" RIG_SCRIPTS "/rig-card.sh' --reader 0 insert halcyte32-blank >/dev/null"), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        const std::string command = "timeout 60 " + c.prefix + env + "pkcs11-tool --module '" + c.module + "' -L";
        std::string out;
        int status = -1;
        // The first call starts cardhub, which then meets the card.
        for (int i = 0; i < 30; ++i) {
            out = run(command, &status);
            if (has(out, "uninitialized"))
                break;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(firstReaderTokenState(out), "uninitialized") << out;
    }
    stopInstalledHub(folder());
    std::system("'" RIG_SCRIPTS "/rig-card.sh' --reader 0 insert iso7816 >/dev/null 2>&1");
}

} // namespace
