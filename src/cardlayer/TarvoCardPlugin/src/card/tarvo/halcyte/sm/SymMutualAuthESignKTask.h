#ifndef CARD_TARVO_HALCYTE_SM_SYMMUTUALAUTHESIGNKTASK_H
#define CARD_TARVO_HALCYTE_SM_SYMMUTUALAUTHESIGNKTASK_H

#include <cstddef>
#include <cstdint>

#include "card/IChannel.h"
#include "card/tarvo/halcyte/AbstractHalcyte3xCard.h"
#include "card/tarvo/halcyte/sm/SmParameters.h"
#include "qv/Buffer.h"

namespace card
{
namespace tarvo
{
namespace halcyte
{
namespace sm
{

// The two keys of the derivation KDF(seed, 1) and KDF(seed, 2): SHA-1 of the
// seed and the counter, first 16 bytes, odd parity, as two-key triple DES.
KeySpecSet deriveKeys(const qv::Buffer &seed);

// Symmetric device authentication with key exchange: GET CHALLENGE, then one
// MUTUAL AUTHENTICATE; the session keys come from both sides' key halves.
// Stateless; every secret lives in a wiping buffer.
class SymMutualAuthESignKTask : public KeyNegotiationData
{
public:
    SymMutualAuthESignKTask() = default;
    ~SymMutualAuthESignKTask() override;

    // An empty result when the card's answer does not check out; throws for
    // empty parameters and passes the card commands' exceptions through.
    virtual KeyNegotiationResult execute(AbstractHalcyte3xCard *card, IChannel &channel,
                                         const SymMutualAuthESignKData &data) const;

protected:
    // The host's random values (K.IFD, then RND.IFD), from the system-seeded
    // generator.
    virtual qv::Buffer drawRandom(std::size_t length) const;
};

} // namespace sm
} // namespace halcyte
} // namespace tarvo
} // namespace card

#endif
