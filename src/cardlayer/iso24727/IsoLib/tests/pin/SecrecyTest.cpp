// PIN values never reach the trace, and every qv::Buffer that held one is
// wiped before its storage goes back.
#include <algorithm>
#include <mutex>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "PinFixture.h"
#include "iso24727/management/connection/ChannelAuthenticator.h"
#include "qv/Allocator.h"
#include "qvtest/TestEnvironment.h"

using isotest::bytes;

namespace
{

// Every test of this program runs with tracing on, into a log of its own.
const qvtest::Environment &g_environment = qvtest::environment();

// Releases of qv::Buffer storage: how many, and how many were not all zero.
struct Releases {
    std::mutex lock;
    std::size_t count = 0;
    std::size_t dirty = 0;
};
// A function-local static is built on first use, so the hook finds the counters ready whichever
// release comes first.
Releases &releases()
{
    static Releases instance;
    return instance;
}

void recordRelease(const void *block, std::size_t n)
{
    const auto *bytes_ = static_cast<const unsigned char *>(block);
    // An empty block passes as all zero, since all_of is true for an empty range: it raises count
    // and leaves dirty alone. The scan runs outside the lock, which covers just the two counters.
    const bool zero = std::all_of(bytes_, bytes_ + n, [](unsigned char b) { return b == 0; });
    std::lock_guard<std::mutex> guard(releases().lock);
    ++releases().count;
    if (!zero)
        ++releases().dirty;
}

iso24727::application::AbstractCardApplication &application()
{
    alignas(std::max_align_t) static unsigned char storage[256];
    return *reinterpret_cast<iso24727::application::AbstractCardApplication *>(storage);
}

} // namespace

TEST(PinSecrecy, NoPinInTheTraceAndEveryCopyWiped)
{
    qvtest::Environment::clearLog();
    // The hook goes in before the first PIN buffer is made and comes out after the block below has
    // ended, so the releases made by the destructors of the fixture and the local buffers are
    // counted too.
    qv::detail::releaseHook().store(&recordRelease);
    const std::string first = "731946", second = "582047", third = "904613";
    {
        pintest::Fixture f;
        f.pin->pinValue = bytes(first);
        auto authenticator = boost::make_shared<iso24727::management::connection::ChannelAuthenticator>(f.did);
        f.did->addObserver(authenticator);
        authenticator->startListening();

        qv::Buffer answer;
        EXPECT_TRUE(f.did->authenticate(f.channel, bytes(first), answer));
        EXPECT_FALSE(f.did->authenticate(f.channel, bytes(third), answer));
        authenticator->stopListening();
        authenticator->backupAuthenticationState(f.channel);
        EXPECT_TRUE(authenticator->restoreAuthenticationState(f.channel));
        std::string protocol, protocol2;
        qv::Buffer parameters, marker;
        f.did->describe(f.channel, protocol, parameters, protocol2, marker);
        // Passes the old and the new PIN, while the later call passes just the new one, so both
        // shapes of the list go through update and write.
        f.did->update(f.channel, {bytes(first), bytes(second)}, qv::Buffer());
        f.did->write(f.channel, application());
        f.did->update(f.channel, {bytes(third)}, qv::Buffer());
        f.did->write(f.channel, application());
        EXPECT_EQ(f.pin->pinValue, bytes(third));
        f.pin->calls.clear();
    }
    qv::detail::releaseHook().store(nullptr);
    // Without this, a hook that was not called would let the next check pass on zero releases.
    EXPECT_GT(releases().count, 0u);
    EXPECT_EQ(releases().dirty, 0u);

    const std::string log = qvtest::Environment::logMessages();
    ASSERT_NE(log.find("PinCompare::authenticate"), std::string::npos) << "tracing is off";
    for (const std::string &pin : {first, second, third}) {
        EXPECT_EQ(log.find(pin), std::string::npos) << pin;
        const qv::Buffer value = bytes(pin);
        for (const std::string separator : {"", " ", ":"}) {
            std::string upper = value.toHex(separator), lower = upper;
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            for (const std::string &form : {upper, lower}) {
                // A form with a separator loses its last character, so that a match does not
                // depend on a separator after the last byte. Without a separator nothing is cut,
                // as that would drop a digit.
                const std::string trimmed = separator.empty() ? form : form.substr(0, form.size() - 1);
                EXPECT_EQ(log.find(trimmed), std::string::npos) << trimmed;
            }
        }
    }
}
