// The functions the module never supports: their arguments are logged and
// CKR_FUNCTION_NOT_SUPPORTED returned without looking at the library state.

#include "EntryFrame.h"
#include "P11Log.h"
#include "tarvopkcs11.h"

using pkcs11::P11Log;
namespace entry = pkcs11::entry;

// The module's exports (the version script keeps only these).
#pragma GCC visibility push(default)
extern "C" {

// PKCS #11 wants an entry for each function of its list, so an unsupported one still exists and
// answers with a code. Both pointers are outputs here: their addresses are logged and nothing is
// written through them, so the caller's length keeps its value.
CK_RV C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG_PTR pulOperationStateLen)
{
    P11Log log(P11Log::moduleName, "C_GetOperationState");
    log.addUlongIn("hSession", hSession);
    log.addPointerIn("pOperationState", pOperationState);
    log.addPointerIn("pulOperationStateLen", pulOperationStateLen);
    return entry::notSupported(log);
}

CK_RV C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG ulOperationStateLen,
                          CK_OBJECT_HANDLE hEncryptionKey, CK_OBJECT_HANDLE hAuthenticationKey)
{
    P11Log log(P11Log::moduleName, "C_SetOperationState");
    log.addUlongIn("hSession", hSession);
    // A saved operation state can contain key material, so it is logged through addHiddenIn, which
    // gets the pointer with its length, and not as an ordinary value.
    log.addHiddenIn("pOperationState", pOperationState, ulOperationStateLen);
    log.addUlongIn("ulOperationStateLen", ulOperationStateLen);
    // Both keys are object handles, not key values, so they can be logged as plain numbers.
    log.addUlongIn("hEncryptionKey", hEncryptionKey);
    log.addUlongIn("hAuthenticationKey", hAuthenticationKey);
    return entry::notSupported(log);
}

// The input is plaintext and goes through addHiddenIn. The output buffer is logged by address
// alone, since this function never fills it.
CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                            CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen)
{
    P11Log log(P11Log::moduleName, "C_DigestEncryptUpdate");
    log.addUlongIn("hSession", hSession);
    log.addHiddenIn("pPart", pPart, ulPartLen);
    log.addUlongIn("ulPartLen", ulPartLen);
    log.addPointerIn("pEncryptedPart", pEncryptedPart);
    log.addPointerIn("pulEncryptedPartLen", pulEncryptedPartLen);
    return entry::notSupported(log);
}

// The mirror of C_DigestEncryptUpdate: the input is ciphertext, yet it is hidden in the same way.
// Nothing is decrypted, so pPart stays as the caller left it and is logged by address.
CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                            CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
{
    P11Log log(P11Log::moduleName, "C_DecryptDigestUpdate");
    log.addUlongIn("hSession", hSession);
    log.addHiddenIn("pEncryptedPart", pEncryptedPart, ulEncryptedPartLen);
    log.addUlongIn("ulEncryptedPartLen", ulEncryptedPartLen);
    log.addPointerIn("pPart", pPart);
    log.addPointerIn("pulPartLen", pulPartLen);
    return entry::notSupported(log);
}

CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                          CK_ULONG_PTR pulEncryptedPartLen)
{
    // The name given to P11Log is a literal in each function, so a copied body must have it
    // changed or the trace names the wrong call.
    P11Log log(P11Log::moduleName, "C_SignEncryptUpdate");
    log.addUlongIn("hSession", hSession);
    log.addHiddenIn("pPart", pPart, ulPartLen);
    log.addUlongIn("ulPartLen", ulPartLen);
    log.addPointerIn("pEncryptedPart", pEncryptedPart);
    log.addPointerIn("pulEncryptedPartLen", pulEncryptedPartLen);
    return entry::notSupported(log);
}

// The session handle is logged but not looked up, so an unknown handle gets the same answer as an
// open one. The same holds for the other functions here.
CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                            CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
{
    P11Log log(P11Log::moduleName, "C_DecryptVerifyUpdate");
    log.addUlongIn("hSession", hSession);
    log.addHiddenIn("pEncryptedPart", pEncryptedPart, ulEncryptedPartLen);
    log.addUlongIn("ulEncryptedPartLen", ulEncryptedPartLen);
    log.addPointerIn("pPart", pPart);
    log.addPointerIn("pulPartLen", pulPartLen);
    return entry::notSupported(log);
}

CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen)
{
    P11Log log(P11Log::moduleName, "C_WrapKey");
    log.addUlongIn("hSession", hSession);
    // The mechanism is a structure and has its own log call, which takes the pointer without a
    // separate length.
    log.addMechanismIn("pMechanism", pMechanism);
    log.addUlongIn("hWrappingKey", hWrappingKey);
    log.addUlongIn("hKey", hKey);
    // No wrapped key is produced, so only the addresses of the buffer and of its length are
    // logged; a size query with a null buffer gets the same refusal.
    log.addPointerIn("pWrappedKey", pWrappedKey);
    log.addPointerIn("pulWrappedKeyLen", pulWrappedKeyLen);
    return entry::notSupported(log);
}

CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                  CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                  CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    P11Log log(P11Log::moduleName, "C_UnwrapKey");
    log.addUlongIn("hSession", hSession);
    log.addMechanismIn("pMechanism", pMechanism);
    log.addUlongIn("hUnwrappingKey", hUnwrappingKey);
    // The wrapped key is an input here, unlike in C_WrapKey, so its bytes exist and are logged as
    // hidden data.
    log.addHiddenIn("pWrappedKey", pWrappedKey, ulWrappedKeyLen);
    log.addUlongIn("ulWrappedKeyLen", ulWrappedKeyLen);
    // A template is an array without an end mark, so the count has to go along with the pointer.
    log.addTemplateIn("pTemplate", pTemplate, ulAttributeCount);
    log.addUlongIn("ulAttributeCount", ulAttributeCount);
    log.addPointerIn("phKey", phKey);
    return entry::notSupported(log);
}

// No object is created, so phKey is not written and the caller must not read a handle from it
// after this call.
CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
                  CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    P11Log log(P11Log::moduleName, "C_DeriveKey");
    log.addUlongIn("hSession", hSession);
    log.addMechanismIn("pMechanism", pMechanism);
    log.addUlongIn("hBaseKey", hBaseKey);
    log.addTemplateIn("pTemplate", pTemplate, ulAttributeCount);
    log.addUlongIn("ulAttributeCount", ulAttributeCount);
    log.addPointerIn("phKey", phKey);
    return entry::notSupported(log);
}

// Takes the session alone and so has no output that a caller could mistake for a result; the
// return code is the whole answer.
CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE hSession)
{
    P11Log log(P11Log::moduleName, "C_GetFunctionStatus");
    log.addUlongIn("hSession", hSession);
    return entry::notSupported(log);
}

// Cancels nothing: the handle is logged and an operation active in the session is left as it was.
CK_RV C_CancelFunction(CK_SESSION_HANDLE hSession)
{
    P11Log log(P11Log::moduleName, "C_CancelFunction");
    log.addUlongIn("hSession", hSession);
    return entry::notSupported(log);
}

} // extern "C"
#pragma GCC visibility pop
