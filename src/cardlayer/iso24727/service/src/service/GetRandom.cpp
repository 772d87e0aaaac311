/*
 * Fetches random bytes from the client's connection and hands them over only once they are
 * complete.
 */
#include "service/EntryFrame.h"
#include "service/EntryPoints.h"

using iso24727::service::IEntryFramework;

// The length passes without a range test; the count returned is the
// connection's.
iso24727ReturnCode P_GetRandom(in<const ClientData &> client, in<unsigned long> ConnectionHandle,
                               in<unsigned short> Length, out<qv::Buffer &> Random)
{
    Iso24727Log log(iso24727::service::kEntryChannel, __PRETTY_FUNCTION__);
    const std::uint32_t process = client.get().processId;
    // Taken outside the lambda, where __PRETTY_FUNCTION__ would name the lambda's call operator
    // instead.
    const char *const self = __PRETTY_FUNCTION__;
    const unsigned long handle = ConnectionHandle;
    // Cleared before the frame: a call that fails ahead of the swap leaves no old bytes in Random.
    Random.get().clear();
    return ISO24727_ENTRY_FRAME(log, false, [&](IEntryFramework &framework) {
        qv::Buffer random = ISO24727_CONNECTION(framework, process, handle, self)->getRandom(Length.get());
        Random.get().swap(random);
        return API_OK;
    });
}
