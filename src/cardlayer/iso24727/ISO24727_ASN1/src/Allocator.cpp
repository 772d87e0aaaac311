// The allocator behind asn1c's CALLOC, MALLOC, REALLOC and FREEMEM. Records
// of the modules carry PINs and private-key values, so every block is wiped
// over its full length before it goes back to the system, and a block made
// while a context is active belongs to that context until it is freed.
#include "Pool.h"

#include "qv/Allocator.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string.h>

namespace QV_ASN1_NAMESPACE
{
namespace
{

void link(Pool *pool, BlockHeader *header) noexcept
{
    header->pool = pool;
    if (!pool) {
        header->prev = header->next = nullptr;
        return;
    }
    header->prev = &pool->head;
    header->next = pool->head.next;
    pool->head.next->prev = header;
    pool->head.next = header;
    ++pool->blocks;
}

void unlink(BlockHeader *header) noexcept
{
    if (!header->pool)
        return;
    header->prev->next = header->next;
    header->next->prev = header->prev;
    --header->pool->blocks;
}

void wipeAndFree(BlockHeader *header) noexcept
{
    const std::size_t total = sizeof(BlockHeader) + header->size;
    explicit_bzero(header, total);
    if (qv::detail::ReleaseHook hook = qv::detail::releaseHook().load(std::memory_order_acquire))
        hook(header, total);
    std::free(header);
}

void *allocateIn(Pool *pool, std::size_t size) noexcept
{
    if (size > std::numeric_limits<std::size_t>::max() - sizeof(BlockHeader))
        return nullptr;
    auto *header = static_cast<BlockHeader *>(std::calloc(1, sizeof(BlockHeader) + size));
    if (!header)
        return nullptr;
    header->size = size;
    link(pool, header);
    return header + 1;
}

BlockHeader *headerOf(void *block) noexcept
{
    return static_cast<BlockHeader *>(block) - 1;
}

} // namespace

namespace detail
{
Pool *&currentPool() noexcept
{
    thread_local Pool *pool = nullptr;
    return pool;
}

void releaseAll(Pool &pool) noexcept
{
    while (pool.head.next != &pool.head) {
        BlockHeader *header = pool.head.next;
        unlink(header);
        wipeAndFree(header);
    }
}
} // namespace detail

} // namespace QV_ASN1_NAMESPACE

using namespace QV_ASN1_NAMESPACE;

extern "C" void *QV_ASN1_ALLOC(calloc)(size_t nmemb, size_t size)
{
    if (size && nmemb > std::numeric_limits<std::size_t>::max() / size)
        return nullptr;
    return allocateIn(detail::currentPool(), nmemb * size);
}

extern "C" void *QV_ASN1_ALLOC(malloc)(size_t size)
{
    return allocateIn(detail::currentPool(), size);
}

// Never resizes in place: the old block is copied, wiped and freed, so no
// stale copy of its bytes is left behind by the system's realloc.
extern "C" void *QV_ASN1_ALLOC(realloc)(void *block, size_t size)
{
    if (!block)
        return allocateIn(detail::currentPool(), size);
    BlockHeader *old = headerOf(block);
    void *fresh = allocateIn(old->pool, size);
    if (!fresh)
        return nullptr;
    std::memcpy(fresh, block, old->size < size ? old->size : size);
    unlink(old);
    wipeAndFree(old);
    return fresh;
}

extern "C" void QV_ASN1_ALLOC(free)(void *block)
{
    if (!block)
        return;
    BlockHeader *header = headerOf(block);
    unlink(header);
    wipeAndFree(header);
}
