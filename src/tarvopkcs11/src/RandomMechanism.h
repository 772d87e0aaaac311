#ifndef TARVOPKCS11_RANDOMMECHANISM_H
#define TARVOPKCS11_RANDOMMECHANISM_H

#include <memory>
#include <mutex>
#include <vector>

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
// delivers them, otherwise from the host generators, which alone are seeded.
// One instance serves every slot. The host side is a few generators, each
// under a lock of its own, so that threads drawing at once do not queue on
// one lock; a seed is mixed into every one of them.
class RandomMechanism
{
public:
    // Over default generators of the cryptography library.
    RandomMechanism();
    // Over the given generator alone (a test seam).
    explicit RandomMechanism(std::unique_ptr<cryptoapi::SecureRandom> host);
    RandomMechanism(const RandomMechanism &) = delete;
    RandomMechanism &operator=(const RandomMechanism &) = delete;
    virtual ~RandomMechanism();

    // Mixes the bytes into every host generator; the card is never seeded.
    void setSeed(const CK_BYTE *seed, CK_ULONG length);

    // Fills length bytes: from the token's card, or, without a token or when
    // the card fails in any way, from the host generator. Length 0 raises
    // CKR_ARGUMENTS_BAD, a failing host generator CKR_FUNCTION_FAILED.
    void generateRandom(CK_BYTE_PTR buffer, CK_ULONG length, const std::shared_ptr<P11Token> &token);
    // The card step alone: true when the token's card filled the buffer,
    // false when it failed in any way (the buffer is then to be filled by
    // the host). Length 0 raises CKR_ARGUMENTS_BAD.
    bool cardRandom(CK_BYTE_PTR buffer, CK_ULONG length, const std::shared_ptr<P11Token> &token);

private:
    void hostRandom(CK_BYTE_PTR buffer, CK_ULONG length);

    struct Host {
        std::mutex lock;
        std::unique_ptr<cryptoapi::SecureRandom> generator;
    };
    std::vector<std::unique_ptr<Host>> hosts_;
};

} // namespace mechanism
} // namespace pkcs11

#endif
