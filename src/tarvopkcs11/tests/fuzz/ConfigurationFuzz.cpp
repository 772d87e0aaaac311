// "Quorvane.conf" is read as it stands: whatever its text, loading gives a
// configuration whose every field can be read, or P11Exception
// CKR_FUNCTION_FAILED; never a crash, a leak or a hang.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Configuration.h"
#include "P11Exception.h"
#include "qv/QVConfiguration.h"
#include "qvtest/TestEnvironment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static qvtest::Environment &environment = qvtest::environment();
    static const bool quiet = qv::QVConfiguration::setLogStatus(false);
    (void)environment;
    (void)quiet;
    const std::string text(reinterpret_cast<const char *>(data), size);
    // An include directive makes the parser open the file it names (a
    // device would never end); the user's own file may do that, fuzzer
    // text may not.
    if (text.find("#include") != std::string::npos)
        return 0;
    try {
        const auto config = pkcs11::Configuration::loadFromText(text);
        std::size_t total = config->getSdAid().size() + config->getCapFile().size() + config->getKeyFile().size();
        for (std::size_t i = 0; i < 3; ++i)
            total += config->getAuthName(i).size();
        for (const std::string &aid : config->getAidList())
            total += aid.size();
        for (const std::string &mech : config->getMechList())
            total += mech.size();
        total += config->getReloadAppletOnInitToken() ? 1 : 0;
        if (total == SIZE_MAX)
            std::abort();
    } catch (const P11Exception &e) {
        if (e.getReturnValue() != CKR_FUNCTION_FAILED)
            std::abort();
    }
    return 0;
}
