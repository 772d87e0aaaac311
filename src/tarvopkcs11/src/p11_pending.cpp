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
