#include "RandomMechanism.h"

#include <algorithm>
#include <climits>

#include "P11Exception.h"
#include "P11Token.h"
#include "cryptoapi/SecureRandom.h"
#include "qv/Exception.h"

namespace pkcs11
{
namespace mechanism
{

namespace
{
// The generator takes counts of unsigned int; longer requests go in pieces.
constexpr CK_ULONG pieceLimit = UINT_MAX;

unsigned int pieceOf(CK_ULONG left)
{
    return static_cast<unsigned int>(std::min(left, pieceLimit));
}
} // namespace

RandomMechanism::RandomMechanism() : host_(std::make_unique<cryptoapi::SecureRandom>()) {}

RandomMechanism::RandomMechanism(std::unique_ptr<cryptoapi::SecureRandom> host) : host_(std::move(host)) {}

RandomMechanism::~RandomMechanism() = default;

void RandomMechanism::setSeed(const CK_BYTE *seed, CK_ULONG length)
{
    std::lock_guard<std::mutex> lock(hostLock_);
    do {
        const unsigned int piece = pieceOf(length);
        host_->setSeed(seed, piece);
        seed += piece;
        length -= piece;
    } while (length > 0);
}

void RandomMechanism::generateRandom(CK_BYTE_PTR buffer, CK_ULONG length, const std::shared_ptr<P11Token> &token)
{
    if (length == 0)
        P11_THROW(CKR_ARGUMENTS_BAD);
    if (token) {
        try {
            token->generateRandom(buffer, length);
            return;
        } catch (const qv::Exception &) {
            // The card could not deliver: the host generator does, and the
            // caller never learns of the card's failure.
        }
    }
    hostRandom(buffer, length);
}

void RandomMechanism::hostRandom(CK_BYTE_PTR buffer, CK_ULONG length)
{
    std::lock_guard<std::mutex> lock(hostLock_);
    try {
        while (length > 0) {
            const unsigned int piece = pieceOf(length);
            host_->nextBytes(buffer, piece);
            buffer += piece;
            length -= piece;
        }
    } catch (const qv::Exception &) {
        P11_THROW(CKR_FUNCTION_FAILED);
    }
}

} // namespace mechanism
} // namespace pkcs11
