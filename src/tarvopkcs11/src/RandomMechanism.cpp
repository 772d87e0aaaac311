#include "RandomMechanism.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <thread>

#include "P11Exception.h"
#include "P11Token.h"
#include "cryptoapi/SecureRandom.h"
#include "qv/Exception.h"

namespace pkcs11
{
namespace mechanism
{

namespace
{
// The generator takes counts of unsigned int; longer requests go in pieces.
constexpr CK_ULONG pieceLimit = UINT_MAX;

unsigned int pieceOf(CK_ULONG left)
{
    return static_cast<unsigned int>(std::min(left, pieceLimit));
}

// More generators than threads that draw at once buy nothing.
std::size_t hostCount()
{
    const unsigned int cores = std::thread::hardware_concurrency();
    return std::min<std::size_t>(8, std::max(1U, cores));
}

// Each thread starts its search for a free generator at a place of its own.
std::size_t threadStart()
{
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t start = next.fetch_add(1, std::memory_order_relaxed);
    return start;
}
} // namespace

RandomMechanism::RandomMechanism()
{
    const std::size_t count = hostCount();
    for (std::size_t i = 0; i < count; ++i) {
        hosts_.push_back(std::make_unique<Host>());
        hosts_.back()->generator = std::make_unique<cryptoapi::SecureRandom>();
    }
}

RandomMechanism::RandomMechanism(std::unique_ptr<cryptoapi::SecureRandom> host)
{
    hosts_.push_back(std::make_unique<Host>());
    hosts_.back()->generator = std::move(host);
}

RandomMechanism::~RandomMechanism() = default;

void RandomMechanism::setSeed(const CK_BYTE *seed, CK_ULONG length)
{
    for (const std::unique_ptr<Host> &host : hosts_) {
        std::lock_guard<std::mutex> lock(host->lock);
        const CK_BYTE *next = seed;
        CK_ULONG left = length;
        do {
            const unsigned int piece = pieceOf(left);
            host->generator->setSeed(next, piece);
            next += piece;
            left -= piece;
        } while (left > 0);
    }
}

void RandomMechanism::generateRandom(CK_BYTE_PTR buffer, CK_ULONG length, const std::shared_ptr<P11Token> &token)
{
    if (!cardRandom(buffer, length, token))
        hostRandom(buffer, length);
}

bool RandomMechanism::cardRandom(CK_BYTE_PTR buffer, CK_ULONG length, const std::shared_ptr<P11Token> &token)
{
    if (length == 0)
        P11_THROW(CKR_ARGUMENTS_BAD);
    if (!token)
        return false;
    try {
        token->generateRandom(buffer, length);
        return true;
    } catch (const qv::Exception &) {
        // The card could not deliver: the host generator does, and the
        // caller never learns of the card's failure.
        return false;
    }
}

void RandomMechanism::hostRandom(CK_BYTE_PTR buffer, CK_ULONG length)
{
    // The first free generator from this thread's place on; when all are
    // busy, this thread's own.
    const std::size_t start = threadStart() % hosts_.size();
    Host *host = nullptr;
    std::unique_lock<std::mutex> lock;
    for (std::size_t i = 0; i < hosts_.size() && !host; ++i) {
        Host *candidate = hosts_[(start + i) % hosts_.size()].get();
        lock = std::unique_lock<std::mutex>(candidate->lock, std::try_to_lock);
        if (lock.owns_lock())
            host = candidate;
    }
    if (!host) {
        host = hosts_[start].get();
        lock = std::unique_lock<std::mutex>(host->lock);
    }
    try {
        while (length > 0) {
            const unsigned int piece = pieceOf(length);
            host->generator->nextBytes(buffer, piece);
            buffer += piece;
            length -= piece;
        }
    } catch (const qv::Exception &) {
        P11_THROW(CKR_FUNCTION_FAILED);
    }
}

} // namespace mechanism
} // namespace pkcs11
