#ifndef TARVO_APPLET_IMPL_RSAENGINES_H
#define TARVO_APPLET_IMPL_RSAENGINES_H

#include <cstdint>
#include <string>

#include "card/IChannel.h"
#include "card/crypto/ICipher.h"
#include "card/crypto/ISignature.h"
#include "card/service/KeyRef.h"
#include "qv/Buffer.h"

namespace tarvo
{
namespace qvapplet
{

class TarvoQVApplet;

namespace impl
{

// Signs with an RSA private key of the applet through INTERNAL AUTHENTICATE.
// The data go to the card unchanged: hashing and the DigestInfo are the
// caller's. Holds the service's command object without owning it, so it
// must not outlive the service.
class RsaSignatureEngine final : public card::crypto::ISignature
{
public:
    explicit RsaSignatureEngine(TarvoQVApplet *appletCommands);
    ~RsaSignatureEngine() override;

    // Only the sign mode, and a key number up to FF without the bits 20 and
    // 40; a refusal keeps the earlier key.
    void init(card::IChannel &channel, const card::service::KeyRef &key, Mode mode) override;
    qv::Buffer sign(card::IChannel &channel, const qv::Buffer &data) const override;
    bool verify(card::IChannel &channel, const qv::Buffer &data) const override;
    const std::string getAlgorithm() const override;

private:
    TarvoQVApplet *commands;
    std::string algorithm;
    std::uint8_t keyNumber = 0;
    bool ready = false;
};

// Deciphers with an RSA private key of the applet; the cryptogram goes to
// the card behind the padding-indicator byte 81.
class RsaCipherEngine final : public card::crypto::ICipher
{
public:
    explicit RsaCipherEngine(TarvoQVApplet *appletCommands);
    ~RsaCipherEngine() override;

    // Only the decipher mode, and a key number as for the signature engine.
    void init(card::IChannel &channel, const card::service::KeyRef &key, Mode mode) override;
    qv::Buffer decipher(card::IChannel &channel, const qv::Buffer &cryptogram) const override;
    qv::Buffer encipher(card::IChannel &channel, const qv::Buffer &data) const override;
    const std::string getAlgorithm() const override;

private:
    TarvoQVApplet *commands;
    std::string algorithm;
    std::uint8_t keyNumber = 0;
    bool ready = false;
};

} // namespace impl
} // namespace qvapplet
} // namespace tarvo

#endif
