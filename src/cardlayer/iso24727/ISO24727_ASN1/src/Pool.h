#ifndef ISO24727_ASN1_POOL_H
#define ISO24727_ASN1_POOL_H

#include <cstddef>

#include "Asn1Names.h"

namespace QV_ASN1_NAMESPACE
{

struct Pool;

// Every block of the codec carries this header: its size, for the wipe on
// release, and its place in the list of the context it was made for.
struct alignas(16) BlockHeader {
    BlockHeader *prev;
    BlockHeader *next;
    Pool *pool;
    std::size_t size;
};

// A context's bookkeeping: the list of its live blocks.
struct Pool {
    BlockHeader head{&head, &head, nullptr, 0};
    std::size_t blocks = 0;
};

namespace detail
{
// The pool that asn1c's allocations on this thread go to (none outside a
// context's call).
Pool *&currentPool() noexcept;

// Wipes and frees every block still in the pool.
void releaseAll(Pool &pool) noexcept;

// Makes a context's pool current for one call into the codec.
class PoolScope
{
public:
    explicit PoolScope(Pool *pool) noexcept : previous_(currentPool()) { currentPool() = pool; }
    ~PoolScope() { currentPool() = previous_; }
    PoolScope(const PoolScope &) = delete;
    PoolScope &operator=(const PoolScope &) = delete;

private:
    Pool *previous_;
};
} // namespace detail

} // namespace QV_ASN1_NAMESPACE

extern "C" {
void *QV_ASN1_ALLOC(calloc)(size_t nmemb, size_t size);
void *QV_ASN1_ALLOC(malloc)(size_t size);
void *QV_ASN1_ALLOC(realloc)(void *block, size_t size);
void QV_ASN1_ALLOC(free)(void *block);
}

#endif
