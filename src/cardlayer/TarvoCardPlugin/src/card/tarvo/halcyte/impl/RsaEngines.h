#ifndef CARD_TARVO_HALCYTE_IMPL_RSAENGINES_H
#define CARD_TARVO_HALCYTE_IMPL_RSAENGINES_H

#include <cstdint>
#include <string>

#include "card/IChannel.h"
#include "card/crypto/ICipher.h"
#include "card/crypto/ISignature.h"
#include "card/service/KeyRef.h"
#include "qv/Buffer.h"

namespace card
{
namespace tarvo
{
namespace halcyte
{

class AbstractHalcyte3xCard;

namespace impl
{

// Deciphers with an RSA private key on a Halcyte card. The engine holds the
// card without owning it: it must not outlive the service that made it.
class RsaCipherEngine final : public crypto::ICipher
{
public:
    explicit RsaCipherEngine(const AbstractHalcyte3xCard *halcyteCard);
    ~RsaCipherEngine() override;

    // Only the decipher mode; a refused mode keeps the earlier key.
    void init(IChannel &channel, const service::KeyRef &key, Mode mode) override;
    // Sets the card's security environment for the key, then lets the card
    // decipher; the answer comes back unchanged.
    qv::Buffer decipher(IChannel &channel, const qv::Buffer &cryptogram) const override;
    qv::Buffer encipher(IChannel &channel, const qv::Buffer &data) const override;
    const std::string getAlgorithm() const override;

private:
    const AbstractHalcyte3xCard *card;
    std::int32_t state = 0;
    std::string algorithm;
    service::KeyRef keyRef;
};

// Signs with an RSA private key on a Halcyte card through INTERNAL
// AUTHENTICATE. The data go to the card as they are: hashing and the
// DigestInfo are the caller's.
class RsaSignatureEngine final : public crypto::ISignature
{
public:
    explicit RsaSignatureEngine(const AbstractHalcyte3xCard *halcyteCard);
    ~RsaSignatureEngine() override;

    // Only the sign mode; a refused mode keeps the earlier key.
    void init(IChannel &channel, const service::KeyRef &key, Mode mode) override;
    qv::Buffer sign(IChannel &channel, const qv::Buffer &data) const override;
    bool verify(IChannel &channel, const qv::Buffer &data) const override;
    const std::string getAlgorithm() const override;

private:
    const AbstractHalcyte3xCard *card;
    std::int32_t state = 0;
    std::string algorithm;
    service::KeyRef keyRef;
};

} // namespace impl
} // namespace halcyte
} // namespace tarvo
} // namespace card

#endif
