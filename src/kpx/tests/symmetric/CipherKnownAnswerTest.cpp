// Known answers from OpenSSL and Python's cryptography (data/make_vectors.py)
// for every cipher family and mode, run through the public Cipher engine.
#include <memory>

#include <gtest/gtest.h>

#include "SymmetricTestSupport.h"
#include "cryptoapi/Cipher.h"
#include "cryptoapi/KeySpecs.h"
#include "cryptoapi/ParameterSpecs.h"

using namespace cryptoapi;
using namespace symtest;

namespace
{

struct Vector {
    std::string name;
    int effectiveBits;
    Bytes key, iv, plain, cipher;
};

// GoogleTest would print the raw bytes otherwise, padding included.
void PrintTo(const Vector &v, std::ostream *os)
{
    *os << v.name << " " << toHex(v.key);
}

std::vector<Vector> loadVectors()
{
    std::vector<Vector> vectors;
    for (const auto &row : readRows(SYMMETRIC_TEST_DATA "/cipher_kat.txt"))
        vectors.push_back({row[0], std::stoi(row[1]), hex(row[2]), hex(row[3]), hex(row[4]), hex(row[5])});
    return vectors;
}

class CipherKnownAnswer : public testing::TestWithParam<Vector>
{
protected:
    std::unique_ptr<Cipher> engine(CipherSPI::OpMode mode)
    {
        const Vector &v = GetParam();
        std::unique_ptr<Cipher> cipher(Cipher::getInstance(v.name));
        const std::string family = v.name.substr(0, v.name.find('/'));
        SecretKeySpec key(v.key.data(), static_cast<unsigned int>(v.key.size()), family);
        if (v.effectiveBits) {
            RC2ParameterSpec spec(v.effectiveBits, v.iv.data(), static_cast<unsigned int>(v.iv.size()));
            cipher->init(mode, &key, nullptr, &spec);
        } else if (!v.iv.empty()) {
            IVParameterSpec spec(v.iv.data(), static_cast<unsigned int>(v.iv.size()));
            cipher->init(mode, &key, nullptr, &spec);
        } else {
            cipher->init(mode, &key);
        }
        cipher->setPadding("NOPADDING");
        return cipher;
    }

    // Feeds the input in pieces of growing odd sizes, the rest with doFinal.
    static Bytes inPieces(Cipher &cipher, const Bytes &input)
    {
        Bytes out;
        std::size_t at = 0;
        for (unsigned int piece = 1; at + piece < input.size(); piece += 2) {
            unsigned int length = 0;
            Bytes part = take(cipher.update(input.data() + at, piece, length), length);
            out.insert(out.end(), part.begin(), part.end());
            at += piece;
        }
        unsigned int length = 0;
        Bytes last =
            take(cipher.doFinal(length, input.data() + at, static_cast<unsigned int>(input.size() - at)), length);
        out.insert(out.end(), last.begin(), last.end());
        return out;
    }
};

TEST_P(CipherKnownAnswer, EncryptsInOneCall)
{
    const Vector &v = GetParam();
    auto cipher = engine(CipherSPI::ENCRYPT_MODE);
    unsigned int length = 0;
    Bytes out = take(cipher->doFinal(length, v.plain.data(), static_cast<unsigned int>(v.plain.size())), length);
    EXPECT_EQ(toHex(out), toHex(v.cipher));
}

TEST_P(CipherKnownAnswer, DecryptsInOneCall)
{
    const Vector &v = GetParam();
    auto cipher = engine(CipherSPI::DECRYPT_MODE);
    unsigned int length = 0;
    Bytes out = take(cipher->doFinal(length, v.cipher.data(), static_cast<unsigned int>(v.cipher.size())), length);
    EXPECT_EQ(toHex(out), toHex(v.plain));
}

TEST_P(CipherKnownAnswer, PiecesGiveTheSameBytesAndMessagesRestart)
{
    const Vector &v = GetParam();
    auto encrypt = engine(CipherSPI::ENCRYPT_MODE);
    EXPECT_EQ(toHex(inPieces(*encrypt, v.plain)), toHex(v.cipher));
    // The second message starts again from the IV.
    EXPECT_EQ(toHex(inPieces(*encrypt, v.plain)), toHex(v.cipher));
    auto decrypt = engine(CipherSPI::DECRYPT_MODE);
    EXPECT_EQ(toHex(inPieces(*decrypt, v.cipher)), toHex(v.plain));
}

std::string vectorName(const testing::TestParamInfo<Vector> &info)
{
    std::string name = info.param.name + "_" + std::to_string(info.param.key.size() * 8) + "_" +
                       std::to_string(info.param.plain.size()) + "_" + std::to_string(info.index);
    for (char &c : name) {
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Published, CipherKnownAnswer, testing::ValuesIn(loadVectors()), vectorName);

} // namespace
