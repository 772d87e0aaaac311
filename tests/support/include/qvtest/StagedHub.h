#ifndef QVTEST_STAGEDHUB_H
#define QVTEST_STAGEDHUB_H

// The real cardhub run from a library directory of a test's own, serving the
// rig's card through the node manager's two test plug-ins. cardhub loads its
// plug-ins from the directory of the configuration library it runs with, so
// that directory holds the libraries of the build, cardhub, the PC/SC
// provider and the test plug-ins with their descriptors. Needs
// Boost::filesystem.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <boost/filesystem.hpp>
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "qvtest/CopyFile.h"
#include "qvtest/Process.h"
#include "qvtest/TestEnvironment.h"

namespace qvtest
{

// The node manager's test plug-ins: a card plug-in, then an application one.
const char *const stagedPlugins[] = {"detection_card_b", "detection_application"};

// Fills stage with the service's libraries from libraryDir (hard links, or
// copies where linking fails) and the test plug-ins' descriptors, and makes
// runtime/run, private to the user, for the service's runtime directory.
inline void stageHub(const std::string &libraryDir, const std::string &stage, const std::string &runtime)
{
    namespace fs = boost::filesystem;
    for (fs::directory_iterator it(libraryDir), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        const bool wanted = name == "cardhub" || name == "pcscplug.so" || name == "detection_card_b.so" ||
                            name == "detection_application.so" ||
                            (name.compare(0, 3, "lib") == 0 && name.find(".so") != std::string::npos);
        if (!wanted || !fs::is_regular_file(it->path()))
            continue;
        boost::system::error_code ec;
        fs::create_hard_link(it->path(), fs::path(stage) / name, ec);
        if (ec)
            qvtest::copyFile(it->path().string(), stage + "/" + name);
    }
    for (const char *name : stagedPlugins)
        std::ofstream(stage + "/" + name + ".plugin")
            << "<qvplugin type=\"" << (name == std::string("detection_card_b") ? "card" : "application")
            << "\" file_name=\"" << name << "\" entry_point=\"QueryPlugin\" config_file=\"" << name << ".conf\"/>\n";
    fs::create_directories(runtime + "/run");
    fs::permissions(runtime + "/run", fs::owner_all);
}

// A test plug-in's configuration file in the user's configuration folder.
inline void configurePlugin(const std::string &name, const std::string &text)
{
    std::ofstream(environment().userConfigDir() + "/" + name + ".conf", std::ios::trunc) << text;
}

inline void removePluginConfigs()
{
    for (const char *name : stagedPlugins)
        std::remove((environment().userConfigDir() + "/" + name + ".conf").c_str());
}

// The cardhub started from stage (and no other) ends by SIGTERM, as at a
// user's logout; how many there were.
inline int stopStagedHub(const std::string &stage)
{
    int stopped = 0;
    const std::string program = stage + "/cardhub";
    DIR *dir = opendir("/proc");
    while (dirent *e = dir ? readdir(dir) : nullptr) {
        char *end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0)
            continue;
        char exe[4096];
        const ssize_t n = readlink(("/proc/" + std::string(e->d_name) + "/exe").c_str(), exe, sizeof exe - 1);
        if (n <= 0 || std::string(exe, static_cast<std::size_t>(n)) != program)
            continue;
        kill(static_cast<pid_t>(pid), SIGTERM);
        ++stopped;
        for (int i = 0; i < 1000 && processAlive(pid); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(processAlive(pid)) << "cardhub " << pid << " did not end";
    }
    if (dir)
        closedir(dir);
    return stopped;
}

} // namespace qvtest

#endif
