#ifndef PROVIDER_KPXDMAC_H
#define PROVIDER_KPXDMAC_H

#include <string.h>

#include <string>

#include <cryptopp/cbcmac.h>
#include <cryptopp/misc.h>
#include <cryptopp/secblock.h>
#include <cryptopp/seckey.h>

namespace cryptoapi
{

namespace symmetric
{

// DMAC over a block cipher T: the message, padded, is CBC-MACed under a
// first subkey and the result encrypted once more under a second. Crypto++'s
// own DMAC derives one-block subkeys but keys the cipher with T's full key
// length, so for ciphers whose key is longer than a block (two- and
// three-key triple DES) it reads past its subkey buffer and the tag depends
// on heap contents. Here each subkey has the full length L that Crypto++
// asks of T for a one-block key (StaticGetValidKeyLength(BLOCKSIZE)).
//
// Subkey layout: block j of subkey i (i = 0 for the CBC-MAC, 1 for the final
// encryption) is the caller's key encrypting the counter block that is all
// zeros but for its last byte, i, and the byte before it, j; the subkey is
// the first L bytes of blocks 0, 1, ... For j = 0 these are the blocks
// Crypto++ computes (E(0...00), E(0...01)), so for ciphers whose subkey fits
// in one block (DES, RC2, RC5) the tags are Crypto++'s.
// Padding as Crypto++'s: p bytes of value p, 1 <= p <= BLOCKSIZE.
template <class T> class DmacBase : public CryptoPP::SameKeyLengthAs<T>, public CryptoPP::MessageAuthenticationCode
{
public:
    CRYPTOPP_CONSTANT(DIGESTSIZE = T::BLOCKSIZE);
    static std::string StaticAlgorithmName() { return std::string("DMAC(") + T::StaticAlgorithmName() + ")"; }

    DmacBase() = default;

    unsigned int DigestSize() const override { return DIGESTSIZE; }

    void UncheckedSetKey(const CryptoPP::byte *key, unsigned int length,
                         const CryptoPP::NameValuePairs &params) override
    {
        typename T::Encryption derive(key, length);
        // Wiped when released.
        CryptoPP::SecByteBlock first(subkeyBlocks * BLOCK), second(subkeyBlocks * BLOCK);
        deriveSubkey(derive, 0, first);
        deriveSubkey(derive, 1, second);
        mac1_.SetKey(first, subkeyLength, params);
        f2_.SetKey(second, subkeyLength, params);
        counter_ = 0;
    }

    void Update(const CryptoPP::byte *input, size_t length) override
    {
        mac1_.Update(input, length);
        counter_ = static_cast<unsigned int>((counter_ + length) % BLOCK);
    }

    // A null buffer of size 0 (HashTransformation::Restart) only restarts.
    void TruncatedFinal(CryptoPP::byte *mac, size_t size) override
    {
        ThrowIfInvalidTruncatedSize(size);
        CryptoPP::byte pad[BLOCK];
        const CryptoPP::byte padByte = CryptoPP::byte(BLOCK - counter_);
        memset(pad, padByte, padByte);
        mac1_.Update(pad, padByte);
        CryptoPP::FixedSizeSecBlock<CryptoPP::byte, BLOCK> tag;
        mac1_.Final(tag);
        f2_.ProcessBlock(tag);
        if (size)
            memcpy(mac, tag, size);
        counter_ = 0;
    }

private:
    static constexpr unsigned int BLOCK = T::BLOCKSIZE;
    static constexpr unsigned int subkeyLength = T::StaticGetValidKeyLength(T::BLOCKSIZE);
    static constexpr unsigned int subkeyBlocks = (subkeyLength + BLOCK - 1) / BLOCK;
    static_assert(BLOCK >= 2 && subkeyBlocks <= 256, "counter block layout needs two bytes");

    static void deriveSubkey(typename T::Encryption &cipher, CryptoPP::byte which, CryptoPP::SecByteBlock &out)
    {
        for (unsigned int j = 0; j < subkeyBlocks; ++j) {
            CryptoPP::byte *block = out.data() + j * BLOCK;
            memset(block, 0, BLOCK);
            block[BLOCK - 2] = CryptoPP::byte(j);
            block[BLOCK - 1] = which;
            cipher.ProcessBlock(block);
        }
    }

    CryptoPP::CBC_MAC<T> mac1_;
    typename T::Encryption f2_;
    unsigned int counter_ = 0;
};

template <class T> using Dmac = CryptoPP::MessageAuthenticationCodeFinal<DmacBase<T>>;

} // namespace symmetric

} // namespace cryptoapi

#endif
