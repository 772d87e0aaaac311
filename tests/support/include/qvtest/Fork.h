#ifndef QVTEST_FORK_H
#define QVTEST_FORK_H

// Tests that fork while other threads of the process allocate. GCC 12's
// AddressSanitizer runtime installs no fork handler: a thread of the parent
// may hold the runtime's allocator lock at the fork, and the child's first
// allocation then waits for it forever, whatever the code under test does.
// Such tests are skipped, saying why, under AddressSanitizer; the Release
// tree runs them. (ThreadSanitizer's runtime takes its locks around a fork,
// but a child that starts threads after a fork of a threaded process dies
// there, so a test whose child starts threads runs without sanitizers.)

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define QVTEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QVTEST_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef QVTEST_ADDRESS_SANITIZER
#define QVTEST_ADDRESS_SANITIZER 0
#endif

#define QVTEST_FORK_SKIP_REASON                                                                                        \
    "AddressSanitizer's runtime has no fork handler: a child forked beside allocating threads may wait forever for "   \
    "the allocator lock a parent thread held; the Release tree runs this fork"

// In a test's body: skips the test in an AddressSanitizer build.
#define QVTEST_SKIP_THREADED_FORK_UNDER_ASAN()                                                                         \
    do {                                                                                                               \
        if (QVTEST_ADDRESS_SANITIZER)                                                                                  \
            GTEST_SKIP() << QVTEST_FORK_SKIP_REASON;                                                                   \
    } while (0)

#endif
