#ifndef CARD_CRYPTO_SPEC_KEYSPEC_H
#define CARD_CRYPTO_SPEC_KEYSPEC_H

#include "qv/Visibility.h"

namespace card
{
namespace crypto
{
namespace spec
{

// Bases of the key records that key import takes; implementations cast
// them to the kind they expect.
class QV_VISIBLE KeySpec
{
public:
    virtual ~KeySpec() = default;
};

class QV_VISIBLE PrivateKeySpec : public KeySpec
{
};

class QV_VISIBLE PublicKeySpec : public KeySpec
{
};

} // namespace spec
} // namespace crypto
} // namespace card

#endif
