#ifndef TARVOPKCS11_TESTS_CLIENTRIGSUPPORT_H
#define TARVOPKCS11_TESTS_CLIENTRIGSUPPORT_H

// Unchanged PKCS#11 clients (pkcs11-tool, PyKCS11, openssl) run as shell
// commands against the module on the card rig.
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "TokenRigSupport.h"

namespace p11rig
{

inline const std::string kModule = std::string(LIBRARY_DIR) + "/libtarvopkcs11.so";

// Standard output and error of a shell command, and its exit status.
inline std::string run(const std::string &command, int *status = nullptr)
{
    std::string output;
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return output;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    const int rc = pclose(pipe);
    if (status)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return output;
}

// A module built with AddressSanitizer needs its runtime first in a client
// that is not.
inline std::string sanitizerPreload()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const auto at = line.find('/');
        if (at != std::string::npos && line.find("libasan.so") != std::string::npos)
            return "LD_PRELOAD='" + line.substr(at) +
                   " libstdc++.so.6' ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 ";
    }
    return "";
}

inline bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// The fixture of the client runs: one service and the test application,
// the module taking it as its token, and a folder of the test's own.
class ClientRig : public ::testing::Test, protected RigService
{
protected:
    // The service prepared, the test application inserted with the
    // simulator's `settings`, the module configured.
    void start(const std::string &settings)
    {
        ASSERT_TRUE(prepare());
        ASSERT_TRUE(insertTestCard(settings)) << "the test application did not appear";
        configureModule();
    }
    // The module takes the test application as its token, over PC/SC.
    void configureModule()
    {
        std::ofstream(g_environment.userConfigDir() + "/Quorvane.conf", std::ios::trunc)
            << "IFD\n{\n  Provider\n  {\n    pcscplug \"\"\n  }\n  ProviderMonitoringInterval 1\n}\n"
            << "TARVOPKCS11\n{\n  AID\n  {\n    " << kTestAid << "\n  }\n  MECH\n}\n";
        prefix_ = sanitizerPreload();
    }
    void TearDown() override { finish(); }

    // pkcs11-tool over the module, stopped after `seconds`.
    std::string tool(const std::string &arguments, int *status, int seconds = 60)
    {
        return run("timeout " + std::to_string(seconds) + " env " + prefix_ + "pkcs11-tool --module '" + kModule +
                       "' " + arguments,
                   status);
    }
    std::string file(const std::string &name) const { return work_.path() + "/" + name; }

    std::string prefix_;
    qvtest::TempDir work_;
};

} // namespace p11rig

#endif
