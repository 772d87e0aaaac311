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

CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE_PTR phObject)
{
    P11Log log(P11Log::moduleName, "C_CreateObject");
    log.addUlongIn("hSession", hSession);
    log.addTemplateIn("pTemplate", pTemplate, ulCount);
    log.addUlongIn("ulCount", ulCount);
    log.addPointerIn("phObject", phObject);
    return entry::notSupported(log);
}

CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                   CK_OBJECT_HANDLE_PTR phNewObject)
{
    P11Log log(P11Log::moduleName, "C_CopyObject");
    log.addUlongIn("hSession", hSession);
    log.addUlongIn("hObject", hObject);
    log.addTemplateIn("pTemplate", pTemplate, ulCount);
    log.addUlongIn("ulCount", ulCount);
    log.addPointerIn("phNewObject", phNewObject);
    return entry::notSupported(log);
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    P11Log log(P11Log::moduleName, "C_DestroyObject");
    log.addUlongIn("hSession", hSession);
    log.addUlongIn("hObject", hObject);
    return entry::notSupported(log);
}

CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize)
{
    P11Log log(P11Log::moduleName, "C_GetObjectSize");
    log.addUlongIn("hSession", hSession);
    log.addUlongIn("hObject", hObject);
    log.addPointerIn("pulSize", pulSize);
    return entry::notSupported(log);
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount)
{
    P11Log log(P11Log::moduleName, "C_GetAttributeValue");
    log.addUlongIn("hSession", hSession);
    log.addUlongIn("hObject", hObject);
    log.addAttributeTypesIn("pTemplate", pTemplate, ulCount);
    log.addUlongIn("ulCount", ulCount);
    return entry::notSupported(log);
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount)
{
    P11Log log(P11Log::moduleName, "C_SetAttributeValue");
    log.addUlongIn("hSession", hSession);
    log.addUlongIn("hObject", hObject);
    log.addTemplateIn("pTemplate", pTemplate, ulCount);
    log.addUlongIn("ulCount", ulCount);
    return entry::notSupported(log);
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    P11Log log(P11Log::moduleName, "C_FindObjectsInit");
    log.addUlongIn("hSession", hSession);
    log.addTemplateIn("pTemplate", pTemplate, ulCount);
    log.addUlongIn("ulCount", ulCount);
    return entry::notSupported(log);
}

CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                    CK_ULONG_PTR pulObjectCount)
{
    P11Log log(P11Log::moduleName, "C_FindObjects");
    log.addUlongIn("hSession", hSession);
    log.addPointerIn("phObject", phObject);
    log.addUlongIn("ulMaxObjectCount", ulMaxObjectCount);
    log.addPointerIn("pulObjectCount", pulObjectCount);
    return entry::notSupported(log);
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    P11Log log(P11Log::moduleName, "C_FindObjectsFinal");
    log.addUlongIn("hSession", hSession);
    return entry::notSupported(log);
}

CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    P11Log log(P11Log::moduleName, "C_EncryptInit");
    log.addUlongIn("hSession", hSession);
    log.addMechanismIn("pMechanism", pMechanism);
    log.addUlongIn("hKey", hKey);
    return entry::notSupported(log);
}

CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                CK_ULONG_PTR pulEncryptedDataLen)
{
    P11Log log(P11Log::moduleName, "C_Encrypt");
    log.addUlongIn("hSession", hSession);
    log.addHiddenIn("pData", pData, ulDataLen);
    log.addUlongIn("ulDataLen", ulDataLen);
    log.addPointerIn("pEncryptedData", pEncryptedData);
    log.addPointerIn("pulEncryptedDataLen", pulEncryptedDataLen);
    return entry::notSupported(log);
}

CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                      CK_ULONG_PTR pulEncryptedPartLen)
{
    P11Log log(P11Log::moduleName, "C_EncryptUpdate");
    log.addUlongIn("hSession", hSession);
    log.addHiddenIn("pPart", pPart, ulPartLen);
    log.addUlongIn("ulPartLen", ulPartLen);
    log.addPointerIn("pEncryptedPart", pEncryptedPart);
    log.addPointerIn("pulEncryptedPartLen", pulEncryptedPartLen);
    return entry::notSupported(log);
}

CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart, CK_ULONG_PTR pulLastEncryptedPartLen)
{
    P11Log log(P11Log::moduleName, "C_EncryptFinal");
    log.addUlongIn("hSession", hSession);
    log.addPointerIn("pLastEncryptedPart", pLastEncryptedPart);
    log.addPointerIn("pulLastEncryptedPartLen", pulLastEncryptedPartLen);
    return entry::notSupported(log);
}

CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    P11Log log(P11Log::moduleName, "C_DecryptInit");
    log.addUlongIn("hSession", hSession);
    log.addMechanismIn("pMechanism", pMechanism);
    log.addUlongIn("hKey", hKey);
    return entry::notSupported(log);
}

CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData,
                CK_ULONG_PTR pulDataLen)
{
    P11Log log(P11Log::moduleName, "C_Decrypt");
    log.addUlongIn("hSession", hSession);
    log.addHiddenIn("pEncryptedData", pEncryptedData, ulEncryptedDataLen);
    log.addUlongIn("ulEncryptedDataLen", ulEncryptedDataLen);
    log.addPointerIn("pData", pData);
    log.addPointerIn("pulDataLen", pulDataLen);
    return entry::notSupported(log);
}

CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                      CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
{
    P11Log log(P11Log::moduleName, "C_DecryptUpdate");
    log.addUlongIn("hSession", hSession);
    log.addHiddenIn("pEncryptedPart", pEncryptedPart, ulEncryptedPartLen);
    log.addUlongIn("ulEncryptedPartLen", ulEncryptedPartLen);
    log.addPointerIn("pPart", pPart);
    log.addPointerIn("pulPartLen", pulPartLen);
    return entry::notSupported(log);
}

CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen)
{
    P11Log log(P11Log::moduleName, "C_DecryptFinal");
    log.addUlongIn("hSession", hSession);
    log.addPointerIn("pLastPart", pLastPart);
    log.addPointerIn("pulLastPartLen", pulLastPartLen);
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

CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    P11Log log(P11Log::moduleName, "C_VerifyInit");
    log.addUlongIn("hSession", hSession);
    log.addMechanismIn("pMechanism", pMechanism);
    log.addUlongIn("hKey", hKey);
    return entry::notSupported(log);
}

CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
               CK_ULONG ulSignatureLen)
{
    P11Log log(P11Log::moduleName, "C_Verify");
    log.addUlongIn("hSession", hSession);
    log.addHiddenIn("pData", pData, ulDataLen);
    log.addUlongIn("ulDataLen", ulDataLen);
    log.addHiddenIn("pSignature", pSignature, ulSignatureLen);
    log.addUlongIn("ulSignatureLen", ulSignatureLen);
    return entry::notSupported(log);
}

CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    P11Log log(P11Log::moduleName, "C_VerifyUpdate");
    log.addUlongIn("hSession", hSession);
    log.addHiddenIn("pPart", pPart, ulPartLen);
    log.addUlongIn("ulPartLen", ulPartLen);
    return entry::notSupported(log);
}

CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    P11Log log(P11Log::moduleName, "C_VerifyFinal");
    log.addUlongIn("hSession", hSession);
    log.addHiddenIn("pSignature", pSignature, ulSignatureLen);
    log.addUlongIn("ulSignatureLen", ulSignatureLen);
    return entry::notSupported(log);
}

CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    P11Log log(P11Log::moduleName, "C_VerifyRecoverInit");
    log.addUlongIn("hSession", hSession);
    log.addMechanismIn("pMechanism", pMechanism);
    log.addUlongIn("hKey", hKey);
    return entry::notSupported(log);
}

CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen, CK_BYTE_PTR pData,
                      CK_ULONG_PTR pulDataLen)
{
    P11Log log(P11Log::moduleName, "C_VerifyRecover");
    log.addUlongIn("hSession", hSession);
    log.addHiddenIn("pSignature", pSignature, ulSignatureLen);
    log.addUlongIn("ulSignatureLen", ulSignatureLen);
    log.addPointerIn("pData", pData);
    log.addPointerIn("pulDataLen", pulDataLen);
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
