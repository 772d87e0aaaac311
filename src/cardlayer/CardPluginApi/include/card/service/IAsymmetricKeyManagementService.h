#ifndef CARD_SERVICE_IASYMMETRICKEYMANAGEMENTSERVICE_H
#define CARD_SERVICE_IASYMMETRICKEYMANAGEMENTSERVICE_H

#include <utility>

#include "card/IBaseInterface.h"
#include "card/IChannel.h"
#include "card/crypto/spec/KeySpec.h"
#include "card/service/KeyRef.h"
#include "qv/Buffer.h"
#include "qv/Visibility.h"

namespace card
{
namespace service
{

// Key pairs on the card (service name "AsymmetricKeyManagementService").
class QV_VISIBLE IAsymmetricKeyManagementService : public virtual IBaseInterface
{
public:
    // The public key reference before the private one.
    virtual void generateKeyPair(IChannel &channel, const KeyRef &publicKey, const KeyRef &privateKey) const = 0;
    virtual void deletePrivateKey(IChannel &channel, const KeyRef &key) const = 0;
    virtual void deletePublicKey(IChannel &channel, const KeyRef &key) const = 0;
    // The public exponent first, the modulus second.
    virtual std::pair<qv::Buffer, qv::Buffer> readPublicKey(IChannel &channel, const KeyRef &key) const = 0;
    virtual void writePrivateKey(IChannel &channel, const KeyRef &key,
                                 const crypto::spec::PrivateKeySpec &spec) const = 0;
    virtual void writePublicKey(IChannel &channel, const KeyRef &key,
                                const crypto::spec::PublicKeySpec &spec) const = 0;
};

} // namespace service
} // namespace card

#endif
