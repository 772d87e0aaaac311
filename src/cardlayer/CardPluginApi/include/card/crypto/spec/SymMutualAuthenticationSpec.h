#ifndef CARD_CRYPTO_SPEC_SYMMUTUALAUTHENTICATIONSPEC_H
#define CARD_CRYPTO_SPEC_SYMMUTUALAUTHENTICATIONSPEC_H

#include <string>

#include "card/crypto/spec/IAuthenticationSpec.h"
#include "card/service/KeyRef.h"
#include "qv/Buffer.h"
#include "qv/Visibility.h"

namespace card
{
namespace crypto
{
namespace spec
{

// Keys and identities of a symmetric mutual authentication. Keys and the
// key reference's bytes sit in wiping buffers.
class QV_VISIBLE SymMutualAuthenticationSpec : public IAuthenticationSpec
{
public:
    // Session keys derived from a master key; the two session keys stay empty.
    SymMutualAuthenticationSpec(const qv::Buffer &masterKey, const service::KeyRef &keyRef,
                                const std::string &terminalId, const std::string &cardId);
    // Given session keys; the master key stays empty.
    SymMutualAuthenticationSpec(const qv::Buffer &encryptionKey, const qv::Buffer &macKey,
                                const service::KeyRef &keyRef, const std::string &terminalId,
                                const std::string &cardId);

    const qv::Buffer &getMasterKey() const { return masterKey; }
    const qv::Buffer &getEncryptionKey() const { return encryptionKey; }
    const qv::Buffer &getMacKey() const { return macKey; }
    const service::KeyRef &getKeyRef() const { return keyRef; }
    const std::string &getTerminalId() const { return terminalId; }
    const std::string &getCardId() const { return cardId; }

private:
    qv::Buffer masterKey;
    qv::Buffer encryptionKey;
    qv::Buffer macKey;
    service::KeyRef keyRef;
    std::string terminalId;
    std::string cardId;
};

} // namespace spec
} // namespace crypto
} // namespace card

#endif
