#ifndef PCSCPLUG_HANDLEWATCH_H
#define PCSCPLUG_HANDLEWATCH_H

#include <chrono>
#include <cstdint>

#include <PCSC/winscard.h>

namespace ifd
{
namespace plugin
{
namespace pcsc
{

// pcsc-lite's client asks pcscd again every 100 ms, from inside
// SCardBeginTransaction, for as long as another program keeps the card in a
// transaction, and nothing but the end of the handle stops it. A call made
// under a watch ends by its deadline: once that has passed, a thread of the
// watch disconnects the handle (leaving the card as it is), which lets the
// card go for the other program and makes the waiting call answer
// SCARD_E_INVALID_HANDLE. Only for such calls: the disconnect takes the
// handle's context, which a call that is really under way (a card's slow
// answer) keeps locked, with pcsc-lite's process-wide lock held meanwhile.
class HandleWatch
{
public:
    // A limit of zero watches nothing: the call waits as long as the other
    // program likes, as a plain PC/SC program does.
    HandleWatch(SCARDHANDLE handle, std::chrono::milliseconds limit);
    ~HandleWatch();
    HandleWatch(const HandleWatch &) = delete;
    HandleWatch &operator=(const HandleWatch &) = delete;

    // Ends the watch and tells whether its deadline passed, in which case
    // the handle is gone. Once it returns, the watch no longer touches the
    // handle; later calls answer the same.
    bool finish();

private:
    std::uint64_t id_ = 0;
    bool fired_ = false;
};

} // namespace pcsc
} // namespace plugin
} // namespace ifd

#endif
