#ifndef TARVOPKCS11_SHARDEDSHAREDMUTEX_H
#define TARVOPKCS11_SHARDEDSHAREDMUTEX_H

// A reader-writer lock for data that many threads read and one rarely
// changes. A reader takes the shared lock of one shard, the same one each
// time on its thread, so that readers on different threads write to
// different cache lines; a writer takes every shard's exclusive lock, in
// order. Meets the SharedMutex requirements (std::shared_lock,
// std::lock_guard); a shared lock is released on the thread that took it.

#include <cstddef>
#include <shared_mutex>

namespace pkcs11
{

class ShardedSharedMutex
{
public:
    ShardedSharedMutex() = default;
    ShardedSharedMutex(const ShardedSharedMutex &) = delete;
    ShardedSharedMutex &operator=(const ShardedSharedMutex &) = delete;

    void lock()
    {
        for (Shard &shard : shards_)
            shard.mutex.lock();
    }
    void unlock()
    {
        for (std::size_t i = SHARDS; i > 0; --i)
            shards_[i - 1].mutex.unlock();
    }
    void lock_shared() { shards_[ownShard()].mutex.lock_shared(); }
    void unlock_shared() { shards_[ownShard()].mutex.unlock_shared(); }

private:
    static constexpr std::size_t SHARDS = 16;

    struct alignas(64) Shard {
        std::shared_mutex mutex;
    };

    // The shard of the calling thread: threads take the shards in turn,
    // each keeping the one it got.
    static std::size_t ownShard();

    Shard shards_[SHARDS];
};

} // namespace pkcs11

#endif
