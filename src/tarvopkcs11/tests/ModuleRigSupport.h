#ifndef TARVOPKCS11_TESTS_MODULERIGSUPPORT_H
#define TARVOPKCS11_TESTS_MODULERIGSUPPORT_H

// The module loaded by its path in a client on the card rig: the client
// library beside it starts cardhub for the test's own runtime folder, with
// the build's card plug-ins; the configuration names pcscplug.
#include <cstdlib>
#include <fstream>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "RuntimeServices.h"
#include "qvtest/Rig.h"
#include "qvtest/TempDir.h"
#include "qvtest/TestEnvironment.h"

namespace p11rig
{

// `runtime`/run made the runtime folder of the service the client library
// starts, the configuration written and pcscd started.
inline ::testing::AssertionResult prepareModuleRig(const qvtest::TempDir &runtime)
{
    namespace fs = boost::filesystem;
    fs::create_directories(runtime.path() + "/run");
    fs::permissions(runtime.path() + "/run", fs::owner_all);
    setenv("XDG_RUNTIME_DIR", (runtime.path() + "/run").c_str(), 1);
    std::ofstream(qvtest::environment().userConfigDir() + "/Quorvane.conf", std::ios::trunc)
        << "IFD\n{\n  Provider\n  {\n    pcscplug \"\"\n  }\n  ProviderMonitoringInterval 1\n}\n"
        // Without both lists the module's settings fail to load and no
        // token is built; the Java card's token stands for its
        // card-management application, which needs no AID.
        << "TARVOPKCS11\n{\n  AID\n  MECH\n}\n";
    if (qvtest::rig("rig-pcscd.sh' start", true) != 0)
        return ::testing::AssertionFailure() << "pcscd did not start";
    return ::testing::AssertionSuccess();
}

} // namespace p11rig

#endif
