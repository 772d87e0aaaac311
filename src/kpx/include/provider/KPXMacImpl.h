#ifndef PROVIDER_KPXMACIMPL_H
#define PROVIDER_KPXMACIMPL_H

#include <algorithm>
#include <memory>
#include <string.h>

#include <type_traits>

#include <cryptopp/algparam.h>
#include <cryptopp/argnames.h>
#include <cryptopp/dmac.h>
#include <cryptopp/secblock.h>

#include "cryptoapi/Exceptions.h"
#include "cryptoapi/Keys.h"
#include "cryptoapi/MacSPI.h"
#include "cryptoapi/ParameterSpecs.h"
#include "qv/Buffer.h"

namespace cryptoapi
{

namespace symmetric
{
template <class MAC> struct IsDmac : std::false_type {
};
template <class BC> struct IsDmac<CryptoPP::DMAC<BC>> : std::true_type {
};
} // namespace symmetric

// MAC service over a Crypto++ MAC class (HMAC over a hash, DMAC over a
// block cipher). The library object wipes its key schedule itself.
template <class MAC> class KPXMacImpl final : public MacSPI
{
public:
    KPXMacImpl() = default;
    KPXMacImpl(const KPXMacImpl &) = delete;
    KPXMacImpl &operator=(const KPXMacImpl &) = delete;
    ~KPXMacImpl() override = default;

    unsigned char *spiDoFinal(unsigned int &length) override
    {
        length = spiGetMacLength();
        std::unique_ptr<unsigned char[]> out(new unsigned char[length ? length : 1]);
        mac.Final(out.get());
        return out.release();
    }

    unsigned int spiGetMacLength() override { return mac.DigestSize(); }

    void spiInit(const Key *key, const AlgorithmParameterSpec *spec) override
    {
        if (!key)
            QV_THROW(InvalidKeyException, "key is null");
        const auto *ivSpec = dynamic_cast<const IVParameterSpec *>(spec);
        if (spec && !ivSpec)
            QV_THROW(InvalidAlgorithmParameterException, "unknown parameter type.");
        // A wiping copy: released with zeros also when keying fails.
        const qv::Buffer bytes = key->getEncoded();
        if (ivSpec) {
            unsigned int length = 0;
            const unsigned char *iv = ivSpec->getIV(length);
            // The MAC's own IV length (none for these MACs), and never more
            // than the spec object holds.
            const std::size_t ivLength = std::min<std::size_t>(length, mac.IVSize());
            mac.SetKey(bytes.data(), bytes.size(),
                       CryptoPP::MakeParameters(
                           CryptoPP::Name::IV(),
                           CryptoPP::ConstByteArrayParameter(static_cast<const CryptoPP::byte *>(iv), ivLength, false),
                           false));
        } else {
            mac.SetKey(bytes.data(), bytes.size());
        }
        keyed_ = true;
    }

    void spiReset() override
    {
        // Without a key there is no message to drop.
        if (!keyed_)
            return;
        if constexpr (symmetric::IsDmac<MAC>::value) {
            // The library's restart of a DMAC finishes into a null buffer;
            // finishing into scratch space restarts it the same way.
            CryptoPP::SecByteBlock scratch(mac.DigestSize());
            mac.Final(scratch.data());
        } else {
            mac.Restart();
        }
    }

    void spiUpdate(const unsigned char *data, unsigned int length) override { mac.Update(data, length); }

    void spiUpdate(unsigned char byte) override { mac.Update(&byte, 1); }

private:
    MAC mac;
    bool keyed_ = false;
};

} // namespace cryptoapi

#endif
