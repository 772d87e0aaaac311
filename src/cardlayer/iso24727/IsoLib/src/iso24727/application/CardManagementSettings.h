#ifndef ISO24727_APPLICATION_CARDMANAGEMENTSETTINGS_H
#define ISO24727_APPLICATION_CARDMANAGEMENTSETTINGS_H

#include <cstddef>

#include "qv/Buffer.h"

namespace iso24727
{
namespace application
{
namespace detail
{

// The card-management keys, read anew from "Quorvane.conf" at every use.
struct CardManagementKey {
    // The key below the section "CardManagement".
    const char *name;
    // Bytes of the value.
    std::size_t length;
    // Hexadecimal text used when the file or the key is missing.
    const char *fallback;
};

extern const CardManagementKey kGPStaticKey;
extern const CardManagementKey kHalcyteEncKey;
extern const CardManagementKey kHalcyteMacKey;
extern const CardManagementKey kHalcyteMasterKey;
extern const CardManagementKey kHalcyteTerminalId;

// The key's bytes in a fresh wiping buffer. A value that is not
// hexadecimal text of the key's length writes an error line naming the key
// (never its value) and fails with code 20.
qv::Buffer readCardManagementKey(const CardManagementKey &key);

} // namespace detail
} // namespace application
} // namespace iso24727

#endif
