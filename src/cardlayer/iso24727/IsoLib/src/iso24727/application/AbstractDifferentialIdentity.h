#ifndef ISO24727_APPLICATION_ABSTRACTDIFFERENTIALIDENTITY_H
#define ISO24727_APPLICATION_ABSTRACTDIFFERENTIALIDENTITY_H

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "iso24727/acl/AbstractAccessControlled.h"
#include "iso24727/application/IDifferentialIdentity.h"

namespace iso24727
{
namespace application
{

class AbstractCardApplication;

// The name a card object's identifier gives a DID: "noname" for no bytes,
// uppercase hexadecimal when a byte is zero, else the bytes themselves.
QV_VISIBLE std::string didNameFromBuffer(const qv::Buffer &identifier);

// Base of the DID protocols: keeps the protocol identifier and refuses, with
// code 6, every operation its protocol does not override.
class QV_VISIBLE AbstractDifferentialIdentity : public acl::AbstractAccessControlled, public IDifferentialIdentity
{
public:
    ~AbstractDifferentialIdentity() override = default;

    bool authenticate(card::IChannel &channel, const qv::Buffer &data, qv::Buffer &response) const override;
    void deauthenticate(card::IChannel &channel) const override;
    qv::Buffer encipher(card::IChannel &channel, const qv::Buffer &plainText) const override;
    qv::Buffer decipher(card::IChannel &channel, const qv::Buffer &cipherText) const override;
    qv::Buffer sign(card::IChannel &channel, const std::string &algorithm, const qv::Buffer &data) const override;
    bool verifySignature(card::IChannel &channel, const std::string &algorithm, const qv::Buffer &data,
                         const qv::Buffer &signature) const override;
    bool verifyCertificate(card::IChannel &channel, const qv::Buffer &certificate) const override;
    bool matchesProtocol(const std::string &protocol) const override;

    using IDifferentialIdentity::update;
    // An update without a channel.
    virtual void update(const std::vector<qv::Buffer> &markers, const qv::Buffer &qualifier);
    // Stores the DID on the card (after DIDCreate and DIDUpdate).
    virtual void write(card::IChannel &channel, AbstractCardApplication &application) const = 0;
    // Removes the DID's objects from the card (DIDDelete).
    virtual void destroy(card::IChannel &channel, AbstractCardApplication &application) const = 0;

    // What describe answered, with the time its reading of the card began
    // (the card held under the caller's transaction).
    struct Description {
        std::chrono::steady_clock::time_point begun;
        std::string protocol;
        qv::Buffer marker;
        std::string secondProtocol;
        qv::Buffer secondBuffer;
    };
    // Kept for the calls that asked before its reading began: for them it
    // is as fresh as a reading of their own.
    void keepDescription(Description description) const;
    // The kept description, when its reading began at or after asked.
    std::optional<Description> describedSince(std::chrono::steady_clock::time_point asked) const;

protected:
    explicit AbstractDifferentialIdentity(const std::string &protocol) : m_protocol(protocol) {}

    const std::string &protocolId() const { return m_protocol; }

private:
    const std::string m_protocol;
    mutable std::mutex m_describedLock;
    mutable std::optional<Description> m_described;
};

} // namespace application
} // namespace iso24727

#endif
