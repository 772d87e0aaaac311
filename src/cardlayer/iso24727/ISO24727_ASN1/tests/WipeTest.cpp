// Every block the codec held is zero when it goes back to the system: the
// release hook sees each block after its wipe and before it is freed, so
// nothing here reads freed memory.
#include "ISO24727_ASN1/OSSC.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace ISO24727_ASN1;

namespace
{

struct Release {
    std::size_t size;
    bool zero;
};
std::vector<Release> *g_releases = nullptr;
std::thread::id g_thread;

void recordRelease(const void *block, std::size_t n)
{
    if (!g_releases || std::this_thread::get_id() != g_thread)
        return;
    const auto *p = static_cast<const unsigned char *>(block);
    bool zero = true;
    for (std::size_t i = 0; i < n; ++i)
        zero = zero && p[i] == 0;
    g_releases->push_back({n, zero});
}

class ReleaseRecorder
{
public:
    ReleaseRecorder()
    {
        g_thread = std::this_thread::get_id();
        g_releases = &releases;
        qv::detail::releaseHook().store(&recordRelease);
    }
    ~ReleaseRecorder()
    {
        qv::detail::releaseHook().store(nullptr);
        g_releases = nullptr;
    }
    std::size_t dirty() const
    {
        std::size_t count = 0;
        for (const Release &r : releases)
            count += r.zero ? 0 : 1;
        return count;
    }
    std::vector<Release> releases;
};

// A crypto marker carrying a private key's values, 0xA5 throughout.
qv::Buffer markerWithKey()
{
    OSSC c(module(), true, 1024);
    auto *marker = c.allocate<asn1_CryptoMarker_t>();
    const qv::Buffer secret(std::vector<unsigned char>(256, 0xA5).data(), 256);
    check(c.setOctetString(marker->didName, "KEY", 3), c);
    marker->keyInfo = c.allocate<asn1_CryptoMarker::asn1_CryptoMarker__keyInfo>();
    marker->keyInfo->present = asn1_CryptoMarker__keyInfo_PR_keyContent;
    auto &content = marker->keyInfo->choice.keyContent;
    content.keys.present = asn1_CryptoMarker__keyInfo__keyContent__keys_PR_asymmetricKey;
    auto &asymmetric = content.keys.choice.asymmetricKey;
    asymmetric.present = asn1_CryptoMarker__keyInfo__keyContent__keys__asymmetricKey_PR_keyPair;
    auto &pair = asymmetric.choice.keyPair;
    pair.privateKey = c.allocate<asn1_KeyPair::asn1_KeyPair__privateKey>();
    pair.privateKey->privateKeyValue =
        c.allocate<asn1_KeyPair::asn1_KeyPair__privateKey::asn1_KeyPair__privateKey__privateKeyValue>();
    auto *value = pair.privateKey->privateKeyValue;
    for (OCTET_STRING_t *field : {&value->modulus, &value->publicExponent, &value->privateExponent, &value->prime1,
                                  &value->prime2, &value->exponent1, &value->exponent2, &value->coefficient})
        check(c.setOctetString(*field, secret.data(), secret.size()), c);
    Encoded e;
    check(c.encode(cryptoMarker_PDU, marker, e), c);
    return qv::Buffer(e.value, e.length);
}

} // namespace

TEST(Wiping, EveryBlockOfAContextIsZeroWhenReleased)
{
    const qv::Buffer record = markerWithKey();
    ASSERT_GT(record.size(), 2048u); // the encoder's output grew past its first block
    ReleaseRecorder recorder;
    {
        OSSC c(module(), true, 1024);
        asn1_CryptoMarker_t *read = nullptr;
        check(c.decode(cryptoMarker_PDU, record.data(), record.size(), read), c);
        Encoded again;
        check(c.encode(cryptoMarker_PDU, read, again), c); // grows its output by copies
        EXPECT_EQ(record.toHex(), qv::Buffer(again.value, again.length).toHex());
    }
    EXPECT_GT(recorder.releases.size(), 10u);
    EXPECT_EQ(0u, recorder.dirty());
}

TEST(Wiping, AFailedDecodingLeavesNothingBehind)
{
    qv::Buffer record = markerWithKey();
    // The last key value made an INTEGER: asn1c stops after it decoded the
    // values before it.
    const std::size_t last = record.size() - 256 - 4;
    ASSERT_EQ(0x04, record[last]);
    record[last] = 0x02;
    ReleaseRecorder recorder;
    {
        OSSC c(module(), true, 1024);
        void *read = nullptr;
        EXPECT_NE(OK, c.decode(cryptoMarker_PDU, record.data(), record.size(), read));
    }
    EXPECT_GT(recorder.releases.size(), 5u);
    EXPECT_EQ(0u, recorder.dirty());
}

TEST(Wiping, IndefinitePartsAreRewrittenInWipedMemory)
{
    // The crypto marker's outer SEQUENCE in indefinite form.
    const qv::Buffer definite = markerWithKey();
    ASSERT_EQ(0x30, definite[0]);
    ASSERT_EQ(0x82, definite[1]);
    qv::Buffer indefinite = asn1test::bytes("3080");
    indefinite.append(definite.get(4, definite.size() - 4));
    indefinite.append(asn1test::bytes("0000"));
    ReleaseRecorder recorder;
    {
        OSSC c(module(), true, 1024);
        void *read = nullptr;
        check(c.decode(cryptoMarker_PDU, indefinite.data(), indefinite.size(), read), c);
    }
    EXPECT_EQ(0u, recorder.dirty());
}

// The support code wipes also where no context is active: the bare calls.
TEST(Wiping, BareCodecCallsWipeToo)
{
    const qv::Buffer record = markerWithKey();
    ReleaseRecorder recorder;
    void *read = nullptr;
    asn_dec_rval_t rv = ber_decode(nullptr, &asn_DEF_asn1_CryptoMarker, &read, record.data(), record.size());
    ASSERT_EQ(RC_OK, rv.code);
    ASN_STRUCT_FREE(asn_DEF_asn1_CryptoMarker, read);
    EXPECT_GT(recorder.releases.size(), 10u);
    EXPECT_EQ(0u, recorder.dirty());
}
