#ifndef CARD_CRYPTO_IMESSAGEDIGEST_H
#define CARD_CRYPTO_IMESSAGEDIGEST_H

#include "qv/Visibility.h"

namespace card
{
namespace crypto
{

// Result type of ICryptographyService::getMessageDigest; no card service
// makes one, so it has no operations.
class QV_VISIBLE IMessageDigest
{
public:
    virtual ~IMessageDigest() = default;
};

} // namespace crypto
} // namespace card

#endif
