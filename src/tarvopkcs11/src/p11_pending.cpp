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

CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel)
{
    P11Log log(P11Log::moduleName, "C_InitToken");
    log.addUlongIn("slotID", slotID);
    log.addHiddenIn("pPin", pPin, ulPinLen);
    log.addUlongIn("ulPinLen", ulPinLen);
    log.addLabelIn("pLabel", pLabel, 32);
    return entry::notSupported(log);
}

CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    P11Log log(P11Log::moduleName, "C_InitPIN");
    log.addUlongIn("hSession", hSession);
    log.addHiddenIn("pPin", pPin, ulPinLen);
    log.addUlongIn("ulPinLen", ulPinLen);
    return entry::notSupported(log);
}

CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
               CK_ULONG ulNewLen)
{
    P11Log log(P11Log::moduleName, "C_SetPIN");
    log.addUlongIn("hSession", hSession);
    log.addHiddenIn("pOldPin", pOldPin, ulOldLen);
    log.addUlongIn("ulOldLen", ulOldLen);
    log.addHiddenIn("pNewPin", pNewPin, ulNewLen);
    log.addUlongIn("ulNewLen", ulNewLen);
    return entry::notSupported(log);
}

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

CK_RV C_SetSMPrivateKey(CK_SLOT_ID slotID, CK_ULONG smPrivateKeyId, CK_SM_PRIVATE_KEY_PARAMS *pPrivateKeyParams)
{
    P11Log log(P11Log::moduleName, "C_SetSMPrivateKey");
    log.addUlongIn("slotID", slotID);
    log.addUlongIn("smPrivateKeyId", smPrivateKeyId);
    log.addPointerIn("pPrivateKeyParams", pPrivateKeyParams);
    return entry::notSupported(log);
}

CK_RV C_SetSMPublicKey(CK_SLOT_ID slotID, CK_ULONG smPublicKeyId, CK_BYTE_PTR pPublicKeyExponent,
                       CK_ULONG ulExponentLength, CK_BYTE_PTR pPublicKeyModulus, CK_ULONG ulModulusLength)
{
    P11Log log(P11Log::moduleName, "C_SetSMPublicKey");
    log.addUlongIn("slotID", slotID);
    log.addUlongIn("smPublicKeyId", smPublicKeyId);
    log.addHiddenIn("pPublicKeyExponent", pPublicKeyExponent, ulExponentLength);
    log.addUlongIn("ulExponentLength", ulExponentLength);
    log.addHiddenIn("pPublicKeyModulus", pPublicKeyModulus, ulModulusLength);
    log.addUlongIn("ulModulusLength", ulModulusLength);
    return entry::notSupported(log);
}

} // extern "C"
#pragma GCC visibility pop
