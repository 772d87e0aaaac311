#ifndef APP_PKCS15_IMPL_GENERATORS_H
#define APP_PKCS15_IMPL_GENERATORS_H

#include <cstddef>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "app/crypto/Engines.h"
#include "qv/Buffer.h"

namespace card
{
namespace service
{
class ICryptographyService;
}
} // namespace card

namespace app
{
namespace pkcs15
{

class P15Application;

namespace impl
{

// Generates an RSA key pair on the card for two new key objects of the
// application: a free reference pair, both entries, both key files, then
// the generation. A failure after the references were given removes what
// this call wrote, so the objects can be generated into again.
class RsaKeyPairGenerator : public crypto::IKeyPairGenerator
{
public:
    explicit RsaKeyPairGenerator(const boost::shared_ptr<const P15Application> &application);

    void generate(card::IChannel &channel, const boost::shared_ptr<app::object::IPrivateKey> &privateKey,
                  const boost::shared_ptr<app::object::IPublicKey> &publicKey) const override;

private:
    // Held weakly: the generator does not keep the application alive.
    boost::weak_ptr<const P15Application> application;
};

// Random bytes: the card's challenge.
class RandomGenerator : public crypto::IRandom
{
public:
    explicit RandomGenerator(const boost::shared_ptr<const card::service::ICryptographyService> &service);

    qv::Buffer generateRandom(card::IChannel &channel, std::size_t length) override;

private:
    boost::shared_ptr<const card::service::ICryptographyService> cryptographyService;
};

} // namespace impl
} // namespace pkcs15
} // namespace app

#endif
