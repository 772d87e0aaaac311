#ifndef ISO24727_MANAGEMENT_CONNECTION_HANDLEPOOL_H
#define ISO24727_MANAGEMENT_CONNECTION_HANDLEPOOL_H

#include <cstdint>
#include <functional>
#include <memory>

namespace iso24727
{
namespace management
{
namespace connection
{

// Issues the handles that name connections towards the clients: random
// 32-bit values, never 0 and never issued twice while the pool lives, in use
// or released. Both connection managers of a framework share one pool, so
// the two kinds of connection share one handle space.
class HandlePool
{
public:
    // Where candidate values come from; the pool redraws 0 and values it has
    // issued before.
    using DrawSource = std::function<std::uint32_t()>;

    // Draws from a random pool fed by the operating system's generator.
    HandlePool();
    // Draws from the given source (tests script the sequence).
    explicit HandlePool(DrawSource source);
    ~HandlePool();
    HandlePool(const HandlePool &) = delete;
    HandlePool &operator=(const HandlePool &) = delete;

    // A new handle, recorded as in use.
    unsigned long next();
    // Marks the handle released; an unknown or already released handle is
    // ignored. A released handle is never issued again.
    void release(unsigned long handle);
    // Whether the handle was issued and not yet released.
    bool isInUse(unsigned long handle) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace connection
} // namespace management
} // namespace iso24727

#endif
