#include "iso24727/application/CardManagementSettings.h"

#include <string>

#include "iso24727/FrameworkException.h"
#include "iso24727/Iso24727Types.h"
#include "qv/Log.h"
#include "qv/SecretSetting.h"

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
const CardManagementKey kHalcyteEncKey{"HalcyteEncKey", 16, "2B7E151628AED2A6ABF7158809CF4F3C"};
const CardManagementKey kHalcyteMacKey{"HalcyteMacKey", 16, "6BC1BEE22E409F96E93D7E117393172A"};
const CardManagementKey kHalcyteMasterKey{"HalcyteMasterKey", 16, "AE2D8A571E03AC9C9EB76FAC45AF8E51"};
const CardManagementKey kHalcyteTerminalId{"HalcyteTerminalId", 8, "51565445524D3031"};

namespace
{

// Exactly 2 * length hexadecimal digits, nothing else.
bool decode(const std::string &text, std::size_t length, qv::Buffer &out)
{
    if (text.size() != 2 * length)
        return false;
    qv::Buffer bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
        const int high = qv::hexDigitValue(text[2 * i]);
        const int low = qv::hexDigitValue(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes.data()[i] = static_cast<unsigned char>(high << 4 | low);
    }
    out.swap(bytes);
    return true;
}

} // namespace

qv::Buffer readCardManagementKey(const CardManagementKey &key)
{
    std::string text;
    if (!qv::readSecretSetting("Quorvane.conf", std::string("CardManagement.") + key.name, text))
        text = key.fallback;
    qv::Buffer bytes;
    const bool good = decode(text, key.length, bytes);
    qv::wipeText(text);
    if (!good) {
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
