#include "ShardedSharedMutex.h"

#include <atomic>

namespace pkcs11
{

namespace
{

std::atomic<std::size_t> nextShard{0};
thread_local std::size_t threadShard = ~std::size_t(0);

} // namespace

std::size_t ShardedSharedMutex::ownShard()
{
    if (threadShard == ~std::size_t(0))
        threadShard = nextShard.fetch_add(1, std::memory_order_relaxed) % SHARDS;
    return threadShard;
}

} // namespace pkcs11
