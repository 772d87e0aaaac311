#ifndef TARVOPKCS11_TESTS_CLIENTRIGSUPPORT_H
#define TARVOPKCS11_TESTS_CLIENTRIGSUPPORT_H

// Unchanged PKCS#11 clients (pkcs11-tool, PyKCS11, openssl) run as shell
// commands against the module on the card rig.
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "ClientCommands.h"
#include "TokenRigSupport.h"

namespace p11rig
{

inline const std::string kModule = std::string(LIBRARY_DIR) + "/libtarvopkcs11.so";

// The primes of the RSA key in `folder`/key.pem put at key reference 30 of
// the card in reader 0, which computes the rest; the card's answers, one
// status word a line.
inline std::string putKeyPrimes(const std::string &folder)
{
    return run("cd '" + folder + "' && /usr/bin/python3 '" RIG_SCRIPTS "/../tests/rig/pcsc_tool.py' transmit '" +
               qvtest::rigReaderName(0) +
               "' $(/usr/bin/python3 -c \"from cryptography.hazmat.primitives.serialization import "
               "load_pem_private_key as l; k = l(open('key.pem', 'rb').read(), None).private_numbers(); "
               "print('00DB309280%0256X 00DB309380%0256X' % (k.p, k.q))\")");
}

// The rig's iso7816 card in reader 0 with the test application and its key
// DID K1 at key reference 30, the RSA key in `folder`/key.pem: the card
// computes it from the primes put there before the service reads it, and
// K1 signs and deciphers once the user PIN is verified. `algorithms` gives
// the application's signature and cipher lines; the client library is
// initialised and the application found.
inline ::testing::AssertionResult insertKeyCard(RigService &service, const std::string &folder,
                                                const std::string &algorithms)
{
    RigService::configure("detection_card_b", "answer=Test Card\n");
    RigService::configure("detection_application", "card=" + kTestAid +
                                                       "\nobjects=5100\npins=50494E:81:3,534F:82:3:so\nkeys=4B31:30\n"
                                                       "keyrules.4B31=03:always;04:50494E\n" +
                                                       algorithms);
    if (qvtest::rig("rig-card.sh' --reader 0 insert iso7816", true) != 0)
        return ::testing::AssertionFailure() << "the card was not inserted";
    const std::string put = putKeyPrimes(folder);
    if (put != "9000\n9000\n")
        return ::testing::AssertionFailure() << "the card refused the key's primes: " << put;
    if (Initialize() != API_OK)
        return ::testing::AssertionFailure() << "the client library did not initialise";
    if (!service.findTestPath())
        return ::testing::AssertionFailure() << "the test application did not appear";
    return ::testing::AssertionSuccess();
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
        configureTestToken();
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
