// The encryption, decryption and verification functions: the key look-up,
// the start of the session's operation through the token's mechanism list,
// and the length conventions of PKCS#11 around the running mechanism.
//
// A single-part call whose buffer holds the update's output but not the
// final one computes the whole output once and keeps it with the
// operation: CKR_BUFFER_TOO_SMALL reports its exact length, and the
// repeated call receives it. Input is never fed twice, output never lost.

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "EntryFrame.h"
#include "P11Exception.h"
#include "P11Log.h"
#include "P11Object.h"
#include "P11Session.h"
#include "P11Token.h"
#include "P11TokenMechBase.h"
#include "qv/Buffer.h"
#include "tarvopkcs11.h"

using pkcs11::P11Log;
using pkcs11::P11Operations;
using pkcs11::P11TokenMechBase;
namespace entry = pkcs11::entry;

namespace
{

using Mechanism = std::shared_ptr<pkcs11::mechanism::P11Mechanism>;

enum class Direction {
    Encrypt,
    Decrypt,
};

// How an internal step ended when it did not raise.
enum class Outcome {
    Done,
    LengthOnly, // no output buffer: the needed length was reported
    TooSmall,   // the needed length was reported, nothing consumed
};

Mechanism &operationOf(P11Operations &operations, Direction direction)
{
    return direction == Direction::Encrypt ? operations.encryptMechanism : operations.decryptMechanism;
}

void finish(P11Operations &operations, Direction direction)
{
    if (direction == Direction::Encrypt)
        P11TokenMechBase::finishEncryptOperation(operations);
    else
        P11TokenMechBase::finishDecryptOperation(operations);
}

// The output of a single-part call kept for its repetition, by operation.
// An entry whose operation has ended is dropped (and wiped) at the next
// look-up.
class KeptOutputs
{
public:
    qv::Buffer *find(const Mechanism &operation)
    {
        purge();
        auto it = kept_.find(operation);
        return it == kept_.end() ? nullptr : &it->second;
    }
    void keep(const Mechanism &operation, qv::Buffer output)
    {
        purge();
        kept_[operation] = std::move(output);
    }
    void drop(const Mechanism &operation) { kept_.erase(operation); }

private:
    void purge()
    {
        for (auto it = kept_.begin(); it != kept_.end();)
            it = it->first.expired() ? kept_.erase(it) : std::next(it);
    }

