// The contract of HubContract.h over the real service on the card rig:
// libhubclient.so, loaded here, starts cardhub beside it, which serves the
// rig's iso7816 card through the node manager's test plug-ins.
//
// cardhub loads its plug-ins from the directory of the configuration
// library it runs with, so the client library is loaded from a directory of
// this test's own (the libraries of the build, cardhub, the PC/SC provider
// and the two test plug-ins with their descriptors), and the service it
// starts inherits that directory as its library path and a runtime
// directory of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

#include "DataSetContract.h"
#include "HubContract.h"
#include "qvtest/Rig.h"
#include "qvtest/StagedHub.h"
#include "qvtest/TempDir.h"
#include "qvtest/TestEnvironment.h"

namespace
{

using p11test::fakehub::ContractPaths;

const qvtest::Environment &g_environment = qvtest::environment();
const std::string kAid = "A000000001515649534F";

// Path components below "\\": host, reader, slot number, card, application.
std::size_t depth(const std::string &path)
{
    if (path.compare(0, 2, "\\\\") != 0)
        return 0;
    std::size_t n = 1;
    for (std::size_t i = 2; i < path.size(); ++i)
        n += path[i] == '\\';
    return n;
}

// The first `components` components of `path`.
std::string prefix(const std::string &path, std::size_t components)
{
    std::size_t n = 1;
    for (std::size_t i = 2; i < path.size(); ++i)
        if (path[i] == '\\' && ++n > components)
            return path.substr(0, i);
    return path;
}

class HubContractRig : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { qvtest::useRigReaders("  ProviderMonitoringInterval 1\n"); }

    void SetUp() override
    {
        ASSERT_EQ(qvtest::rig("rig-pcscd.sh' start", true), 0);
        qvtest::rig("rig-card.sh' --reader 0 remove", true);
        ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 insert iso7816", true), 0);
        qvtest::stageHub(LIBRARY_DIR, stage_.path(), runtime_.path());
        qvtest::configurePlugin("detection_card_b", "answer=Test Card\n");
        qvtest::configurePlugin("detection_application", "card=" + kAid + "\n");
        setenv("LD_LIBRARY_PATH", stage_.path().c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (runtime_.path() + "/run").c_str(), 1);
        library_ = dlopen((stage_.path() + "/libhubclient.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << dlerror();
        auto getFunctionList =
            reinterpret_cast<iso24727ReturnCode (*)(tagFunctionList **)>(dlsym(library_, "GetFunctionList"));
        ASSERT_NE(getFunctionList, nullptr);
        ASSERT_EQ(getFunctionList(&api_), API_OK);
    }

    void TearDown() override
    {
        if (library_)
            dlclose(library_);
        qvtest::stopStagedHub(stage_.path());
        qvtest::removePluginConfigs();
        qvtest::rig("rig-card.sh' --reader 0 remove", true);
        qvtest::rig("rig-card.sh' --reader 0 insert iso7816", true);
    }

    // The paths of the test application on the card in reader 0.
    ContractPaths findPaths()
    {
        ContractPaths paths;
        char **all = nullptr;
        EXPECT_EQ(api_->Initialize(), API_OK);
        EXPECT_EQ(api_->CardApplicationPath(nullptr, &all), API_OK);
        for (char **path = all; path && *path; ++path) {
            const std::string text(*path);
            if (paths.application.empty() && depth(text) >= 5 && text.size() > kAid.size() &&
                text.compare(text.size() - kAid.size() - 1, std::string::npos, "\\" + kAid) == 0)
                paths.application = text;
        }
        api_->iso24727Free(all);
        paths.slot = prefix(paths.application, 3);
        paths.card = prefix(paths.application, 4);
        paths.unknown = paths.card + "\\0102030405";
        return paths;
    }

    qvtest::TempDir stage_;
    qvtest::TempDir runtime_;
    void *library_ = nullptr;
    tagFunctionList *api_ = nullptr;
};

} // namespace

TEST_F(HubContractRig, TheRealServiceKeepsTheContract)
{
    const ContractPaths paths = findPaths();
    ASSERT_FALSE(paths.application.empty()) << "no path of the test application";
    p11test::fakehub::checkContract(*api_, paths);
}

// The data sets of token objects on the test application with its objects
// turned on.
TEST_F(HubContractRig, TheRealServiceKeepsTheDataSetContract)
{
    qvtest::configurePlugin("detection_application", "card=" + kAid + "\nobjects=5100\n");
    const ContractPaths paths = findPaths();
    ASSERT_FALSE(paths.application.empty()) << "no path of the test application";
    unsigned long handle = 0;
    ASSERT_EQ(api_->CardApplicationConnect(const_cast<char *>(paths.application.c_str()), false, &handle), API_OK);
    p11test::fakehub::checkDataSetContract(*api_, handle, false);
    EXPECT_EQ(api_->CardApplicationDisconnect(handle), API_OK);
}
