// The key generation functions: a secret key made on the host becomes a
// session object through C_CreateObject; an RSA key pair is made by the
// card and read back as two token objects.

#include <vector>

#include "EntryFrame.h"
#include "P11Exception.h"
#include "P11Log.h"
#include "P11Session.h"
#include "P11Token.h"
#include "P11TokenMechBase.h"
#include "SecKeyGenMechanism.h"
#include "qv/Buffer.h"
#include "tarvopkcs11.h"

using pkcs11::P11Log;
using pkcs11::P11Operations;
using pkcs11::P11TokenMechBase;
namespace entry = pkcs11::entry;

namespace
{

// Ends the operation of its kind on every way out of the call.
class OperationEnd
{
public:
    using Finish = void (*)(P11Operations &);
    OperationEnd(P11Operations &operations, Finish finish) : operations_(operations), finish_(finish) {}
    OperationEnd(const OperationEnd &) = delete;
    OperationEnd &operator=(const OperationEnd &) = delete;
    ~OperationEnd() { finish_(operations_); }

private:
    P11Operations &operations_;
    Finish finish_;
};

bool isReplacedEntry(CK_ATTRIBUTE_TYPE type)
{
    return type == CKA_CLASS || type == CKA_KEY_TYPE || type == CKA_VALUE || type == CKA_LOCAL;
}

// Generates the key value under the slot lock; the operation is ended
// before this returns.
qv::Buffer generateSecretKey(const entry::SessionRoad &road, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                             CK_ULONG ulCount, CK_KEY_TYPE &keyType)
{
    P11Operations &operations = road.session->getOperations();
    if (operations.keyGenMechanism)
        P11_THROW(CKR_OPERATION_ACTIVE);
    const P11TokenMechBase::Mechanism &started = road.token->initKeyGenMechanism(operations, pMechanism);
    OperationEnd end(operations, &P11TokenMechBase::finishKeyGenOperation);
    if (!started)
        P11_THROW(CKR_MECHANISM_INVALID);
    const auto generator = std::dynamic_pointer_cast<pkcs11::mechanism::SecKeyGenMechanism>(started);
    if (!generator)
        P11_THROW(CKR_MECHANISM_INVALID);
    // secKeyGen resets the mechanism; the key type is read first.
    keyType = generator->getKeyType();
    return generator->secKeyGen(pTemplate, ulCount);
}

} // namespace

// The module's exports (the version script keeps only these).
#pragma GCC visibility push(default)
extern "C" {

CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                    CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey)
{
    P11Log log(P11Log::moduleName, "C_GenerateKey");
    log.addUlongIn("hSession", hSession);
    return entry::run(log, [&]() -> CK_RV {
        // No key is generated for a call that cannot receive it.
        if (!pMechanism || !phKey || (!pTemplate && ulCount != 0))
            return CKR_ARGUMENTS_BAD;
        // The slot lock is held from the generation to the new object, which
        // C_CreateObject's step makes on this call's road.
        entry::SessionRoad road = entry::sessionRoad(hSession, true);
        CK_KEY_TYPE keyType = 0;
        qv::Buffer value = generateSecretKey(road, pMechanism, pTemplate, ulCount, keyType);

        CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
        CK_BBOOL local = CK_TRUE;
        std::vector<CK_ATTRIBUTE> rebuilt{
            {CKA_CLASS, &keyClass, sizeof keyClass},
            {CKA_KEY_TYPE, &keyType, sizeof keyType},
            {CKA_LOCAL, &local, sizeof local},
            {CKA_VALUE, value.data(), static_cast<CK_ULONG>(value.size())},
        };
        for (CK_ULONG i = 0; i < ulCount; ++i)
            if (!isReplacedEntry(pTemplate[i].type))
                rebuilt.push_back(pTemplate[i]);
        // The entries point into the wiping buffer and the caller's
        // template; nothing of the value is copied elsewhere here.
        const CK_RV rv = entry::createObjectOn(road, rebuilt.data(), static_cast<CK_ULONG>(rebuilt.size()), phKey);
        value.clear();
        return rv;
    });
}

CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                        CK_ULONG ulPublicKeyAttributeCount, CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                        CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey,
                        CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    P11Log log(P11Log::moduleName, "C_GenerateKeyPair");
    log.addUlongIn("hSession", hSession);
    log.addTemplateIn("pPublicKeyTemplate", pPublicKeyTemplate, ulPublicKeyAttributeCount);
    log.addTemplateIn("pPrivateKeyTemplate", pPrivateKeyTemplate, ulPrivateKeyAttributeCount);
    return entry::run(log, [&]() -> CK_RV {
        if (!pMechanism || !phPublicKey || !phPrivateKey || (!pPublicKeyTemplate && ulPublicKeyAttributeCount != 0) ||
            (!pPrivateKeyTemplate && ulPrivateKeyAttributeCount != 0))
            return CKR_ARGUMENTS_BAD;
        entry::SessionRoad road = entry::sessionRoad(hSession, true);
        const CK_STATE state = road.session->getState();
        if (state == CKS_RO_PUBLIC_SESSION || state == CKS_RO_USER_FUNCTIONS)
            return CKR_SESSION_READ_ONLY;
        P11Operations &operations = road.session->getOperations();
        if (operations.keyPairMechanism)
            return CKR_OPERATION_ACTIVE;
        const P11TokenMechBase::Mechanism &started = road.token->initKeyPairMechanism(operations, pMechanism);
        OperationEnd end(operations, &P11TokenMechBase::finishKeyPairOperation);
        if (!started)
            return CKR_MECHANISM_INVALID;
        CK_OBJECT_HANDLE publicHandle = 0;
        CK_OBJECT_HANDLE privateHandle = 0;
        started->keyPairGen(pPublicKeyTemplate, ulPublicKeyAttributeCount, pPrivateKeyTemplate,
                            ulPrivateKeyAttributeCount, &publicHandle, &privateHandle);
        *phPublicKey = publicHandle;
        *phPrivateKey = privateHandle;
        return CKR_OK;
    });
}

} // extern "C"
#pragma GCC visibility pop