    std::map<std::weak_ptr<pkcs11::mechanism::P11Mechanism>, qv::Buffer,
             std::owner_less<std::weak_ptr<pkcs11::mechanism::P11Mechanism>>>
        kept_;
};

std::mutex keptMutex;
KeptOutputs &keptOutputs()
{
    static KeptOutputs outputs;
    return outputs;
}

// RSA types whose operations work only through the single-part functions.
void checkForMultipartUsability(const Mechanism &operation)
{
    switch (operation->getType()) {
    case CKM_RSA_PKCS:
    case CKM_RSA_X_509:
    case CKM_RSA_PKCS_OAEP:
        P11_THROW(CKR_FUNCTION_FAILED);
    default:
        break;
    }
}

// Runs a step of the mechanism; any failure ends the operation, except
// CKR_BUFFER_TOO_SMALL, which the mechanism raises with the needed length
// and after which it can run again.
//
// A cryptogram whose length the cipher refuses is reported in the terms of
// decryption: the host ciphers answer CKR_DATA_LEN_RANGE either way.
template <class Step> void runStep(P11Operations &operations, Direction direction, Step &&step)
{
    try {
        step();
    } catch (const P11Exception &e) {
        if (e.getReturnValue() != CKR_BUFFER_TOO_SMALL)
            finish(operations, direction);
        if (direction == Direction::Decrypt && e.getReturnValue() == CKR_DATA_LEN_RANGE)
            P11_THROW(CKR_ENCRYPTED_DATA_LEN_RANGE);
        throw;
    } catch (...) {
        finish(operations, direction);
        throw;
    }
}

Outcome updateInternal(P11Operations &operations, Direction direction, CK_BYTE_PTR in, CK_ULONG inLength,
                       CK_BYTE_PTR out, CK_ULONG_PTR outLength, bool multipart)
{
    const Mechanism operation = operationOf(operations, direction);
    if (multipart)
        checkForMultipartUsability(operation);
    CK_ULONG needed = 0;
    runStep(operations, direction, [&] { needed = operation->getUpdateOutputLength(inLength); });
    if (!out) {
        *outLength = needed;
        return Outcome::LengthOnly;
    }
    if (*outLength < needed) {
        *outLength = needed;
        return Outcome::TooSmall;
    }
    try {
        runStep(operations, direction, [&] {
            if (direction == Direction::Encrypt)
                operation->encryptUpdate(in, inLength, out, outLength);
            else
                operation->decryptUpdate(in, inLength, out, outLength);
        });
    } catch (const P11Exception &e) {
        // The card's answer was longer than the room: *outLength holds its
        // length and nothing was written.
        if (e.getReturnValue() == CKR_BUFFER_TOO_SMALL)
            return Outcome::TooSmall;
        throw;
    }
    return Outcome::Done;
}

Outcome finalInternal(P11Operations &operations, Direction direction, CK_BYTE_PTR out, CK_ULONG_PTR outLength,
                      bool multipart)
{
    if (!outLength) {
        finish(operations, direction);
        P11_THROW(CKR_ARGUMENTS_BAD);
    }
    const Mechanism operation = operationOf(operations, direction);
    if (multipart)
        checkForMultipartUsability(operation);
    CK_ULONG needed = 0;
    runStep(operations, direction, [&] { needed = operation->getFinalOutputLength(); });
    if (!out) {
        *outLength = needed;
        return Outcome::LengthOnly;
    }
    if (*outLength < needed) {
        *outLength = needed;
        return Outcome::TooSmall;
    }
    runStep(operations, direction, [&] {
        if (direction == Direction::Encrypt)
            operation->encryptFinal(out, outLength);
        else
            operation->decryptFinal(out, outLength);
    });
    finish(operations, direction);
    return Outcome::Done;
}

CK_RV codeOf(Outcome outcome)
{
    return outcome == Outcome::TooSmall ? CKR_BUFFER_TOO_SMALL : CKR_OK;
}

// The whole single-part operation: update and final into the caller's
// buffer, or the kept output of an earlier call.
CK_RV singlePart(P11Operations &operations, Direction direction, CK_BYTE_PTR in, CK_ULONG inLength, CK_BYTE_PTR out,
                 CK_ULONG_PTR outLength)
{
    const Mechanism operation = operationOf(operations, direction);
    {
        std::lock_guard<std::mutex> lock(keptMutex);
        if (qv::Buffer *kept = keptOutputs().find(operation)) {
            if (!out || *outLength < kept->size()) {
                *outLength = kept->size();
                return out ? CKR_BUFFER_TOO_SMALL : CKR_OK;
            }
            std::memcpy(out, kept->data(), kept->size());
            *outLength = kept->size();
            keptOutputs().drop(operation);
            finish(operations, direction);
            return CKR_OK;
        }
    }

    const CK_ULONG room = *outLength;
    CK_ULONG updateLength = room;
    const Outcome update = updateInternal(operations, direction, in, inLength, out, &updateLength, false);
    if (update != Outcome::Done) {
        CK_ULONG finalLength = 0;
        finalInternal(operations, direction, nullptr, &finalLength, false);
        *outLength = updateLength + finalLength;
        return codeOf(update);
    }

    CK_ULONG finalRoom = room - updateLength;
    CK_ULONG needed = 0;
    runStep(operations, direction, [&] { needed = operation->getFinalOutputLength(); });
    if (finalRoom >= needed) {
        finalInternal(operations, direction, out + updateLength, &finalRoom, false);
        *outLength = updateLength + finalRoom;
        return CKR_OK;
    }

    // The update's output fits, the final's may not: the final runs once
    // into room of its own.
    qv::Buffer last(needed);
    CK_ULONG lastLength = needed;
    runStep(operations, direction, [&] {
        if (direction == Direction::Encrypt)
            operation->encryptFinal(last.data(), &lastLength);
        else
            operation->decryptFinal(last.data(), &lastLength);
    });
    if (lastLength <= finalRoom) {
        std::memcpy(out + updateLength, last.data(), lastLength);
        *outLength = updateLength + lastLength;
        finish(operations, direction);
        return CKR_OK;
    }
    qv::Buffer whole(updateLength + lastLength);
    std::memcpy(whole.data(), out, updateLength);
    std::memcpy(whole.data() + updateLength, last.data(), lastLength);
    // The caller's buffer gives back nothing of a call that failed.
    std::memset(out, 0, updateLength);
    *outLength = whole.size();
    std::lock_guard<std::mutex> lock(keptMutex);
    keptOutputs().keep(operation, std::move(whole));
    return CKR_BUFFER_TOO_SMALL;
}

// The encryption and decryption functions answer a P11Exception's value
// with the return line only; other failures go to the frame's ladder.
template <class Body> CK_RV quiet(Body &&body)
{
    try {
        return body();
    } catch (const P11Exception &e) {
        return e.getReturnValue();
    }
}

CK_RV cryptInit(Direction direction, CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    if (!pMechanism)
        return CKR_ARGUMENTS_BAD;
    entry::SessionRoad road = entry::sessionRoad(hSession, true);
    const std::shared_ptr<pkcs11::P11Object> key = entry::findKey(road, hKey);
    if (key->isAttributeFalse(direction == Direction::Encrypt ? CKA_ENCRYPT : CKA_DECRYPT))
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    P11Operations &operations = road.session->getOperations();
    // An operation whose output waits for its repeated call has run its
    // final step already: a new start discards that output.
    {
        std::lock_guard<std::mutex> lock(keptMutex);
        const Mechanism &running = operationOf(operations, direction);
        if (running && keptOutputs().find(running)) {
            keptOutputs().drop(running);
            finish(operations, direction);
        }
    }
    const Mechanism &started = direction == Direction::Encrypt
                                   ? road.token->initEncryptMechanism(operations, pMechanism, key)
                                   : road.token->initDecryptMechanism(operations, pMechanism, key);
    return started ? CKR_OK : CKR_MECHANISM_INVALID;
}

// Which call of an operation's data a shared body serves.
enum class Call {
    SinglePart,
    Update,
    Final,
};

// C_Encrypt/C_Decrypt or their updates: missing input or length ends the
// operation.
CK_RV cryptInput(Call call, Direction direction, CK_SESSION_HANDLE hSession, CK_BYTE_PTR in, CK_ULONG inLength,
                 CK_BYTE_PTR out, CK_ULONG_PTR outLength)
{
    entry::SessionRoad road = entry::sessionRoad(hSession, true);
    P11Operations &operations = road.session->getOperations();
    if (!in || inLength == 0 || !outLength) {
        finish(operations, direction);
        return CKR_ARGUMENTS_BAD;
    }
    if (!operationOf(operations, direction))
        return CKR_OPERATION_NOT_INITIALIZED;
    if (call == Call::SinglePart)
        return singlePart(operations, direction, in, inLength, out, outLength);
    return codeOf(updateInternal(operations, direction, in, inLength, out, outLength, true));
}

CK_RV cryptFinal(Direction direction, CK_SESSION_HANDLE hSession, CK_BYTE_PTR out, CK_ULONG_PTR outLength)
{
    entry::SessionRoad road = entry::sessionRoad(hSession, true);
    P11Operations &operations = road.session->getOperations();
    if (!operationOf(operations, direction))
        return CKR_OPERATION_NOT_INITIALIZED;
    return codeOf(finalInternal(operations, direction, out, outLength, true));
}

enum class VerifyKind {
    Verify,
    Recover,
};

CK_RV verifyInit(VerifyKind kind, CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    if (!pMechanism)
        return CKR_ARGUMENTS_BAD;
    entry::SessionRoad road = entry::sessionRoad(hSession, true);
    const std::shared_ptr<pkcs11::P11Object> key = entry::findKey(road, hKey);
    if (key->isAttributeFalse(kind == VerifyKind::Verify ? CKA_VERIFY : CKA_VERIFY_RECOVER))
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    // A vendor-defined type names no verification the host can run.
    if (pMechanism->mechanism == CKM_VENDOR_DEFINED)
        return CKR_MECHANISM_INVALID;
    P11Operations &operations = road.session->getOperations();
    const Mechanism &started = kind == VerifyKind::Verify
                                   ? road.token->initVerifyMechanism(operations, pMechanism, key)
                                   : road.token->initVerifyRecoverMechanism(operations, pMechanism, key);
    return started ? CKR_OK : CKR_MECHANISM_INVALID;
}

// Runs a step of the verification; any failure ends it.
template <class Step> void verifyStep(P11Operations &operations, Step &&step)
{
    try {
        step();
    } catch (...) {
        P11TokenMechBase::finishVerifyOperation(operations);
        throw;
    }
}

// C_VerifyUpdate or C_VerifyFinal: a missing or empty part ends the
// operation, as does the final step.
CK_RV verifyPart(Call call, CK_SESSION_HANDLE hSession, CK_BYTE_PTR part, CK_ULONG length)
{
    entry::SessionRoad road = entry::sessionRoad(hSession, true);
    P11Operations &operations = road.session->getOperations();
    if (!part || length == 0) {
        P11TokenMechBase::finishVerifyOperation(operations);
        return CKR_ARGUMENTS_BAD;
    }
    const Mechanism operation = operations.verifyMechanism;
    if (!operation)
        return CKR_OPERATION_NOT_INITIALIZED;
    if (call == Call::Update) {
        verifyStep(operations, [&] { operation->verifyUpdate(part, length); });
        return CKR_OK;
    }
    verifyStep(operations, [&] { operation->verifyFinal(part, length); });
    P11TokenMechBase::finishVerifyOperation(operations);
    return CKR_OK;
}

} // namespace

