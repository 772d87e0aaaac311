/*
 * Issues random 32-bit handles and remembers each one for the life of the pool. A draw source
 * supplies candidates, the generator loop rejects unusable ones, and the accepted value goes into
 * a hash table as in use; releasing it only flips its state. One mutex covers the table and the
 * source, so the check for an earlier issue and the insertion form a single step.
 */
#include "iso24727/management/connection/HandlePool.h"

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <chrono>
#include <cryptopp/osrng.h>
#include <cryptopp/randpool.h>
#include <limits>
#include <memory>
#include <sys/random.h>
#include <utility>

namespace iso24727
{
namespace management
{
namespace connection
{

namespace
{

// The handle is the table's unique key and must not change after insertion; only the state does.
struct HandleRecord {
    std::uint32_t handle;
    // 0 in use, 1 released.
    std::uint8_t state;
};

using HandleTable =
    boost::multi_index_container<HandleRecord,
                                 boost::multi_index::indexed_by<boost::multi_index::hashed_unique<
                                     boost::multi_index::member<HandleRecord, std::uint32_t, &HandleRecord::handle>>>>;

const std::uint8_t inUse = 0;
const std::uint8_t released = 1;

// Handles must not be predictable, since a handle is all that names a
// connection: the pool is fed from the operating system's generator on every
// draw, with the time mixed in, and never from the C runtime's generator.
class RandomSource
{
public:
    std::uint32_t operator()()
    {
        CryptoPP::SecByteBlock seed(100);
        // The call may fail or deliver fewer bytes than asked for; in either case the whole block
        // is filled again through Crypto++, so a partial seed is not used.
        if (getrandom(seed.data(), seed.size(), 0) != static_cast<ssize_t>(seed.size()))
            CryptoPP::OS_GenerateRandomBlock(false, seed.data(), seed.size());
        m_pool->IncorporateEntropy(seed.data(), seed.size());

        CryptoPP::SecByteBlock stamp(8);
        const auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        for (int i = 0; i < 4; ++i)
            stamp[i] = static_cast<CryptoPP::byte>(static_cast<std::uint64_t>(micros) >> (8 * i));
        m_pool->IncorporateEntropy(stamp.data(), stamp.size());

        CryptoPP::SecByteBlock drawn(4);
        m_pool->GenerateBlock(drawn.data(), drawn.size());
        std::uint32_t value = 0;
        // Assembles the bytes with the lowest first, whatever the host's byte order: 01 02 03 04
        // gives 0x04030201.
        for (int i = 3; i >= 0; --i)
            value = (value << 8) | drawn[i];
        // The blocks wipe themselves when they are released.
        return value;
    }

private:
    // Shared by the copies the std::function makes: the state persists.
    std::shared_ptr<CryptoPP::RandomPool> m_pool = std::make_shared<CryptoPP::RandomPool>();
};

} // namespace

struct HandlePool::Impl {
    explicit Impl(DrawSource source) : draw(std::move(source)) {}

    // Called with the mutex held.
    std::uint32_t generate()
    {
        // With 7 already issued, the draws 0, 7, 9 yield 9. The loop has no limit, so a source
        // that repeats unusable values forever would hang here with the mutex held. The source
        // must not call back into the pool, as the mutex is not recursive.
        for (;;) {
            const std::uint32_t value = draw();
            if (value != 0 && table.find(value) == table.end())
                return value;
        }
    }

    mutable boost::mutex lock;
    HandleTable table;
    DrawSource draw;
};

HandlePool::HandlePool() : HandlePool(DrawSource(RandomSource())) {}

HandlePool::HandlePool(DrawSource source) : m_impl(std::make_unique<Impl>(std::move(source))) {}

HandlePool::~HandlePool() = default;

unsigned long HandlePool::next()
{
    boost::lock_guard<boost::mutex> guard(m_impl->lock);
    const std::uint32_t value = m_impl->generate();
    m_impl->table.insert(HandleRecord{value, inUse});
    return value;
}

void HandlePool::release(unsigned long handle)
{
    // Without this test the cast would turn 0x100000005 into 5 and release a different handle.
    if (handle > std::numeric_limits<std::uint32_t>::max())
        return;
    boost::lock_guard<boost::mutex> guard(m_impl->lock);
    auto found = m_impl->table.find(static_cast<std::uint32_t>(handle));
    // Elements of a multi-index container are read-only through iterators, hence modify. The
    // record stays in the table, which is what keeps generate from issuing the value again; the
    // table therefore grows with every handle issued.
    if (found != m_impl->table.end())
        m_impl->table.modify(found, [](HandleRecord &record) { record.state = released; });
}

bool HandlePool::isInUse(unsigned long handle) const
{
    if (handle > std::numeric_limits<std::uint32_t>::max())
        return false;
    boost::lock_guard<boost::mutex> guard(m_impl->lock);
    auto found = m_impl->table.find(static_cast<std::uint32_t>(handle));
    return found != m_impl->table.end() && found->state == inUse;
}

} // namespace connection
} // namespace management
} // namespace iso24727
