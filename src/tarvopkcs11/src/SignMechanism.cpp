#include "SignMechanism.h"

#include "P11Exception.h"

namespace pkcs11
{
namespace mechanism
{

SignMechanism::SignMechanism() = default;
SignMechanism::~SignMechanism() = default;

MechanismMap SignMechanism::getMechanismMap()
{
    return tables::signature.getMechanismMap();
}

CK_MECHANISM_INFO &SignMechanism::lookupMechanismInfo(CK_MECHANISM_INFO &info, CK_FLAGS flags, CK_MECHANISM_TYPE type)
{
    return tables::signature.lookupMechanismInfo(info, flags, type);
}

std::shared_ptr<P11Mechanism> SignMechanism::freshCopy() const
{
    auto copy = std::make_shared<SignMechanism>();
    copyIdentityTo(*copy);
    return copy;
}

CK_MECHANISM_TYPE SignMechanism::getMechanismType(const std::string &algorithm)
{
    for (const MechanismDescription &row : tables::signature)
        if (algorithm == row.algorithm)
            return row.type;
    return CKM_VENDOR_DEFINED;
}

void SignMechanism::reset() {}

CK_ULONG SignMechanism::getOutputLength(CK_ULONG)
{
    return DEFAULT_SIGNATURE_LENGTH;
}

void SignMechanism::hashInit(CK_MECHANISM_PTR)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}
void SignMechanism::hashUpdate(unsigned char *const, CK_ULONG)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}
void SignMechanism::hashFinal(unsigned char *, CK_ULONG *)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}

void SignMechanism::encryptInit(CK_MECHANISM_PTR, const std::shared_ptr<P11Object> &, const std::shared_ptr<P11Token> &)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}
void SignMechanism::encryptUpdate(unsigned char *const, CK_ULONG, unsigned char *, CK_ULONG *)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}
void SignMechanism::encryptFinal(unsigned char *, CK_ULONG *)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}
void SignMechanism::decryptInit(CK_MECHANISM_PTR, const std::shared_ptr<P11Object> &, const std::shared_ptr<P11Token> &)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}
void SignMechanism::decryptUpdate(unsigned char *const, CK_ULONG, unsigned char *, CK_ULONG *)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}
void SignMechanism::decryptFinal(unsigned char *, CK_ULONG *)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}
void SignMechanism::signInit(CK_MECHANISM_PTR, const std::shared_ptr<P11Object> &, const std::shared_ptr<P11Token> &)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}
void SignMechanism::signUpdate(unsigned char *const, CK_ULONG)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}
void SignMechanism::signFinal(unsigned char *, CK_ULONG *)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}
void SignMechanism::signRecoverInit(CK_MECHANISM_PTR, const std::shared_ptr<P11Object> &,
                                    const std::shared_ptr<P11Token> &)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}
void SignMechanism::signRecover(unsigned char *const, CK_ULONG, unsigned char *, CK_ULONG *)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}
void SignMechanism::verifyInit(CK_MECHANISM_PTR, const std::shared_ptr<P11Object> &, const std::shared_ptr<P11Token> &)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}
void SignMechanism::verifyUpdate(unsigned char *const, CK_ULONG)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}
void SignMechanism::verifyFinal(unsigned char *, CK_ULONG)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}
void SignMechanism::verifyRecoverInit(CK_MECHANISM_PTR, const std::shared_ptr<P11Object> &,
                                      const std::shared_ptr<P11Token> &)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}
void SignMechanism::verifyRecover(unsigned char *const, CK_ULONG, unsigned char *, CK_ULONG *)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}
void SignMechanism::keyPairGenInit(CK_MECHANISM_PTR, const std::shared_ptr<P11Token> &)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}
void SignMechanism::keyPairGen(CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG, CK_ULONG *, CK_ULONG *)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}
void SignMechanism::secKeyGenInit(CK_MECHANISM_PTR, const std::shared_ptr<P11Token> &)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}
qv::Buffer SignMechanism::secKeyGen(CK_ATTRIBUTE_PTR, CK_ULONG)
{
    P11_THROW(CKR_MECHANISM_INVALID);
}

} // namespace mechanism
} // namespace pkcs11