// The module's exports (the version script keeps only these).
#pragma GCC visibility push(default)
extern "C" {

CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    P11Log log(P11Log::moduleName, "C_EncryptInit");
    log.addUlongIn("hSession", hSession);
    log.addMechanismIn("pMechanism", pMechanism);
    log.addUlongIn("hKey", hKey);
    return entry::run(log,
                      [&] { return quiet([&] { return cryptInit(Direction::Encrypt, hSession, pMechanism, hKey); }); });
}

CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                CK_ULONG_PTR pulEncryptedDataLen)
{
    P11Log log(P11Log::moduleName, "C_Encrypt");
    log.addUlongIn("hSession", hSession);
    log.addHiddenIn("pData", pData, ulDataLen);
    log.addPointerIn("pEncryptedData", pEncryptedData);
    log.addUlongIn("*pulEncryptedDataLen", pulEncryptedDataLen);
    const CK_RV rv = entry::run(log, [&] {
        return quiet([&] {
            return cryptInput(Call::SinglePart, Direction::Encrypt, hSession, pData, ulDataLen, pEncryptedData,
                              pulEncryptedDataLen);
        });
    });
    if (pulEncryptedDataLen && (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL))
        log.addUlongOut("*pulEncryptedDataLen", pulEncryptedDataLen);
    return rv;
}

CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                      CK_ULONG_PTR pulEncryptedPartLen)
{
    P11Log log(P11Log::moduleName, "C_EncryptUpdate");
    log.addUlongIn("hSession", hSession);
    log.addHiddenIn("pPart", pPart, ulPartLen);
    log.addUlongIn("*pulEncryptedPartLen", pulEncryptedPartLen);
    const CK_RV rv = entry::run(log, [&] {
        return quiet([&] {
            return cryptInput(Call::Update, Direction::Encrypt, hSession, pPart, ulPartLen, pEncryptedPart,
                              pulEncryptedPartLen);
        });
    });
    if (pulEncryptedPartLen)
        log.addUlongOut("*pulEncryptedPartLen", pulEncryptedPartLen);
    if (rv == CKR_OK && pEncryptedPart && pulEncryptedPartLen)
        log.addHiddenOut("pEncryptedPart", pEncryptedPart, *pulEncryptedPartLen);
    return rv;
}

CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart, CK_ULONG_PTR pulLastEncryptedPartLen)
{
    P11Log log(P11Log::moduleName, "C_EncryptFinal");
    log.addUlongIn("hSession", hSession);
    log.addPointerIn("pLastEncryptedPart", pLastEncryptedPart);
    return entry::run(log, [&] {
        return quiet(
            [&] { return cryptFinal(Direction::Encrypt, hSession, pLastEncryptedPart, pulLastEncryptedPartLen); });
    });
}

CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    P11Log log(P11Log::moduleName, "C_DecryptInit");
    return entry::run(log,
                      [&] { return quiet([&] { return cryptInit(Direction::Decrypt, hSession, pMechanism, hKey); }); });
}

CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData,
                CK_ULONG_PTR pulDataLen)
{
    P11Log log(P11Log::moduleName, "C_Decrypt");
    log.addUlongIn("hSession", hSession);
    log.addHiddenIn("pEncryptedData", pEncryptedData, ulEncryptedDataLen);
    log.addUlongIn("*pulDataLen", pulDataLen);
    return entry::run(log, [&] {
        return quiet([&] {
            return cryptInput(Call::SinglePart, Direction::Decrypt, hSession, pEncryptedData, ulEncryptedDataLen, pData,
                              pulDataLen);
        });
    });
}

CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                      CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
{
    P11Log log(P11Log::moduleName, "C_DecryptUpdate");
    return entry::run(log, [&] {
        return quiet([&] {
            return cryptInput(Call::Update, Direction::Decrypt, hSession, pEncryptedPart, ulEncryptedPartLen, pPart,
                              pulPartLen);
        });
    });
}

CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen)
{
    P11Log log(P11Log::moduleName, "C_DecryptFinal");
    return entry::run(log, [&] {
        return quiet([&] { return cryptFinal(Direction::Decrypt, hSession, pLastPart, pulLastPartLen); });
    });
}

CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    P11Log log(P11Log::moduleName, "C_VerifyInit");
    log.addUlongIn("hSession", hSession);
    log.addMechanismIn("pMechanism", pMechanism);
    log.addUlongIn("hKey", hKey);
    return entry::run(log, [&] { return verifyInit(VerifyKind::Verify, hSession, pMechanism, hKey); });
}

CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    P11Log log(P11Log::moduleName, "C_VerifyUpdate");
    log.addUlongIn("hSession", hSession);
    log.addHiddenIn("pPart", pPart, ulPartLen);
    return entry::run(log, [&] { return verifyPart(Call::Update, hSession, pPart, ulPartLen); });
}

CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    P11Log log(P11Log::moduleName, "C_VerifyFinal");
    log.addUlongIn("hSession", hSession);
    log.addHiddenIn("pSignature", pSignature, ulSignatureLen);
    return entry::run(log, [&] { return verifyPart(Call::Final, hSession, pSignature, ulSignatureLen); });
}

CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
               CK_ULONG ulSignatureLen)
{
    P11Log log(P11Log::moduleName, "C_Verify");
    log.addUlongIn("hSession", hSession);
    log.addHiddenIn("pData", pData, ulDataLen);
    log.addHiddenIn("pSignature", pSignature, ulSignatureLen);
    // An empty message has no part to feed: only the signature is checked.
    CK_RV rv = ulDataLen == 0 ? CKR_OK : C_VerifyUpdate(hSession, pData, ulDataLen);
    if (rv == CKR_OK)
        rv = C_VerifyFinal(hSession, pSignature, ulSignatureLen);
    log.addReturnValue(rv);
    return rv;
}

CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    P11Log log(P11Log::moduleName, "C_VerifyRecoverInit");
    log.addUlongIn("hSession", hSession);
    log.addMechanismIn("pMechanism", pMechanism);
    log.addUlongIn("hKey", hKey);
    return entry::run(log, [&] { return verifyInit(VerifyKind::Recover, hSession, pMechanism, hKey); });
}

CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen, CK_BYTE_PTR pData,
                      CK_ULONG_PTR pulDataLen)
{
    P11Log log(P11Log::moduleName, "C_VerifyRecover");
    log.addUlongIn("hSession", hSession);
    log.addHiddenIn("pSignature", pSignature, ulSignatureLen);
    log.addPointerIn("pData", pData);
    log.addUlongIn("*pulDataLen", pulDataLen);
    return entry::run(log, [&]() -> CK_RV {
        entry::SessionRoad road = entry::sessionRoad(hSession, true);
        if (!pulDataLen)
            return CKR_ARGUMENTS_BAD;
        P11Operations &operations = road.session->getOperations();
        const Mechanism operation = operations.verifyRecoverMechanism;
        if (!operation)
            return CKR_OPERATION_NOT_INITIALIZED;
        CK_ULONG needed = 0;
        try {
            needed = operation->getOutputLength(ulSignatureLen);
        } catch (...) {
            P11TokenMechBase::finishVerifyRecoverOperation(operations);
            throw;
        }
        if (!pData || *pulDataLen < needed) {
            *pulDataLen = needed;
            log.addUlongOut("*pulDataLen", needed);
            return pData ? CKR_BUFFER_TOO_SMALL : CKR_OK;
        }
        try {
            operation->verifyRecover(pSignature, ulSignatureLen, pData, pulDataLen);
        } catch (const P11Exception &e) {
            if (e.getReturnValue() != CKR_BUFFER_TOO_SMALL)
                P11TokenMechBase::finishVerifyRecoverOperation(operations);
            throw;
        } catch (...) {
            P11TokenMechBase::finishVerifyRecoverOperation(operations);
            throw;
        }
        P11TokenMechBase::finishVerifyRecoverOperation(operations);
        log.addUlongOut("*pulDataLen", pulDataLen);
        log.addHiddenOut("pData", pData, *pulDataLen);
        return CKR_OK;
    });
}

} // extern "C"
#pragma GCC visibility pop
