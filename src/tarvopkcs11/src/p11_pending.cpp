// The entry functions whose bodies are not built yet: each logs its
// arguments and answers CKR_FUNCTION_NOT_SUPPORTED. A function moves to its
// topic's source file when its body is built.

#include "EntryFrame.h"
#include "P11Log.h"
#include "tarvopkcs11.h"

using pkcs11::P11Log;
namespace entry = pkcs11::entry;

// The module's exports (the version script keeps only these).
#pragma GCC visibility push(default)
extern "C" {

CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism)
{
    P11Log log(P11Log::moduleName, "C_DigestInit");
    log.addUlongIn("hSession", hSession);
    log.addMechanismIn("pMechanism", pMechanism);
    return entry::notSupported(log);
}

CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
               CK_ULONG_PTR pulDigestLen)
{
    P11Log log(P11Log::moduleName, "C_Digest");
    log.addUlongIn("hSession", hSession);
    log.addHiddenIn("pData", pData, ulDataLen);
    log.addUlongIn("ulDataLen", ulDataLen);
    log.addPointerIn("pDigest", pDigest);
    log.addPointerIn("pulDigestLen", pulDigestLen);
    return entry::notSupported(log);
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    P11Log log(P11Log::moduleName, "C_DigestUpdate");
    log.addUlongIn("hSession", hSession);
    log.addHiddenIn("pPart", pPart, ulPartLen);
    log.addUlongIn("ulPartLen", ulPartLen);
    return entry::notSupported(log);
}

CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey)
{
    P11Log log(P11Log::moduleName, "C_DigestKey");
    log.addUlongIn("hSession", hSession);
    log.addUlongIn("hKey", hKey);
    return entry::notSupported(log);
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    P11Log log(P11Log::moduleName, "C_DigestFinal");
    log.addUlongIn("hSession", hSession);
    log.addPointerIn("pDigest", pDigest);
    log.addPointerIn("pulDigestLen", pulDigestLen);
    return entry::notSupported(log);
}

CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    P11Log log(P11Log::moduleName, "C_SignInit");
    log.addUlongIn("hSession", hSession);
    log.addMechanismIn("pMechanism", pMechanism);
    log.addUlongIn("hKey", hKey);
    return entry::notSupported(log);
}

CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
             CK_ULONG_PTR pulSignatureLen)
{
    P11Log log(P11Log::moduleName, "C_Sign");
    log.addUlongIn("hSession", hSession);
    log.addHiddenIn("pData", pData, ulDataLen);
    log.addUlongIn("ulDataLen", ulDataLen);
    log.addPointerIn("pSignature", pSignature);
    log.addPointerIn("pulSignatureLen", pulSignatureLen);
    return entry::notSupported(log);
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    P11Log log(P11Log::moduleName, "C_SignUpdate");
    log.addUlongIn("hSession", hSession);
    log.addHiddenIn("pPart", pPart, ulPartLen);
    log.addUlongIn("ulPartLen", ulPartLen);
    return entry::notSupported(log);
}

CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    P11Log log(P11Log::moduleName, "C_SignFinal");
    log.addUlongIn("hSession", hSession);
    log.addPointerIn("pSignature", pSignature);
    log.addPointerIn("pulSignatureLen", pulSignatureLen);
    return entry::notSupported(log);
}

CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    P11Log log(P11Log::moduleName, "C_SignRecoverInit");
    log.addUlongIn("hSession", hSession);
    log.addMechanismIn("pMechanism", pMechanism);
    log.addUlongIn("hKey", hKey);
    return entry::notSupported(log);
}

CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                    CK_ULONG_PTR pulSignatureLen)
{
    P11Log log(P11Log::moduleName, "C_SignRecover");
    log.addUlongIn("hSession", hSession);
    log.addHiddenIn("pData", pData, ulDataLen);
    log.addUlongIn("ulDataLen", ulDataLen);
    log.addPointerIn("pSignature", pSignature);
    log.addPointerIn("pulSignatureLen", pulSignatureLen);
    return entry::notSupported(log);
}

CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                    CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey)
{
    P11Log log(P11Log::moduleName, "C_GenerateKey");
    log.addUlongIn("hSession", hSession);
    log.addMechanismIn("pMechanism", pMechanism);
    log.addTemplateIn("pTemplate", pTemplate, ulCount);
    log.addUlongIn("ulCount", ulCount);
    log.addPointerIn("phKey", phKey);
    return entry::notSupported(log);
}

CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                        CK_ULONG ulPublicKeyAttributeCount, CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                        CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey,
                        CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    P11Log log(P11Log::moduleName, "C_GenerateKeyPair");
    log.addUlongIn("hSession", hSession);
    log.addMechanismIn("pMechanism", pMechanism);
    log.addTemplateIn("pPublicKeyTemplate", pPublicKeyTemplate, ulPublicKeyAttributeCount);
    log.addUlongIn("ulPublicKeyAttributeCount", ulPublicKeyAttributeCount);
    log.addTemplateIn("pPrivateKeyTemplate", pPrivateKeyTemplate, ulPrivateKeyAttributeCount);
    log.addUlongIn("ulPrivateKeyAttributeCount", ulPrivateKeyAttributeCount);
    log.addPointerIn("phPublicKey", phPublicKey);
    log.addPointerIn("phPrivateKey", phPrivateKey);
    return entry::notSupported(log);
}

} // extern "C"
#pragma GCC visibility pop
