// The random-number functions: bytes from the card behind the session's
// token, from the module's host generator whenever the card cannot deliver;
// seeding reaches only the host generator.

#include "EntryFrame.h"
#include "P11Exception.h"
#include "P11Log.h"
#include "P11Organizer.h"
#include "P11Session.h"
#include "P11Token.h"
#include "RandomMechanism.h"
#include "tarvopkcs11.h"

using pkcs11::P11Log;
namespace entry = pkcs11::entry;

// The module's exports (the version script keeps only these).
#pragma GCC visibility push(default)
extern "C" {

CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen)
{
    P11Log log(P11Log::moduleName, "C_SeedRandom");
    log.addUlongIn("hSession", hSession);
    log.addHiddenIn("pSeed", pSeed, ulSeedLen);
    log.addUlongIn("ulSeedLen", ulSeedLen);
    return entry::run(log, [&]() -> CK_RV {
        if (!pSeed || ulSeedLen == 0)
            return CKR_ARGUMENTS_BAD;
        // The session only has to be alive; the card is never seeded.
        entry::SessionRoad road = entry::sessionRoad(hSession, false);
        road.organizer->getRandomMechanism().setSeed(pSeed, ulSeedLen);
        return CKR_OK;
    });
}

CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen)
{
    P11Log log(P11Log::moduleName, "C_GenerateRandom");
    log.addUlongIn("hSession", hSession);
    log.addPointerIn("RandomData", RandomData);
    log.addUlongIn("ulRandomLen", ulRandomLen);
    return entry::run(log, [&]() -> CK_RV {
        if (!RandomData || ulRandomLen == 0)
            return CKR_ARGUMENTS_BAD;
        entry::SessionRoad road = entry::sessionRoad(hSession, true);
        pkcs11::mechanism::RandomMechanism &random = road.organizer->getRandomMechanism();
        bool fromCard = false;
        try {
            fromCard = random.cardRandom(RandomData, ulRandomLen, road.token);
        } catch (const P11Exception &) {
            log.info("generate random on token failed: pseudo-random-data are used.");
        }
        if (!fromCard) {
            // The host generators need no slot: other sessions of the token
            // go on meanwhile.
            road.lock.unlock();
            random.generateRandom(RandomData, ulRandomLen, nullptr);
        }
        log.addHiddenOut("RandomData", RandomData, ulRandomLen);
        return CKR_OK;
    });
}

} // extern "C"
#pragma GCC visibility pop
