// The signature and digest functions. Every operation is the calling
// session's own. Signatures are made by the card through the session's
// token; digests on the host. Data, digests and signatures never reach the
// log.
//
// The single-part calls (C_Sign, C_SignRecover, C_Digest) take the needed
// length before they feed anything: a length query or a buffer that is too
// short keeps the operation as it was, and a large enough buffer feeds the
// data once and finishes. Zero-length data is the empty message there.

#include "EntryFrame.h"
#include "P11Exception.h"
#include "P11Log.h"
#include "P11Object.h"
#include "P11Organizer.h"
#include "P11Session.h"
#include "P11Token.h"
#include "SignMechanism.h"
#include "tarvopkcs11.h"

using pkcs11::P11Log;
using pkcs11::P11Object;
using pkcs11::P11Operations;
using pkcs11::P11TokenMechBase;
namespace entry = pkcs11::entry;

namespace
{

bool isBufferTooSmall(const P11Exception &e)
{
    return e.getReturnValue() == CKR_BUFFER_TOO_SMALL;
}

// The digest functions' ladder: a P11Exception gives its value without an
// error line; everything else as every entry function does.
template <typename Body> CK_RV runQuiet(P11Log &log, Body &&body) noexcept
{
    CK_RV result;
    try {
        result = body();
    } catch (const P11Exception &e) {
        result = e.getReturnValue();
    } catch (...) {
        result = entry::currentFailure(log);
    }
    log.addReturnValue(result);
    return result;
}

enum class SignKind { Sign, SignRecover };

CK_RV signInitBody(SignKind kind, CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    if (pMechanism == nullptr)
        return CKR_ARGUMENTS_BAD;
    entry::SessionRoad road = entry::sessionRoad(hSession, true);
    const std::shared_ptr<P11Object> key = entry::findKey(road, hKey);
    if (key->isAttributeFalse(kind == SignKind::Sign ? CKA_SIGN : CKA_SIGN_RECOVER))
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    P11Operations &operations = road.session->getOperations();
    const P11Operations::Mechanism &started = kind == SignKind::Sign
                                                  ? road.token->initSignMechanism(operations, pMechanism, key)
                                                  : road.token->initSignRecoverMechanism(operations, pMechanism, key);
    return started ? CKR_OK : CKR_MECHANISM_INVALID;
}

// The length rule of a final step: a query or a short buffer gets the
// needed length and keeps the operation. True when the step may go on.
bool lengthAllows(pkcs11::mechanism::P11Mechanism &operation, CK_BYTE_PTR out, CK_ULONG_PTR outLength, CK_RV &result)
{
    const CK_ULONG needed = operation.getOutputLength(0);
    if (out == nullptr) {
        *outLength = needed;
        result = CKR_OK;
        return false;
    }
    if (*outLength < needed) {
        *outLength = needed;
        result = CKR_BUFFER_TOO_SMALL;
        return false;
    }
    return true;
}

// The arguments of a single-part call, the data hidden.
void logSinglePartIn(P11Log &log, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                     const char *outName, CK_BYTE_PTR out, const char *lengthName, CK_ULONG_PTR outLength)
{
    log.addUlongIn("hSession", hSession);
    log.addHiddenIn("pData", pData, ulDataLen);
    log.addUlongIn("ulDataLen", ulDataLen);
    log.addPointerIn(outName, out);
    log.addUlongIn(lengthName, outLength);
}

// Where the session keeps one kind of operation and how that kind ends.
struct OperationKind {
    P11Operations::Mechanism P11Operations::*field;
    void (*finish)(P11Operations &);
};
constexpr OperationKind signKind{&P11Operations::signMechanism, &P11TokenMechBase::finishSignOperation};
constexpr OperationKind signRecoverKind{&P11Operations::signRecoverMechanism,
                                        &P11TokenMechBase::finishSignRecoverOperation};
constexpr OperationKind hashKind{&P11Operations::hashMechanism, &P11TokenMechBase::finishHashOperation};

using Feed = void (pkcs11::mechanism::P11Mechanism::*)(unsigned char *const, CK_ULONG);

// An update call's work on a session already found: an absent or empty part
// ends the operation, running or not; a failure of the feed ends it too.
CK_RV feedPart(const OperationKind &kind, P11Operations &operations, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, Feed feed)
{
    if (pPart == nullptr || ulPartLen == 0) {
        kind.finish(operations);
        return CKR_ARGUMENTS_BAD;
    }
    const P11Operations::Mechanism &operation = operations.*kind.field;
    if (!operation)
        return CKR_OPERATION_NOT_INITIALIZED;
    try {
        ((*operation).*feed)(pPart, ulPartLen);
    } catch (...) {
        kind.finish(operations);
        throw;
    }
    return CKR_OK;
}

CK_RV updateBody(const OperationKind &kind, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                 Feed feed)
{
    entry::SessionRoad road = entry::sessionRoad(hSession, true);
    return feedPart(kind, road.session->getOperations(), pPart, ulPartLen, feed);
}

void logUpdateIn(P11Log &log, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    log.addUlongIn("hSession", hSession);
    log.addHiddenIn("pPart", pPart, ulPartLen);
    log.addUlongIn("ulPartLen", ulPartLen);
}

// The body of a call that gives the output: the length pointer, the
// session, a running operation and the length rule are checked in this
// order before `step` runs with the session's operations. A query or a
// short buffer logs the needed length under `lengthName`.
template <typename Step>
CK_RV outputBody(P11Log &log, const OperationKind &kind, CK_SESSION_HANDLE hSession, CK_BYTE_PTR out,
                 CK_ULONG_PTR outLength, const char *lengthName, Step &&step)
{
    if (outLength == nullptr)
        return CKR_ARGUMENTS_BAD;
    entry::SessionRoad road = entry::sessionRoad(hSession, true);
    P11Operations &operations = road.session->getOperations();
    const P11Operations::Mechanism &operation = operations.*kind.field;
    if (!operation)
        return CKR_OPERATION_NOT_INITIALIZED;
    CK_RV result = CKR_OK;
    if (!lengthAllows(*operation, out, outLength, result)) {
        log.addUlongOut(lengthName, outLength);
        return result;
    }
    return step(operations);
}

// A single-part call's data: NULL with a length ends the operation.
bool dataRefused(const OperationKind &kind, P11Operations &operations, CK_BYTE_PTR pData, CK_ULONG ulDataLen)
{
    if (pData != nullptr || ulDataLen == 0)
        return false;
    kind.finish(operations);
    return true;
}

// Runs the step that gives the output, then ends the operation. A failure
// ends it too, but for a too-short buffer when `keepForRetry`: the caller
// may then ask again with a larger one.
template <typename Step>
void lastStep(const OperationKind &kind, P11Operations &operations, bool keepForRetry, Step &&step)
{
    try {
        step();
    } catch (const P11Exception &e) {
        if (!keepForRetry || !isBufferTooSmall(e))
            kind.finish(operations);
        throw;
    } catch (...) {
        kind.finish(operations);
        throw;
    }
    kind.finish(operations);
}

} // namespace

