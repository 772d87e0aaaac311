/*
 * Has the caller's connection decipher a text with the named DID and returns the plain text.
 */
#include "service/EntryFrame.h"
#include "service/EntryPoints.h"

using iso24727::service::IEntryFramework;

// The DID scope is not passed on: a DID is addressed by its name alone.
iso24727ReturnCode P_Decipher(in<const ClientData &> client, in<unsigned long> ConnectionHandle, in<DIDScope>,
                              in<const std::string &> DIDName, in<const qv::Buffer &> CipherText,
                              out<qv::Buffer &> PlainText)
{
    Iso24727Log log(iso24727::service::kEntryChannel, __PRETTY_FUNCTION__);
    const std::uint32_t process = client.get().processId;
    const char *const self = __PRETTY_FUNCTION__;
    const unsigned long handle = ConnectionHandle;
    // No plain text from earlier use of the buffer remains if the call throws.
    PlainText.get().clear();
    return ISO24727_ENTRY_FRAME(log, false, [&](IEntryFramework &framework) {
        qv::Buffer result =
            ISO24727_CONNECTION(framework, process, handle, self)->decipher(DIDName.get(), CipherText.get());
        // Swapping hands over the finished result without copying the plain text into a second
        // buffer.
        PlainText.get().swap(result);
        return API_OK;
    });
}
