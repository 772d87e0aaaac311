#ifndef APP_OBJECT_ICARDOBJECTREPOSITORY_H
#define APP_OBJECT_ICARDOBJECTREPOSITORY_H

#include <vector>

#include <boost/shared_ptr.hpp>

#include "app/object/IApplicationInfo.h"
#include "app/object/ICertificate.h"
#include "app/object/IDataObject.h"
#include "app/object/IKey.h"
#include "app/object/IPin.h"

namespace app
{
namespace object
{

// The card objects of an application; lists come in directory-file order,
// read from the card again on every call (the service keeps its own
// caches).
class QV_VISIBLE ICardObjectRepository
{
public:
    virtual ~ICardObjectRepository() = default;
    virtual void readCardObject(card::IChannel &channel, ICardObject &object) const = 0;
    virtual void writeCardObject(card::IChannel &channel, const ICardObject &object) const = 0;
    virtual void deleteCardObject(card::IChannel &channel, const ICardObject &object) const = 0;
    virtual boost::shared_ptr<IApplicationInfo> getApplicationInfo(card::IChannel &channel) const = 0;
    virtual std::vector<boost::shared_ptr<IPin>> getPins(card::IChannel &channel) const = 0;
    virtual std::vector<boost::shared_ptr<ICertificate>> getCertificates(card::IChannel &channel) const = 0;
    virtual std::vector<boost::shared_ptr<IDataObject>> getDataObjects(card::IChannel &channel) const = 0;
    virtual std::vector<boost::shared_ptr<IPrivateKey>> getPrivateKeys(card::IChannel &channel) const = 0;
    virtual std::vector<boost::shared_ptr<IPublicKey>> getPublicKeys(card::IChannel &channel) const = 0;
    virtual std::vector<boost::shared_ptr<ISecretKey>> getSecretKeys(card::IChannel &channel) const = 0;
};

// Makes new objects of an application; none is on the card until the
// repository writes it.
class QV_VISIBLE ICardObjectFactory
{
public:
    virtual ~ICardObjectFactory() = default;
    virtual boost::shared_ptr<ICertificate> createCertificate(ICertificate::CertificateType type,
                                                              const std::vector<AccessControlRule> &rules) const = 0;
    virtual boost::shared_ptr<IPublicKey> createPublicKey(IPublicKey::PublicKeyType type,
                                                          const std::vector<AccessControlRule> &rules) const = 0;
    virtual boost::shared_ptr<IPrivateKey> createPrivateKey(IPrivateKey::PrivateKeyType type,
                                                            const std::vector<AccessControlRule> &rules) const = 0;
    virtual boost::shared_ptr<ISecretKey> createSecretKey(ISecretKey::SecretKeyType type,
                                                          const std::vector<AccessControlRule> &rules) const = 0;
    virtual boost::shared_ptr<IDataObject> createDataObject(IDataObject::DataObjectType type,
                                                            const std::vector<AccessControlRule> &rules) const = 0;
};

} // namespace object
} // namespace app

#endif
