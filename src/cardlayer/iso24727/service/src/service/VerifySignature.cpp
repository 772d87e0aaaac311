/*
 * Checks a signature over a client's connection, found by process id and handle, and turns the yes
 * or no of verifySignature into a return code. The DID scope is unnamed and plays no part.
 */
#include "service/EntryFrame.h"
#include "service/EntryPoints.h"

using iso24727::service::IEntryFramework;

// A signature that does not verify gives 8.
iso24727ReturnCode P_VerifySignature(in<const ClientData &> client, in<unsigned long> ConnectionHandle, in<DIDScope>,
                                     in<const std::string &> DIDName, in<const std::string &> ObjectIdentifier,
                                     in<const qv::Buffer &> Signature, in<const qv::Buffer &> MessageDigest)
{
    Iso24727Log log(iso24727::service::kEntryChannel, __PRETTY_FUNCTION__);
    const std::uint32_t process = client.get().processId;
    // Taken outside the lambda, where __PRETTY_FUNCTION__ would name the lambda's call operator
    // instead of this entry point.
    const char *const self = __PRETTY_FUNCTION__;
    const unsigned long handle = ConnectionHandle;
    return ISO24727_ENTRY_FRAME(log, false, [&](IEntryFramework &framework) {
        return ISO24727_CONNECTION(framework, process, handle, self)
                       ->verifySignature(DIDName.get(), ObjectIdentifier.get(), Signature.get(), MessageDigest.get())
                   ? API_OK
                   : API_INVALID_SIGNATURE;
    });
}