// The module's exports (the version script keeps only these).
#pragma GCC visibility push(default)
extern "C" {

CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    P11Log log(P11Log::moduleName, "C_SignInit");
    log.addUlongIn("hSession", hSession);
    log.addMechanismIn("pMechanism", pMechanism);
    log.addUlongIn("hKey", hKey);
    return entry::run(log, [&]() -> CK_RV { return signInitBody(SignKind::Sign, hSession, pMechanism, hKey); });
}

CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    P11Log log(P11Log::moduleName, "C_SignRecoverInit");
    log.addUlongIn("hSession", hSession);
    log.addMechanismIn("pMechanism", pMechanism);
    log.addUlongIn("hKey", hKey);
    return entry::run(log, [&]() -> CK_RV { return signInitBody(SignKind::SignRecover, hSession, pMechanism, hKey); });
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    P11Log log(P11Log::moduleName, "C_SignUpdate");
    logUpdateIn(log, hSession, pPart, ulPartLen);
    return entry::run(log, [&]() -> CK_RV {
        return updateBody(signKind, hSession, pPart, ulPartLen, &pkcs11::mechanism::P11Mechanism::signUpdate);
    });
}

CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    P11Log log(P11Log::moduleName, "C_SignFinal");
    log.addUlongIn("hSession", hSession);
    log.addPointerIn("pSignature", pSignature);
    log.addUlongIn("pulSignatureLen", pulSignatureLen);
    return entry::run(log, [&]() -> CK_RV {
        return outputBody(log, signKind, hSession, pSignature, pulSignatureLen, "pulSignatureLen",
                          [&](P11Operations &operations) -> CK_RV {
                              // The card's signature is longer than announced: kept for a retry.
                              lastStep(signKind, operations, true,
                                       [&] { operations.signMechanism->signFinal(pSignature, pulSignatureLen); });
                              log.addHiddenOut("pSignature", pSignature, *pulSignatureLen);
                              return CKR_OK;
                          });
    });
}

CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
             CK_ULONG_PTR pulSignatureLen)
{
    P11Log log(P11Log::moduleName, "C_Sign");
    logSinglePartIn(log, hSession, pData, ulDataLen, "pSignature", pSignature, "pulSignatureLen", pulSignatureLen);
    return entry::run(log, [&]() -> CK_RV {
        return outputBody(log, signKind, hSession, pSignature, pulSignatureLen, "pulSignatureLen",
                          [&](P11Operations &operations) -> CK_RV {
                              if (dataRefused(signKind, operations, pData, ulDataLen))
                                  return CKR_ARGUMENTS_BAD;
                              const P11Operations::Mechanism operation = operations.signMechanism;
                              auto *collecting = dynamic_cast<pkcs11::mechanism::SignMechanism *>(operation.get());
                              const CK_ULONG before = collecting ? collecting->getCollectedLength() : 0;
                              lastStep(signKind, operations, collecting != nullptr, [&] {
                                  try {
                                      if (ulDataLen != 0)
                                          operation->signUpdate(pData, ulDataLen);
                                      operation->signFinal(pSignature, pulSignatureLen);
                                  } catch (const P11Exception &e) {
                                      // Kept without this call's data, so the retry feeds it once.
                                      if (isBufferTooSmall(e) && collecting != nullptr)
                                          collecting->truncateCollected(before);
                                      throw;
                                  }
                              });
                              log.addHiddenOut("pSignature", pSignature, *pulSignatureLen);
                              return CKR_OK;
                          });
    });
}

CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                    CK_ULONG_PTR pulSignatureLen)
{
    P11Log log(P11Log::moduleName, "C_SignRecover");
    logSinglePartIn(log, hSession, pData, ulDataLen, "pSignature", pSignature, "pulSignatureLen", pulSignatureLen);
    return entry::run(log, [&]() -> CK_RV {
        return outputBody(log, signRecoverKind, hSession, pSignature, pulSignatureLen, "pulSignatureLen",
                          [&](P11Operations &operations) -> CK_RV {
                              lastStep(signRecoverKind, operations, true, [&] {
                                  operations.signRecoverMechanism->signRecover(pData, ulDataLen, pSignature,
                                                                               pulSignatureLen);
                              });
                              log.addHiddenOut("pSignature", pSignature, *pulSignatureLen);
                              return CKR_OK;
                          });
    });
}

CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism)
{
    P11Log log(P11Log::moduleName, "C_DigestInit");
    log.addUlongIn("hSession", hSession);
    log.addMechanismIn("pMechanism", pMechanism);
    return runQuiet(log, [&]() -> CK_RV {
        if (pMechanism == nullptr)
            return CKR_ARGUMENTS_BAD;
        entry::SessionRoad road = entry::sessionRoad(hSession, true);
        const P11Operations::Mechanism &started =
            road.token->initHashMechanism(road.session->getOperations(), pMechanism);
        return started ? CKR_OK : CKR_MECHANISM_INVALID;
    });
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    P11Log log(P11Log::moduleName, "C_DigestUpdate");
    logUpdateIn(log, hSession, pPart, ulPartLen);
    return runQuiet(log, [&]() -> CK_RV {
        return updateBody(hashKind, hSession, pPart, ulPartLen, &pkcs11::mechanism::P11Mechanism::hashUpdate);
    });
}

CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey)
{
    P11Log log(P11Log::moduleName, "C_DigestKey");
    log.addUlongIn("hSession", hSession);
    log.addUlongIn("hKey", hKey);
    return runQuiet(log, [&]() -> CK_RV {
        entry::SessionRoad road = entry::sessionRoad(hSession, true);
        const std::shared_ptr<P11Object> key = entry::findKey(road, hKey);
        if (key->getObjectClass() != CKO_SECRET_KEY)
            return CKR_KEY_INDIGESTIBLE;
        const std::shared_ptr<pkcs11::P11Attribute> value = key->getAttribute(CKA_VALUE);
        if (!value)
            return CKR_KEY_INDIGESTIBLE;
        // The digest update runs on this call's road, with a call log of
        // its own: asking the organizer for the session again while the
        // slot is held would wait on the event thread, which takes the
        // slot under the organizer's lock.
        CK_BYTE_PTR part = const_cast<CK_BYTE_PTR>(value->getValue());
        P11Log update(P11Log::moduleName, "C_DigestUpdate");
        logUpdateIn(update, hSession, part, value->getLength());
        return runQuiet(update, [&]() -> CK_RV {
            return feedPart(hashKind, road.session->getOperations(), part, value->getLength(),
                            &pkcs11::mechanism::P11Mechanism::hashUpdate);
        });
    });
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    P11Log log(P11Log::moduleName, "C_DigestFinal");
    log.addUlongIn("hSession", hSession);
    log.addPointerIn("pDigest", pDigest);
    log.addUlongIn("pulDigestLen", pulDigestLen);
    return runQuiet(log, [&]() -> CK_RV {
        return outputBody(log, hashKind, hSession, pDigest, pulDigestLen, "pulDigestLen",
                          [&](P11Operations &operations) -> CK_RV {
                              lastStep(hashKind, operations, true,
                                       [&] { operations.hashMechanism->hashFinal(pDigest, pulDigestLen); });
                              log.addUlongOut("pulDigestLen", pulDigestLen);
                              return CKR_OK;
                          });
    });
}

CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
               CK_ULONG_PTR pulDigestLen)
{
    P11Log log(P11Log::moduleName, "C_Digest");
    logSinglePartIn(log, hSession, pData, ulDataLen, "pDigest", pDigest, "pulDigestLen", pulDigestLen);
    return runQuiet(log, [&]() -> CK_RV {
        return outputBody(log, hashKind, hSession, pDigest, pulDigestLen, "pulDigestLen",
                          [&](P11Operations &operations) -> CK_RV {
                              if (dataRefused(hashKind, operations, pData, ulDataLen))
                                  return CKR_ARGUMENTS_BAD;
                              lastStep(hashKind, operations, false, [&] {
                                  if (ulDataLen != 0)
                                      operations.hashMechanism->hashUpdate(pData, ulDataLen);
                                  operations.hashMechanism->hashFinal(pDigest, pulDigestLen);
                              });
                              log.addUlongOut("pulDigestLen", pulDigestLen);
                              return CKR_OK;
                          });
    });
}

} // extern "C"
#pragma GCC visibility pop
