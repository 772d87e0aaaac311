#ifndef TARVOPKCS11_HANDLEGENERATOR_H
#define TARVOPKCS11_HANDLEGENERATOR_H

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "Pkcs11Types.h"

namespace cryptoapi
{
class SecureRandom;
}

namespace pkcs11
{

// The one source of slot IDs, session handles and object handles: random
// non-zero 32-bit numbers, none issued twice while the generator lives, so a
// stale handle never names a newer slot, session or object. Callers ask
// instance() each time and keep no pointer to the generator.
class HandleGenerator
{
public:
    HandleGenerator(const HandleGenerator &) = delete;
    HandleGenerator &operator=(const HandleGenerator &) = delete;
    ~HandleGenerator();

    // The generator, created on first use.
    static HandleGenerator &instance();
    // Destroys the generator if one exists; the next instance() starts with
    // an empty set. No other thread may still be using it.
    static void destroy();
    // For the child of fork(): forgets the inherited generator and gives the
    // child fresh locks, taking none, since a lock that another parent thread
    // held at the fork is never released in the child. The child keeps the
    // local time offset it inherited for its whole life.
    static void forgetAfterFork() noexcept;
    // Takes the local time's offset from UTC, which handles are seeded with,
    // through the C library's time-zone lock; call it where no fork can cut
    // it. A forked child takes none (see forgetAfterFork).
    static void takeLocalOffset();

    // Gives a handle back to the living generator, for destructors: after
    // destroy() there is no generator to tell, and none is created for it.
    static void release(CK_ULONG handle);

    CK_ULONG newHandle();
    // A handle the generator never issued, or released before, changes nothing.
    void releaseHandle(CK_ULONG handle);

    // Number of handles issued by this generator, in use or released.
    std::size_t issuedCount() const;
    bool isInUse(CK_ULONG handle) const;

private:
    HandleGenerator();

    enum class State { InUse, Released };

    mutable std::mutex lock_;
    std::unordered_map<CK_ULONG, State> handles_;
    std::unique_ptr<cryptoapi::SecureRandom> random_;
};

} // namespace pkcs11

#endif
