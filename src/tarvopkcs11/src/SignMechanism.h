#ifndef TARVOPKCS11_SIGNMECHANISM_H
#define TARVOPKCS11_SIGNMECHANISM_H

#include <memory>
#include <string>

#include "MechanismTables.h"
#include "P11Mechanism.h"
#include "qv/Buffer.h"

namespace pkcs11
{
namespace mechanism
{

// RSA signatures by the card: the data is collected on the host, hashed
// and wrapped in a DigestInfo for the hash-and-sign types, and the card
// signs the result with the private key's DID. The key never leaves the
// card. Token and key are held weakly, so a card pulled during an
// operation ends it with CKR_OPERATION_NOT_INITIALIZED.
class SignMechanism : public P11Mechanism
{
public:
    SignMechanism();
    ~SignMechanism() override;

    static MechanismMap getMechanismMap();
    static CK_MECHANISM_INFO &lookupMechanismInfo(CK_MECHANISM_INFO &info, CK_FLAGS flags, CK_MECHANISM_TYPE type);
    // The type of the first row whose OID text is the given one;
    // CKM_VENDOR_DEFINED when there is none.
    static CK_MECHANISM_TYPE getMechanismType(const std::string &algorithm);

    // Ends the operation: references dropped, collected data wiped, the
    // signature length back to its default.
    void reset() override;
    // The signature length: the partner public key's modulus length, the
    // card's own answer once a signature was longer, else the default.
    CK_ULONG getOutputLength(CK_ULONG inputLength) override;

    void signInit(CK_MECHANISM_PTR pMechanism, const std::shared_ptr<P11Object> &key,
                  const std::shared_ptr<P11Token> &token) override;
    // Appends the part; a zero-length part changes nothing.
    void signUpdate(unsigned char *const pPart, CK_ULONG ulPartLen) override;
    // *pulSignatureLen is the buffer's size on entry. A card signature
    // longer than that is CKR_BUFFER_TOO_SMALL with its length in
    // *pulSignatureLen; the operation then keeps its data and a retry signs
    // again. Every other outcome ends the operation.
    void signFinal(unsigned char *pSignature, CK_ULONG *pulSignatureLen) override;

    // The bytes collected so far, and a way back to an earlier length: a
    // single-part call that fed its data and then met a too-small buffer
    // takes its data out again.
    CK_ULONG getCollectedLength() const { return static_cast<CK_ULONG>(collectedLength_); }
    void truncateCollected(CK_ULONG length);

    std::shared_ptr<P11Mechanism> freshCopy() const override;

protected:
    // The signature length before signInit has read it from the key.
    static constexpr CK_ULONG DEFAULT_SIGNATURE_LENGTH = 512;

private:
    std::weak_ptr<P11Token> token_;
    std::weak_ptr<P11Object> key_;
    CK_ULONG maxLength_ = DEFAULT_SIGNATURE_LENGTH;
    // The data in the first collectedLength_ bytes; the storage grows by
    // doubling, so many small parts cost linear time, and every storage
    // left behind is wiped as it goes.
    qv::Buffer collected_;
    std::size_t collectedLength_ = 0;
};

} // namespace mechanism
} // namespace pkcs11

#endif
