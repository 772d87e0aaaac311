#ifndef ISO24727_APPLICATION_IDIFFERENTIALIDENTITY_H
#define ISO24727_APPLICATION_IDIFFERENTIALIDENTITY_H

#include <string>
#include <vector>

#include "iso24727/acl/IAccessControlled.h"

namespace card
{
class IChannel;
}

namespace iso24727
{
namespace application
{

// A named authentication or key object of a card application. Held by
// boost::shared_ptr; connections call it on their channel.
class QV_VISIBLE IDifferentialIdentity : public virtual acl::IAccessControlled
{
public:
    ~IDifferentialIdentity() override = default;

    // Both protocol outputs receive the DID's protocol identifier; the
    // buffers are the protocol's.
    virtual void describe(card::IChannel &channel, std::string &protocol, qv::Buffer &marker,
                          std::string &secondProtocol, qv::Buffer &secondBuffer) const = 0;
    virtual void update(card::IChannel &channel, const std::vector<qv::Buffer> &markers,
                        const qv::Buffer &qualifier) = 0;
    virtual bool authenticate(card::IChannel &channel, const qv::Buffer &data, qv::Buffer &response) const = 0;
    virtual void deauthenticate(card::IChannel &channel) const = 0;
    virtual qv::Buffer encipher(card::IChannel &channel, const qv::Buffer &plainText) const = 0;
    virtual qv::Buffer decipher(card::IChannel &channel, const qv::Buffer &cipherText) const = 0;
    virtual qv::Buffer sign(card::IChannel &channel, const std::string &algorithm, const qv::Buffer &data) const = 0;
    virtual bool verifySignature(card::IChannel &channel, const std::string &algorithm, const qv::Buffer &data,
                                 const qv::Buffer &signature) const = 0;
    virtual bool verifyCertificate(card::IChannel &channel, const qv::Buffer &certificate) const = 0;
    virtual const std::string &getName() const = 0;
    // An empty protocol matches every DID.
    virtual bool matchesProtocol(const std::string &protocol) const = 0;
};

} // namespace application
} // namespace iso24727

#endif
