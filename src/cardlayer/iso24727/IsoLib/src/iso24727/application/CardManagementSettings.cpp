#include "iso24727/application/CardManagementSettings.h"

#include <string>

#include "iso24727/FrameworkException.h"
#include "iso24727/Iso24727Types.h"
#include "qv/CardManagementSettings.h"
#include "qv/Log.h"

namespace iso24727
{
namespace application
{
namespace detail
{

// The GlobalPlatform default is the test master key of the simulator's
// secure-channel cards; the Halcyte values are the defaults the Halcyte
// simulator profile is built with.
const CardManagementKey kGPStaticKey{"GPStaticKey", 16, "404142434445464748494A4B4C4D4E4F"};
const CardManagementKey kHalcyteEncKey{qv::cardmanagement::halcyteEncKey.name, 16,
                                       qv::cardmanagement::halcyteEncKey.fallback};
const CardManagementKey kHalcyteMacKey{qv::cardmanagement::halcyteMacKey.name, 16,
                                       qv::cardmanagement::halcyteMacKey.fallback};
const CardManagementKey kHalcyteMasterKey{qv::cardmanagement::halcyteMasterKey.name, 16,
                                          qv::cardmanagement::halcyteMasterKey.fallback};
const CardManagementKey kHalcyteTerminalId{"HalcyteTerminalId", 8, "51565445524D3031"};

qv::Buffer readCardManagementKey(const CardManagementKey &key)
{
    qv::Buffer bytes;
    if (!qv::readCardManagementSetting(qv::CardManagementSetting{key.name, key.length, key.length, key.fallback},
                                       bytes)) {
        qv::Log log("iso24727::application::CardManagementSettings", __PRETTY_FUNCTION__);
        log.error(std::string("The setting CardManagement.") + key.name +
                  " of Quorvane.conf is not hexadecimal text of " + std::to_string(key.length) + " bytes");
        ISO24727_RAISE(FrameworkException(API_INTERNAL_ERROR));
    }
    return bytes;
}

} // namespace detail
} // namespace application
} // namespace iso24727
