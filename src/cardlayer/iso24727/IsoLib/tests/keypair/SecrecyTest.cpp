// Private-key values of an import marker never reach the trace, and every
// qv::Buffer that held one is wiped before its storage goes back.
#include <algorithm>
#include <mutex>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "MarkerBuilder.h"
#include "iso24727/application/protocol/GenericCryptography.h"
#include "isotest/FakeObjects.h"
#include "isotest/NullChannel.h"
#include "qv/Allocator.h"
#include "qvtest/TestEnvironment.h"

using isotest::bytes;

namespace
{

// Tracing on, into a log of this program's own.
const qvtest::Environment &g_environment = qvtest::environment();

// Tally kept by recordRelease: blocks given back, and those among them that still held a nonzero
// byte.
struct Releases {
    std::mutex lock;
    std::size_t count = 0;
    std::size_t dirty = 0;
};
Releases &releases()
{
    // Built on first use and kept for the rest of the program, so the hook can be called at any
    // time after it is installed.
    static Releases instance;
    return instance;
}

// Looks at the block while its bytes are still readable. A block of length zero counts as wiped,
// as all_of holds on an empty range. It uses no qv::Buffer itself, so it cannot set itself off.
void recordRelease(const void *block, std::size_t n)
{
    const auto *b = static_cast<const unsigned char *>(block);
    const bool zero = std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
    std::lock_guard<std::mutex> guard(releases().lock);
    ++releases().count;
    if (!zero)
        ++releases().dirty;
}

// Lets write run without storing any container names.
struct Containers : iso24727::application::protocol::GenericCryptography::ContainerNames {
    void createContainerName(card::IChannel &, const std::string &, const char *) override {}
    void adjustContainerName(card::IChannel &, const std::string &, const std::string &) override {}
    void deleteContainerName(card::IChannel &, const std::string &) override {}
};

} // namespace

TEST(KeyPairSecrecy, NoPrivateValueInTheTraceAndEveryCopyWiped)
{
    qvtest::Environment::clearLog();
    keypairtest::Marker marker;
    marker.didName = "K1";
    marker.publicKey = marker.publicValue = marker.privateKey = marker.privateValue = true;
    marker.containerName = std::string("box");
    marker.algorithm = std::string("1.2.840.113549.1.1.1");
    marker.p = std::string("\x1F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8);
    marker.q = std::string("\x1A\x2B\x3C\x4D\x5E\x6F\x70\x81", 8);
    marker.d = std::string("\x93\x84\x75\x66\x57\x48\x39\x2A", 8);
    marker.dp = std::string("\xA1\xB2\xC3\xD4\xE5\xF6\x07\x18", 8);
    marker.dq = std::string("\xB9\xCA\xDB\xEC\xFD\x0E\x1F\x20", 8);
    marker.coefficient = std::string("\xC7\xD8\xE9\xFA\x0B\x1C\x2D\x3E", 8);
    // Modulus and exponent are left out, being public.
    std::vector<std::string> secrets = {marker.p, marker.q, marker.d, marker.dp, marker.dq, marker.coefficient};

    // The hook covers the block below. Its closing brace destroys the DIDs and buffers, so their
    // releases are counted before the hook is removed.
    qv::detail::releaseHook().store(&recordRelease);
    {
        auto app = boost::make_shared<isotest::FakeApplication>();
        isotest::NullChannel channel;
        const qv::Buffer encoded = marker.encode();
        iso24727::application::protocol::GenericCryptography did(app, "K1", encoded, qv::Buffer(), channel);
        const qv::Buffer &pInv = did.privateKey()->getPInv();
        // The marker does not carry this number; it is taken from the DID's key, and copied
        // because the reference ends with `did`.
        secrets.emplace_back(reinterpret_cast<const char *>(pInv.data()), pInv.size());
        std::string protocol, protocol2;
        qv::Buffer out, second;
        did.describe(channel, protocol, out, protocol2, second);
        Containers containers;
        did.write(channel, containers);
        // The same values through update on a DID without a private key.
        iso24727::application::protocol::GenericCryptography other(app, nullptr, did.publicKey());
        keypairtest::Marker privateOnly = marker;
        privateOnly.publicKey = false;
        other.update(channel, {privateOnly.encode()}, qv::Buffer());
        other.write(channel, containers);
    }
    qv::detail::releaseHook().store(nullptr);
    // Without this check a hook that was never called would pass as zero dirty blocks.
    EXPECT_GT(releases().count, 0u);
    EXPECT_EQ(releases().dirty, 0u);

    const std::string log = qvtest::Environment::log();
    // Likewise, an empty log would hide every secret, so the log must first show that tracing ran.
    ASSERT_NE(log.find("GenericCryptography"), std::string::npos) << "tracing is off";
    ASSERT_NE(log.find("containerName"), std::string::npos);
    for (const std::string &secret : secrets) {
        const qv::Buffer value = bytes(secret);
        // Each secret is sought in six hex forms: three separators, each in upper and lower case.
        for (const std::string separator : {"", " ", ":"}) {
            std::string upper = value.toHex(separator), lower = upper;
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            for (const std::string &form : {upper, lower}) {
                // With a separator the final character is dropped, so a match does not hang on a
                // trailing separator that the log may lack.
                const std::string trimmed = separator.empty() ? form : form.substr(0, form.size() - 1);
                EXPECT_EQ(log.find(trimmed), std::string::npos) << trimmed;
            }
        }
        // The raw bytes must be missing too, not just their hex forms.
        EXPECT_EQ(log.find(secret), std::string::npos);
    }
}
