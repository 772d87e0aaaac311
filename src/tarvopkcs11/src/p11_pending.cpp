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
