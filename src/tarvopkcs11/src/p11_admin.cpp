// Token administration: initialising the token (with the optional reload of
// its applet), initialising and changing PINs, and the module's two
// extensions that store secure-messaging keys in the card's security-domain
// application.

#include <array>
#include <chrono>
#include <thread>

#include "Configuration.h"
#include "EntryFrame.h"
#include "P11Exception.h"
#include "P11Log.h"
#include "P11Session.h"
#include "P11Slot.h"
#include "P11Token.h"
#include "qv/Buffer.h"
#include "tarvopkcs11.h"

using pkcs11::P11Log;
namespace entry = pkcs11::entry;

namespace
{

// After each step of an initialisation the card service reports the card's
// new applications; the slot follows them meanwhile.
constexpr std::chrono::milliseconds CARD_SETTLE_TIME(2000);

constexpr CK_ULONG SM_KEY_COUNT = 3;

// A caller's byte string copied into wiping storage; a null pointer with a
// length is refused before anything is read.
bool copyOf(const CK_BYTE *bytes, CK_ULONG length, qv::Buffer &out)
{
    if (bytes == nullptr && length != 0)
        return false;
    out = length == 0 ? qv::Buffer() : qv::Buffer(bytes, length);
    return true;
}

// Whether the length lies in the token's PIN length range; a maximum of 0
// sets no limits, as for a login.
bool pinLengthAllowed(const CK_TOKEN_INFO &info, CK_ULONG length)
{
    return info.ulMaxPinLen == 0 || (length >= info.ulMinPinLen && length <= info.ulMaxPinLen);
}

CK_TOKEN_INFO refreshedInfo(pkcs11::P11Token &token)
{
    CK_TOKEN_INFO info;
    token.getTokenInfo(&info, true);
    return info;
}

bool hasSessions(const pkcs11::P11Token &token)
{
    return token.getSessionCount() != 0;
}

// The security officer's PIN proved against an initialised application
// before its applet may be deleted; the login's failure is the call's.
void proveSoPin(pkcs11::P11Token &token, const qv::Buffer &pin)
{
    const bool uninitialised = token.updateTokenInformation(token.getLeaf());
    if (token.getLeaf()->isPallixApplication() || uninitialised)
        return;
    token.login(CKU_SO, pin);
    try {
        token.logout(CKU_SO);
    } catch (const P11Exception &e) {
        if (e.getReturnValue() != CKR_USER_NOT_LOGGED_IN)
            throw;
    }
}

} // namespace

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
    return entry::run(log, [&]() -> CK_RV {
        if (pLabel == nullptr || pPin == nullptr || ulPinLen == 0)
            return CKR_ARGUMENTS_BAD;
        entry::SlotRoad road = entry::slotRoad(slotID, true);
        const std::shared_ptr<pkcs11::P11Token> token = road.token;
        if (hasSessions(*token))
            return CKR_SESSION_EXISTS;
        // A token without sessions keeps no connection after the call, also
        // when a step fails (a wrong SO PIN); its state is the slot's, so it
        // is let go only while the slot is held.
        struct ReleaseWhileHeld {
            pkcs11::P11Token &token;
            const std::unique_lock<std::recursive_mutex> &lock;
            ~ReleaseWhileHeld()
            {
                if (lock.owns_lock())
                    token.releaseIdleConnection();
            }
        } releaseWhileHeld{*token, road.lock};
        const qv::Buffer pin(pPin, ulPinLen);

        if (pkcs11::Configuration::instance()->getReloadAppletOnInitToken()) {
            log.trace("applet reload anabled");
            // Nothing is deleted for a caller who does not know the SO PIN.
            proveSoPin(*token, pin);
            // A session opened while the lock was free would find its
            // token cleared under it.
            if (hasSessions(*token))
                return CKR_SESSION_EXISTS;
            const bool deleted = token->deleteApplet();
            road.lock.unlock();
            if (deleted) {
                std::this_thread::sleep_for(CARD_SETTLE_TIME);
                // Once deleted, the applet is loaded whatever else runs: a
                // card without it could not be initialised again.
                road.lock.lock();
                token->loadApplet();
                road.lock.unlock();
                std::this_thread::sleep_for(CARD_SETTLE_TIME);
            }
            road.lock.lock();
            if (hasSessions(*token))
                return CKR_SESSION_EXISTS;
        }

        token->init(pin, pLabel);
        token->releaseIdleConnection();
        road.lock.unlock();
        std::this_thread::sleep_for(CARD_SETTLE_TIME);
        return CKR_OK;
    });
}

CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    P11Log log(P11Log::moduleName, "C_InitPIN");
    log.addUlongIn("hSession", hSession);
    log.addHiddenIn("pPin", pPin, ulPinLen);
    log.addUlongIn("ulPinLen", ulPinLen);
    return entry::run(log, [&]() -> CK_RV {
        if (pPin == nullptr && ulPinLen != 0)
            return CKR_ARGUMENTS_BAD;
        entry::SessionRoad road = entry::sessionRoad(hSession, true);
        if (road.session->getState() != CKS_RW_SO_FUNCTIONS)
            return CKR_USER_NOT_LOGGED_IN;
        if (!pinLengthAllowed(refreshedInfo(*road.token), ulPinLen))
            return CKR_PIN_LEN_RANGE;
        qv::Buffer pin;
        copyOf(pPin, ulPinLen, pin);
        road.token->initPin(pin);
        return CKR_OK;
    });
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
    return entry::run(log, [&]() -> CK_RV {
        if ((pOldPin == nullptr && ulOldLen != 0) || (pNewPin == nullptr && ulNewLen != 0))
            return CKR_ARGUMENTS_BAD;
        entry::SessionRoad road = entry::sessionRoad(hSession, true);
        const CK_STATE state = road.session->getState();
        if (state != CKS_RW_PUBLIC_SESSION && state != CKS_RW_USER_FUNCTIONS && state != CKS_RW_SO_FUNCTIONS)
            return CKR_SESSION_READ_ONLY;
        const CK_TOKEN_INFO info = refreshedInfo(*road.token);
        if (!pinLengthAllowed(info, ulOldLen) || !pinLengthAllowed(info, ulNewLen))
            return CKR_PIN_LEN_RANGE;
        qv::Buffer oldPin;
        qv::Buffer newPin;
        copyOf(pOldPin, ulOldLen, oldPin);
        copyOf(pNewPin, ulNewLen, newPin);
        road.token->setPin(road.session, oldPin, newPin);
        return CKR_OK;
    });
}

CK_RV C_SetSMPrivateKey(CK_SLOT_ID slotID, CK_ULONG smPrivateKeyId, CK_SM_PRIVATE_KEY_PARAMS *pPrivateKeyParams)
{
    P11Log log(P11Log::moduleName, "C_SetSMPrivateKey");
    log.addUlongIn("slotID", slotID);
    log.addUlongIn("smPrivateKeyId", smPrivateKeyId);
    log.addPointerIn("pPrivateKeyParams", pPrivateKeyParams);
    return entry::run(log, [&]() -> CK_RV {
        if (pPrivateKeyParams == nullptr || smPrivateKeyId >= SM_KEY_COUNT)
            return CKR_ARGUMENTS_BAD;
        const CK_SM_PRIVATE_KEY_PARAMS &params = *pPrivateKeyParams;
        const std::array<std::pair<const CK_BYTE *, CK_ULONG>, 7> given = {{
            {params.pComponent1, params.ulComponent1Len},
            {params.pComponent2, params.ulComponent2Len},
            {params.pComponent3, params.ulComponent3Len},
            {params.pComponent4, params.ulComponent4Len},
            {params.pComponent5, params.ulComponent5Len},
            {params.pComponent6, params.ulComponent6Len},
            {params.pComponent7, params.ulComponent7Len},
        }};
        for (const auto &component : given)
            if (component.first == nullptr && component.second != 0)
                return CKR_ARGUMENTS_BAD;
        entry::SlotRoad road = entry::slotRoad(slotID, true);
        if (hasSessions(*road.token))
            return CKR_SESSION_EXISTS;
        const std::shared_ptr<const pkcs11::Configuration> configuration = pkcs11::Configuration::instance();
        std::array<qv::Buffer, 7> components;
        for (std::size_t i = 0; i < given.size(); ++i)
            copyOf(given[i].first, given[i].second, components[i]);
        road.token->setSMPrivKey(configuration->getSdAid(), configuration->getAuthName(smPrivateKeyId), components);
        return CKR_OK;
    });
}

CK_RV C_SetSMPublicKey(CK_SLOT_ID slotID, CK_ULONG smPublicKeyId, CK_BYTE_PTR pPublicKeyExponent,
                       CK_ULONG ulExponentLength, CK_BYTE_PTR pPublicKeyModulus, CK_ULONG ulModulusLength)
{
    P11Log log(P11Log::moduleName, "C_SetSMPublicKey");
    log.addUlongIn("slotID", slotID);
    log.addUlongIn("smPublicKeyId", smPublicKeyId);
    log.addPointerIn("pPublicKeyExponent", pPublicKeyExponent);
    log.addUlongIn("ulExponentLength", ulExponentLength);
    log.addPointerIn("pPublicKeyModulus", pPublicKeyModulus);
    log.addUlongIn("ulModulusLength", ulModulusLength);
    return entry::run(log, [&]() -> CK_RV {
        if (pPublicKeyExponent == nullptr || pPublicKeyModulus == nullptr || smPublicKeyId >= SM_KEY_COUNT)
            return CKR_ARGUMENTS_BAD;
        entry::SlotRoad road = entry::slotRoad(slotID, true);
        const std::shared_ptr<const pkcs11::Configuration> configuration = pkcs11::Configuration::instance();
        qv::Buffer exponent;
        qv::Buffer modulus;
        copyOf(pPublicKeyExponent, ulExponentLength, exponent);
        copyOf(pPublicKeyModulus, ulModulusLength, modulus);
        road.token->setSMPubKey(configuration->getSdAid(), configuration->getAuthName(smPublicKeyId), exponent,
                                modulus);
        return CKR_OK;
    });
}

} // extern "C"
#pragma GCC visibility pop
