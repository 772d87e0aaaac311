#include "HandleGenerator.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <new>
#include <sys/time.h>

#include "cryptoapi/SecureRandom.h"

namespace pkcs11
{

namespace
{

// The module-wide lock that guards creation and destruction. std::mutex is
// constant-initialised, so it exists before any constructor runs, and the
// fork-child hook can build a fresh one in its place without allocating.
std::mutex g_moduleLock;

std::atomic<HandleGenerator *> g_generator{nullptr};
bool g_exitHandlerRegistered = false;

// Generators inherited over fork() are kept reachable here, never freed: their
// lock may be held by a thread that does not exist in the child.
std::atomic<HandleGenerator *> g_forgotten{nullptr};

void destroyAtExit()
{
    if (g_generator.load(std::memory_order_acquire) != nullptr)
        HandleGenerator::destroy();
}

// The local time's offset from UTC in seconds. localtime_r takes the C
// library's time-zone lock, which a fork can leave held for ever in the
// child; so the offset is taken ahead of time, and never in a forked child,
// which keeps the one it inherited.
std::atomic<long> g_localOffset{0};
std::atomic<bool> g_localOffsetTaken{false};
std::atomic<bool> g_forkedChild{false};

void takeOffsetNow()
{
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    g_localOffset.store(local.tm_gmtoff, std::memory_order_relaxed);
    g_localOffsetTaken.store(true, std::memory_order_release);
}

// Low 32 bits of the local wall-clock time in microseconds since 1970.
std::uint32_t localMicroseconds()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    const long offset = g_localOffset.load(std::memory_order_relaxed);
    auto micros = (static_cast<std::uint64_t>(now.tv_sec) + static_cast<std::uint64_t>(offset)) * 1000000u +
                  static_cast<std::uint64_t>(now.tv_usec);
    return static_cast<std::uint32_t>(micros);
}

} // namespace

HandleGenerator::HandleGenerator() : random_(new cryptoapi::SecureRandom()) {}

HandleGenerator::~HandleGenerator() = default;

HandleGenerator &HandleGenerator::instance()
{
    if (HandleGenerator *current = g_generator.load(std::memory_order_acquire))
        return *current;
    std::lock_guard<std::mutex> guard(g_moduleLock);
    HandleGenerator *current = g_generator.load(std::memory_order_acquire);
    if (current == nullptr) {
        // Callers that never started the library (tests) take it here.
        if (!g_localOffsetTaken.load(std::memory_order_acquire) && !g_forkedChild.load(std::memory_order_relaxed))
            takeOffsetNow();
        std::unique_ptr<HandleGenerator> created(new HandleGenerator());
        if (!g_exitHandlerRegistered) {
            // In a shared library glibc runs the handler when the library is
            // unloaded, so it never runs after the code is gone.
            if (std::atexit(destroyAtExit) != 0)
                throw std::bad_alloc();
            g_exitHandlerRegistered = true;
        }
        current = created.release();
        g_generator.store(current, std::memory_order_release);
    }
    return *current;
}

void HandleGenerator::destroy()
{
    if (g_generator.load(std::memory_order_acquire) == nullptr)
        return;
    std::lock_guard<std::mutex> guard(g_moduleLock);
    delete g_generator.exchange(nullptr, std::memory_order_acq_rel);
}

void HandleGenerator::release(CK_ULONG handle)
{
    if (HandleGenerator *current = g_generator.load(std::memory_order_acquire))
        current->releaseHandle(handle);
}

void HandleGenerator::takeLocalOffset()
{
    if (!g_forkedChild.load(std::memory_order_relaxed))
        takeOffsetNow();
}

void HandleGenerator::forgetAfterFork() noexcept
{
    g_forkedChild.store(true, std::memory_order_relaxed);
    if (HandleGenerator *inherited = g_generator.exchange(nullptr, std::memory_order_acq_rel)) {
        HandleGenerator *older = g_forgotten.exchange(inherited, std::memory_order_acq_rel);
        (void)older; // still reachable from an earlier child's view; never freed
    }
    // The inherited lock may be held by a thread that does not exist here.
    new (&g_moduleLock) std::mutex();
}

CK_ULONG HandleGenerator::newHandle()
{
    std::lock_guard<std::mutex> guard(lock_);
    std::uint32_t micros = localMicroseconds();
    unsigned char seed[8] = {static_cast<unsigned char>(micros),
                             static_cast<unsigned char>(micros >> 8),
                             static_cast<unsigned char>(micros >> 16),
                             static_cast<unsigned char>(micros >> 24),
                             0,
                             0,
                             0,
                             0};
    random_->setSeed(seed, sizeof(seed));
    for (;;) {
        unsigned char bytes[4];
        random_->nextBytes(bytes, sizeof(bytes));
        CK_ULONG value = static_cast<CK_ULONG>(bytes[0]) | static_cast<CK_ULONG>(bytes[1]) << 8 |
                         static_cast<CK_ULONG>(bytes[2]) << 16 | static_cast<CK_ULONG>(bytes[3]) << 24;
        if (value == CK_INVALID_HANDLE || handles_.count(value) != 0)
            continue;
        handles_.emplace(value, State::InUse);
        return value;
    }
}

void HandleGenerator::releaseHandle(CK_ULONG handle)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto found = handles_.find(handle);
    if (found != handles_.end())
        found->second = State::Released;
}

std::size_t HandleGenerator::issuedCount() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return handles_.size();
}

bool HandleGenerator::isInUse(CK_ULONG handle) const
{
    std::lock_guard<std::mutex> guard(lock_);
    auto found = handles_.find(handle);
    return found != handles_.end() && found->second == State::InUse;
}

} // namespace pkcs11
