#ifndef CARD_CRYPTO_ISIGNATURE_H
#define CARD_CRYPTO_ISIGNATURE_H

#include <string>

#include "card/IChannel.h"
#include "card/service/KeyRef.h"
#include "qv/Buffer.h"
#include "qv/Visibility.h"

namespace card
{
namespace crypto
{

// A signature engine that works on the card through the channel given to
// each call.
class QV_VISIBLE ISignature
{
public:
    enum Mode { SIGN_MODE = 0, VERIFY_MODE = 1 };

    virtual ~ISignature() = default;
    // Refuses a mode the engine does not support.
    virtual void init(IChannel &channel, const service::KeyRef &key, Mode mode) = 0;
    virtual qv::Buffer sign(IChannel &channel, const qv::Buffer &data) const = 0;
    virtual bool verify(IChannel &channel, const qv::Buffer &data) const = 0;
    virtual const std::string getAlgorithm() const = 0;
};

} // namespace crypto
} // namespace card

#endif
