#ifndef APP_IAPPLICATION_H
#define APP_IAPPLICATION_H

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "app/IAccessControlled.h"
#include "qv/Visibility.h"

namespace card
{
class IChannel;
}

namespace app
{

class IInterceptionContext;
namespace crypto
{
class IMessageDigest;
class ISignature;
class ICipher;
class IRandom;
class IKeyPairGenerator;
} // namespace crypto

// A card application that an application plug-in offers. It crosses the
// plug-in boundary, so the order of its operations is fixed.
class QV_VISIBLE IApplication : public IAccessControlled
{
public:
    ~IApplication() override = default;
    // Forgets what was read from the card, so the next read goes to the card.
    virtual void clearCache() = 0;
    // The application identifier as raw bytes.
    virtual const std::string &getAID() const = 0;
    virtual void select(const card::IChannel &channel) const = 0;
    // Deletes every object of the application from the card.
    virtual void wipe(const card::IChannel &channel) = 0;
    // Hooks around the card steps of the service's card application.
    virtual void interceptionHook1(IInterceptionContext &context) = 0;
    virtual void interceptionHook2(IInterceptionContext &context) = 0;
    virtual void interceptionHook3(IInterceptionContext &context) = 0;
    // Kind 1 signature, 2 cipher algorithms; empty for other kinds.
    virtual std::vector<std::string> getSupportedAlgorithms(int kind) const = 0;
    virtual boost::shared_ptr<crypto::IMessageDigest> getMessageDigest(const std::string &oid) const = 0;
    virtual boost::shared_ptr<crypto::ISignature> getSignature(const std::string &oid) const = 0;
    virtual boost::shared_ptr<crypto::ICipher> getCipher(const std::string &oid) const = 0;
    virtual boost::shared_ptr<crypto::IRandom> getRandom() const = 0;
    virtual boost::shared_ptr<crypto::IKeyPairGenerator> getKeyPairGenerator(const std::string &oid) const = 0;
};

} // namespace app

#endif
