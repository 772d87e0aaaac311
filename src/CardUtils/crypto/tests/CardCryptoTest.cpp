// Card cryptography utilities: known answers from OpenSSL (data/make_vectors.py,
// CMAC with the RFC 4493 examples) and the padding and argument rules.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "card/util/CardCrypto.h"
#include "cryptoapi/Exceptions.h"

using namespace card::util;

namespace
{

qv::Buffer hex(const std::string &text)
{
    return text == "-" ? qv::Buffer() : qv::Buffer::fromHex(text);
}

std::string lower(const qv::Buffer &b)
{
    std::string text = b.toHex();
    for (char &c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

cryptoapi::SecretKeySpec keyOf(const qv::Buffer &bytes, const std::string &label = "K")
{
    return cryptoapi::SecretKeySpec(bytes.data(), static_cast<unsigned int>(bytes.size()), label);
}

template <class E, class F> std::string descriptionOf(F &&f)
{
    try {
        f();
    } catch (const E &e) {
        const std::string text = e.what();
        return text.substr(text.rfind(", Description: ") + 15);
    }
    return "(no exception)";
}

struct Row {
    std::string kind;
    PaddingMode mode;
    qv::Buffer key, icv, data, result;
};

std::vector<Row> rows()
{
    std::ifstream in(CARD_CRYPTO_TEST_DATA "/card_kat.txt");
    EXPECT_TRUE(in.good());
    std::vector<Row> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream f(line);
        std::string kind, mode, key, icv, data, result;
        f >> kind >> mode >> key >> icv >> data >> result;
        out.push_back({kind, static_cast<PaddingMode>(std::stoi(mode)), hex(key), hex(icv), hex(data), hex(result)});
    }
    return out;
}

TEST(CardCrypto, KnownAnswers)
{
    const auto all = rows();
    ASSERT_GE(all.size(), 90u);
    for (const Row &r : all) {
        SCOPED_TRACE(r.kind + " " + std::to_string(r.mode) + " " + r.data.toHex());
        const auto key = keyOf(r.key);
        if (r.kind == "simpleMac")
            EXPECT_EQ(lower(simpleMac(key, r.icv, r.data, r.mode)), lower(r.result));
        else if (r.kind == "retailMac")
            EXPECT_EQ(lower(retailMac(key, r.icv, r.data, r.mode)), lower(r.result));
        else if (r.kind == "des2CbcMac")
            EXPECT_EQ(lower(des2CbcMac(key, r.icv, r.data, r.mode)), lower(r.result));
        else if (r.kind == "aesMac")
            EXPECT_EQ(lower(aesMac(key, r.icv, r.data)), lower(r.result));
        else {
            EXPECT_EQ(lower(encryptBlockCipher(r.kind, key, r.icv, r.data, r.mode)), lower(r.result));
            // Zero padding cannot tell trailing zeros of the data from padding.
            if (r.mode == ISO9797_M2_PADDING || r.data.size() % 8 == 0) {
                EXPECT_EQ(lower(decryptBlockCipher(r.kind, key, r.icv, r.result, r.mode)), lower(r.data));
            }
        }
    }
}

TEST(CardCrypto, PadData)
{
    const qv::Buffer eight = hex("0102030405060708");
    EXPECT_EQ(padData(eight, 8, ZERO_PADDING), eight);
    EXPECT_EQ(lower(padData(eight, 8, ISO9797_M2_PADDING)), "01020304050607088000000000000000");
    EXPECT_EQ(padData(eight, 8, NO_PADDING), eight);
    EXPECT_EQ(lower(padData(qv::Buffer(), 8, ISO9797_M2_PADDING)), "8000000000000000");
    EXPECT_EQ(lower(padData(hex("0102"), 8, ZERO_PADDING)), "0102000000000000");
    EXPECT_EQ(padData(eight, 8, static_cast<PaddingMode>(7)), eight);
    EXPECT_EQ(descriptionOf<qv::IllegalArgumentException>([&] { padData(hex("01020304050607"), 8, NO_PADDING); }),
              "The length of the specified data is not a multiple of the blocksize. Padding is needed");
}

// Removal stops right after the first 80 byte: 41 80 00 and 41 00 00 both
// end in 41, 41 80 80 00 loses only 80 00.
TEST(CardCrypto, PaddingRemovalIsLenient)
{
    const auto key = keyOf(hex("0123456789abcdef"));
    const struct {
        const char *plain;
        PaddingMode mode;
        const char *expected;
    } cases[] = {
        {"1122334455418000", ISO9797_M2_PADDING, "112233445541"},
        {"1122334455410000", ISO9797_M2_PADDING, "112233445541"},
        {"1122334441808000", ISO9797_M2_PADDING, "112233444180"},
        {"1122334455667741", ISO9797_M2_PADDING, "1122334455667741"},
        {"1122334455660000", ZERO_PADDING, "112233445566"},
        {"0000000000000000", ZERO_PADDING, ""},
        {"1122334455660000", NO_PADDING, "1122334455660000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.plain);
        const qv::Buffer cipher = encryptBlockCipher("DES/ECB", key, qv::Buffer(), hex(c.plain), NO_PADDING);
        EXPECT_EQ(lower(decryptBlockCipher("DES/ECB", key, qv::Buffer(), cipher, c.mode)), c.expected);
    }
}

TEST(CardCrypto, FetchIvSpec)
{
    unsigned int length = 0;
    for (std::size_t n : {8u, 16u, 24u}) {
        const auto spec = fetchIVSpec(qv::Buffer(), n);
        const unsigned char *iv = spec.getIV(length);
        EXPECT_EQ(qv::Buffer(iv, length), qv::Buffer(n));
    }
    EXPECT_EQ(descriptionOf<qv::IllegalArgumentException>([] { fetchIVSpec(qv::Buffer(), 12); }),
              "Not supported length for ICV");
    const qv::Buffer icv = hex("00112233445566778899aabbccddeeff");
    const auto spec = fetchIVSpec(icv, 8);
    const unsigned char *iv = spec.getIV(length);
    EXPECT_EQ(lower(qv::Buffer(iv, length)), "0011223344556677");
    EXPECT_EQ(descriptionOf<qv::IllegalArgumentException>([&] { fetchIVSpec(hex("0011"), 8); }),
              "The icv is to short.");
}

TEST(CardCrypto, AlgorithmNames)
{
    const auto des3 = keyOf(hex("0123456789abcdef23456789abcdef01456789abcdef0123"));
    EXPECT_EQ(encryptBlockCipher("DES3/CBC", des3, qv::Buffer(), qv::Buffer(5), ISO9797_M2_PADDING).size(), 8u);
    const auto aes = keyOf(qv::Buffer(16));
    EXPECT_EQ(descriptionOf<qv::IllegalArgumentException>(
                  [&] { encryptBlockCipher("AES128/CBC", aes, qv::Buffer(), qv::Buffer(16), NO_PADDING); }),
              "Unsupported algorithm");
    EXPECT_EQ(descriptionOf<qv::IllegalArgumentException>(
                  [&] { encryptBlockCipher("DES", des3, qv::Buffer(), qv::Buffer(8), NO_PADDING); }),
              "specified OID is wrong");
    EXPECT_EQ(descriptionOf<qv::IndexException>(
                  [&] { encryptBlockCipher("AES/ECB", aes, qv::Buffer(), qv::Buffer(), NO_PADDING); }),
              "invalid index ");
    EXPECT_EQ(descriptionOf<qv::IllegalArgumentException>(
                  [&] { decryptBlockCipher("AES/ECB", aes, qv::Buffer(), qv::Buffer(15), NO_PADDING); }),
              "specified ciphertext is not a multiple of the cipher block length");
    const OidData oid = oidParser("DES2/CBC/X");
    EXPECT_EQ(oid.cipher, "DES2");
    EXPECT_EQ(oid.mode, "CBC/X");
}

TEST(CardCrypto, MacKeySizes)
{
    const qv::Buffer data(8);
    EXPECT_EQ(descriptionOf<qv::IllegalArgumentException>(
                  [&] { simpleMac(keyOf(qv::Buffer(16)), qv::Buffer(), data, NO_PADDING); }),
              "invalid key size");
    EXPECT_EQ(descriptionOf<qv::IllegalArgumentException>(
                  [&] { retailMac(keyOf(qv::Buffer(8)), qv::Buffer(), data, NO_PADDING); }),
              "invalid key size");
    EXPECT_THROW(simpleMac(keyOf(qv::Buffer(8)), qv::Buffer(), qv::Buffer(), NO_PADDING), qv::IndexException);
}

// The keyed form gives the known answers of the rows without ICV, over the
// data as retailMac pads it, and keeps retailMac's refusals.
TEST(CardCrypto, KeyedRetailMacGivesTheKnownAnswers)
{
    std::size_t checked = 0;
    for (const Row &r : rows()) {
        if (r.kind != "retailMac" || !r.icv.empty())
            continue;
        SCOPED_TRACE(std::to_string(r.mode) + " " + r.data.toHex());
        const KeyedRetailMac keyed(keyOf(r.key));
        const qv::Buffer padded = padData(r.data, 8, r.mode);
        EXPECT_EQ(lower(keyed.compute(padded)), lower(r.result));
        // Keyed once, it gives the same answer again.
        EXPECT_EQ(lower(keyed.compute(padded)), lower(r.result));
        ++checked;
    }
    EXPECT_GE(checked, 4u);

    EXPECT_EQ(descriptionOf<qv::IllegalArgumentException>([&] { KeyedRetailMac{keyOf(qv::Buffer(8))}; }),
              "invalid key size");
    const KeyedRetailMac keyed(keyOf(hex("404142434445464748494a4b4c4d4e4f")));
    EXPECT_EQ(descriptionOf<qv::IllegalArgumentException>([&] { keyed.compute(qv::Buffer(9)); }),
              "The length of the specified data is not a multiple of the blocksize. Padding is needed");
    EXPECT_THROW(keyed.compute(qv::Buffer()), qv::IndexException);
}

TEST(CardCrypto, RetailMacWithEqualHalvesIsTheSimpleMac)
{
    const qv::Buffer half = hex("0123456789abcdef");
    qv::Buffer whole(half);
    whole.append(half);
    const qv::Buffer data = hex("0084000008aabbccddeeff");
    EXPECT_EQ(retailMac(keyOf(whole), qv::Buffer(), data, ISO9797_M2_PADDING),
              simpleMac(keyOf(half), qv::Buffer(), data, ISO9797_M2_PADDING));
}

TEST(CardCrypto, Parity)
{
    EXPECT_EQ(lower(adjustDesParity(hex("0001fefff0"))), "0101fefef1");
    EXPECT_TRUE(adjustDesParity(qv::Buffer()).empty());
}

TEST(CardCrypto, Xor)
{
    EXPECT_EQ(lower(hex("0102") ^ hex("0303")), "0201");
    EXPECT_TRUE((qv::Buffer() ^ qv::Buffer()).empty());
    EXPECT_EQ(descriptionOf<qv::IllegalArgumentException>([] { hex("0102") ^ hex("03"); }),
              "data1 and data2 have a different length");
}

TEST(CardCrypto, Sha1AndRandom)
{
    // FIPS 180 example "abc".
    EXPECT_EQ(lower(sha1(qv::Buffer("abc", 3))), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(lower(sha1(qv::Buffer())), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    const qv::Buffer a = randomBuffer(32), b = randomBuffer(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(randomBuffer(0).empty());
}

} // namespace
