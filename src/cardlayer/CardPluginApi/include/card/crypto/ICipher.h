#ifndef CARD_CRYPTO_ICIPHER_H
#define CARD_CRYPTO_ICIPHER_H

#include <string>

#include "card/IChannel.h"
#include "card/service/KeyRef.h"
#include "qv/Buffer.h"
#include "qv/Visibility.h"

namespace card
{
namespace crypto
{

// A cipher that works on the card through the channel given to each call.
class QV_VISIBLE ICipher
{
public:
    enum Mode { ENCIPHER_MODE = 0, DECIPHER_MODE = 1 };

    virtual ~ICipher() = default;
    // Refuses a mode the engine does not support.
    virtual void init(IChannel &channel, const service::KeyRef &key, Mode mode) = 0;
    virtual qv::Buffer decipher(IChannel &channel, const qv::Buffer &data) const = 0;
    virtual qv::Buffer encipher(IChannel &channel, const qv::Buffer &data) const = 0;
    // The algorithm name the engine was made for.
    virtual const std::string getAlgorithm() const = 0;
};

} // namespace crypto
} // namespace card

#endif
