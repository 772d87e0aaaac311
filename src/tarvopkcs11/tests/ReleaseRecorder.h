#ifndef TARVOPKCS11_TESTS_RELEASERECORDER_H
#define TARVOPKCS11_TESTS_RELEASERECORDER_H

// A release hook for qv::detail::releaseHook() that records every block
// released while it is set: its size, and whether it still held anything.

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <vector>

namespace p11test
{

// Blocks released while the hook is set: their sizes, and how many still
// held anything.
struct Releases {
    std::mutex lock;
    std::vector<std::size_t> sizes;
    std::size_t dirty = 0;
};
inline Releases &releases()
{
    static Releases instance;
    return instance;
}
inline void recordRelease(const void *block, std::size_t n)
{
    const auto *bytes = static_cast<const unsigned char *>(block);
    const bool zero = std::all_of(bytes, bytes + n, [](unsigned char b) { return b == 0; });
    std::lock_guard<std::mutex> guard(releases().lock);
    releases().sizes.push_back(n);
    if (!zero)
        ++releases().dirty;
}

} // namespace p11test

#endif
