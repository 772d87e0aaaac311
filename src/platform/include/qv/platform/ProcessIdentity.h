#ifndef QV_PLATFORM_PROCESSIDENTITY_H
#define QV_PLATFORM_PROCESSIDENTITY_H

namespace qv
{
namespace platform
{

// The ids of the calling process and thread without a system call on every
// use: each is asked of the kernel once, and again in the child of a fork,
// where a fork handler makes the process forget them. A child made by a raw
// clone system call, past the C library's fork, would keep its parent's
// ids; nothing here makes one.
long currentProcessId();
long currentThreadId();

} // namespace platform
} // namespace qv

#endif
