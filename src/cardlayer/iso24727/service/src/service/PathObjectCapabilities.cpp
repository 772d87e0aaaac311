/*
 * Looks up the capabilities of a card path and returns them as one flat record of bytes, copied
 * into the caller's buffer.
 */
#include <cstdlib>
#include <cstring>

#include "iso24727/PathCapabilities.h"

#include "service/EntryFrame.h"
#include "service/EntryPoints.h"

using iso24727::service::IEntryFramework;

namespace
{

// The record comes from calloc and goes back to free.
struct RecordRelease {
    // Memory from calloc must not go to delete, which a plain unique_ptr would use.
    void operator()(PathCapabilities *record) const { std::free(record); }
};

} // namespace

// An applet's node has no capabilities object: that path is answered as a
// path without one (10), with an empty buffer.
iso24727ReturnCode P_PathObjectCapabilities(in<const ClientData &> client, in<const std::string &> CardApplicationPath,
                                            out<qv::Buffer &> Capabilities)
{
    Iso24727Log log(iso24727::service::kEntryChannel, __PRETTY_FUNCTION__);
    const std::uint32_t process = client.get().processId;
    const char *const self = __PRETTY_FUNCTION__;
    return ISO24727_ENTRY_FRAME(log, false, [&](IEntryFramework &framework) {
        std::unique_ptr<iso24727::IObjectCapabilities> capabilities =
            framework.getObjectCapabilities(process, CardApplicationPath.get());
        if (!capabilities)
            iso24727::raiseFrameworkException(iso24727::FrameworkException(API_NAMED_ENTITY_NOT_FOUND), self, __FILE__,
                                              __LINE__);
        ::PathCapabilities *raw = nullptr;
        capabilities->translate(raw);
        // Owned from here on, so the record is freed even if allocating the buffer throws.
        std::unique_ptr<::PathCapabilities, RecordRelease> record(raw);
        qv::Buffer &bytes = Capabilities.get();
        // The sign is tested before the cast, as -1 would become a huge size. A record of size 64
        // gives 64 bytes; a null record, or a size of 0 or less, gives an empty buffer.
        const std::size_t size = record && record->size > 0 ? static_cast<std::size_t>(record->size) : 0;
        bytes = qv::Buffer(size);
        if (size > 0)
            std::memcpy(bytes.data(), record.get(), size);
        return API_OK;
    });
}
