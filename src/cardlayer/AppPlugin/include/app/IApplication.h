#ifndef APP_IAPPLICATION_H
#define APP_IAPPLICATION_H

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "app/AccessControl.h"
#include "app/IInterceptionContext.h"
#include "app/crypto/Engines.h"
#include "app/object/ICardObjectRepository.h"

namespace card
{
class IChannel;
}

namespace app
{

// A card application of an application plug-in. The same object is its
// card-object repository and factory; its access rules are the
// application's own.
class QV_VISIBLE IApplication : public IAccessControlled
{
public:
    // Kinds of getSupportedAlgorithms.
    enum : int { SIGNATURE_ALGORITHMS = 1, CIPHER_ALGORITHMS = 2 };

    ~IApplication() override = default;
    // Forgets the directory files and object lists read so far.
    virtual void clearCache() = 0;
    // The application identifier bytes.
    virtual const std::string &getAID() const = 0;
    virtual void select(card::IChannel &channel) const = 0;
    // Deletes every object of the application from the card.
    virtual void wipe(card::IChannel &channel) = 0;
    // Hooks the service forwards from its card application.
    virtual void interceptionHook1(IInterceptionContext &context) const = 0;
    virtual void interceptionHook2(IInterceptionContext &context) const = 0;
    virtual void interceptionHook3(IInterceptionContext &context) const = 0;
    virtual std::vector<std::string> getSupportedAlgorithms(int kind) const = 0;
    virtual boost::shared_ptr<crypto::IMessageDigest> getMessageDigest(const std::string &oid) const = 0;
    // An algorithm the application does not offer is refused with an
    // exception of the ApplicationException family.
    virtual boost::shared_ptr<crypto::ISignature> getSignature(const std::string &oid) const = 0;
    virtual boost::shared_ptr<crypto::ICipher> getCipher(const std::string &oid) const = 0;
    virtual boost::shared_ptr<crypto::IRandom> getRandom() const = 0;
    virtual boost::shared_ptr<crypto::IKeyPairGenerator> getKeyPairGenerator(const std::string &oid) const = 0;
};

} // namespace app

#endif
