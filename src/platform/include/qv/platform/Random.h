#ifndef QV_PLATFORM_RANDOM_H
#define QV_PLATFORM_RANDOM_H

#include <cstddef>

namespace qv
{
namespace platform
{

// Fills the bytes from the operating system's generator; std::runtime_error
// when it fails.
void randomBytes(void *bytes, std::size_t length);

} // namespace platform
} // namespace qv

#endif
