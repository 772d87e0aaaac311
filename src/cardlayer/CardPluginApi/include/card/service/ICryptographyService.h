#ifndef CARD_SERVICE_ICRYPTOGRAPHYSERVICE_H
#define CARD_SERVICE_ICRYPTOGRAPHYSERVICE_H

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "card/IBaseInterface.h"
#include "card/IChannel.h"
#include "card/crypto/IAuthentication.h"
#include "card/crypto/ICipher.h"
#include "card/crypto/IMessageDigest.h"
#include "card/crypto/ISignature.h"
#include "qv/Buffer.h"
#include "qv/Visibility.h"

namespace card
{
namespace service
{

// Card-side cryptography engines (service name "CryptographyService"). A name
// the service does not know raises UnsupportedAlgorithmException with it.
class QV_VISIBLE ICryptographyService : public virtual IBaseInterface
{
public:
    virtual boost::shared_ptr<crypto::IMessageDigest> getMessageDigest(const std::string &algorithm) const = 0;
    virtual boost::shared_ptr<crypto::ICipher> getCipher(const std::string &algorithm) const = 0;
    virtual boost::shared_ptr<crypto::ISignature> getSignature(const std::string &algorithm) const = 0;
    // Secure-messaging engine by scheme name ("GP SM", "HALCYTE SM").
    virtual boost::shared_ptr<crypto::IAuthentication> getAuthentication(const std::string &scheme) const = 0;
    // Random bytes from the card.
    virtual qv::Buffer getChallenge(IChannel &channel, std::uint64_t length) const = 0;
};

} // namespace service
} // namespace card

#endif
