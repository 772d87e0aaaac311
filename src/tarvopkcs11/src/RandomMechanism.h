#ifndef TARVOPKCS11_RANDOMMECHANISM_H
#define TARVOPKCS11_RANDOMMECHANISM_H

#include <memory>
#include <mutex>

#include "Pkcs11Types.h"

namespace cryptoapi
{
class SecureRandom;
} // namespace cryptoapi

namespace pkcs11
{

class P11Token;

namespace mechanism
{

// The module's random numbers: from the card of the session's token when it
// delivers them, otherwise from one host generator, which alone is seeded.
// One instance serves every slot; the host generator is used under a lock
// of its own, since calls for different slots and seeding reach it at once.
class RandomMechanism
{
public:
    // Over the default generator of the cryptography library.
    RandomMechanism();
    // Over the given generator (a test seam).
    explicit RandomMechanism(std::unique_ptr<cryptoapi::SecureRandom> host);
    RandomMechanism(const RandomMechanism &) = delete;
    RandomMechanism &operator=(const RandomMechanism &) = delete;
    virtual ~RandomMechanism();

    // Mixes the bytes into the host generator; the card is never seeded.
    void setSeed(const CK_BYTE *seed, CK_ULONG length);

    // Fills length bytes: from the token's card, or, without a token or when
    // the card fails in any way, from the host generator. Length 0 raises
    // CKR_ARGUMENTS_BAD, a failing host generator CKR_FUNCTION_FAILED.
    void generateRandom(CK_BYTE_PTR buffer, CK_ULONG length, const std::shared_ptr<P11Token> &token);

private:
    void hostRandom(CK_BYTE_PTR buffer, CK_ULONG length);

    std::mutex hostLock_;
    std::unique_ptr<cryptoapi::SecureRandom> host_;
};

} // namespace mechanism
} // namespace pkcs11

#endif
