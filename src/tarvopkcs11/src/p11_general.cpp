// Library start and stop, the library information, the function table,
// module unload and fork.

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "Configuration.h"
#include "EntryFrame.h"
#include "HandleGenerator.h"
#include "P11Exception.h"
#include "P11Log.h"
#include "P11Organizer.h"
#include "tarvopkcs11.h"

using pkcs11::P11Log;
using pkcs11::P11Organizer;

namespace
{

// Serialises C_Initialize, so that of two racing calls the second answers
// CKR_CRYPTOKI_ALREADY_INITIALIZED and each caller can pair its C_Finalize.
std::mutex &initializeLock()
{
    // Made on first use and never deleted, so its address stays valid for a fork or a late call
    // that comes while the process runs its static destructors.
    static std::mutex *const lock = new std::mutex;
    return *lock;
}

// Fills a fixed-width Cryptoki text field, which is padded with blanks and has no terminating
// zero. A longer text is cut at size bytes, so nothing behind the field is written; a text of 5
// characters in a 32-byte field leaves 27 blanks.
void copyPadded(CK_UTF8CHAR *field, std::size_t size, const char *text)
{
    std::memset(field, ' ', size);
    std::memcpy(field, text, std::min(size, std::strlen(text)));
}

// The fork handlers: no other thread holds the holder's lock across the
// fork, and the child starts uninitialised with a handle generator and
// configuration of its own.
void forkPrepare()
{
    // The same order as in C_Initialize, which holds this lock while it calls into P11Organizer;
    // the other way round, a fork could deadlock against a thread that is starting the library.
    initializeLock().lock();
    P11Organizer::prepareFork();
}

// Undoes forkPrepare in reverse order, on the thread that took the locks, as std::mutex demands.
void forkParent()
{
    P11Organizer::parentAfterFork();
    initializeLock().unlock();
}

void forkChild()
{
    P11Organizer::childAfterFork();
    pkcs11::HandleGenerator::forgetAfterFork();
    pkcs11::Configuration::forgetAfterFork();
    // The child inherits the mutex locked, as forkPrepare left it. A new one is built in the same
    // storage, so the address held by initializeLock stays good and the child's first C_Initialize
    // does not block.
    new (&initializeLock()) std::mutex();
}

// Registered at load and not in C_Initialize, so a fork before the first initialisation is covered
// and repeated C_Initialize and C_Finalize pairs do not register the handlers again.
__attribute__((constructor)) void moduleLoaded()
{
    pthread_atfork(&forkPrepare, &forkParent, &forkChild);
}

// dlclose without C_Finalize: the event thread is joined before the code
// goes; no log, no checks.
__attribute__((destructor)) void moduleUnloaded()
{
    try {
        // Only asks for a running organizer: after C_Finalize, or without any C_Initialize, there
        // is none and nothing is done.
        if (P11Organizer::Ptr organizer = P11Organizer::instance(false)) {
            // Slot event waits are interrupted first, as in C_Finalize. The local pointer is then
            // given up, so that this function does not itself keep the organizer alive while
            // shutDown runs.
            organizer->interruptSlotEvents();
            organizer.reset();
            P11Organizer::shutDown();
        }
    } catch (...) {
    }
}

} // namespace

// The module's exports (the version script keeps only these).
#pragma GCC visibility push(default)
extern "C" {

CK_RV C_Initialize(CK_VOID_PTR pInitArgs)
{
    P11Log log(P11Log::moduleName, "C_Initialize");
    log.addPointerIn("pInitArgs", pInitArgs);
    return pkcs11::entry::run(log, [&]() -> CK_RV {
        if (pInitArgs) {
            const auto *args = static_cast<const CK_C_INITIALIZE_ARGS *>(pInitArgs);
            // Counts the callbacks given. Cryptoki accepts all four or none, so 0 and 4 pass,
            // while CreateMutex with only DestroyMutex gives 2 and is refused.
            const int set = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                            (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
            log.addUlongIn("flags", args->flags);
            if (set != 0 && set != 4)
                return CKR_ARGUMENTS_BAD;
            if (args->pReserved)
                return CKR_ARGUMENTS_BAD;
            // The module runs its own event thread; the callbacks are never
            // used: it always locks with the operating system's primitives.
            if (args->flags & CKF_LIBRARY_CANT_CREATE_OS_THREADS)
                return CKR_NEED_TO_CREATE_THREADS;
        }
        // Held to the end of the lambda, so that looking for an organizer and making one are a
        // single step. Without it two callers could both see none and both get CKR_OK.
        std::lock_guard<std::mutex> guard(initializeLock());
        if (P11Organizer::instance(false))
            return CKR_CRYPTOKI_ALREADY_INITIALIZED;
        // Before the organizer's threads exist and under the lock that the
        // fork handlers take, so no fork cuts it.
        pkcs11::HandleGenerator::takeLocalOffset();
        if (!P11Organizer::instance(true))
            return CKR_HOST_MEMORY;
        return CKR_OK;
    });
}

CK_RV C_Finalize(CK_VOID_PTR pReserved)
{
    P11Log log(P11Log::moduleName, "C_Finalize");
    log.addPointerIn("pReserved", pReserved);
    return pkcs11::entry::run(log, [&]() -> CK_RV {
        if (pReserved)
            return CKR_ARGUMENTS_BAD;
        // Leaves by an exception when the library is not initialised, so the result needs no test;
        // a second C_Finalize in a row fails here too.
        const P11Organizer::Hold organizer = pkcs11::entry::requireOrganizer();
        organizer->interruptSlotEvents();
        P11Organizer::shutDown();
        return CKR_OK;
    });
}

CK_RV C_GetInfo(CK_INFO_PTR pInfo)
{
    P11Log log(P11Log::moduleName, "C_GetInfo");
    log.addPointerIn("pInfo", pInfo);
    return pkcs11::entry::run(log, [&]() -> CK_RV {
        if (!pInfo)
            return CKR_ARGUMENTS_BAD;
        // Called for its check alone, so the result is dropped. It comes before pInfo is touched:
        // a refused call leaves the structure as it was.
        pkcs11::entry::requireOrganizer();
        // Blanks the whole structure, numeric members included, so each of those must be set
        // afterwards: without the line for flags, its bytes would all hold 0x20.
        std::memset(pInfo, ' ', sizeof(*pInfo));
        pInfo->cryptokiVersion.major = 2;
        pInfo->cryptokiVersion.minor = 20;
        copyPadded(pInfo->manufacturerID, sizeof(pInfo->manufacturerID), "Tarvo");
        pInfo->flags = 0;
        // This text has 32 characters, the full width of the field, so no blank follows it; a
        // longer one would lose its end.
        copyPadded(pInfo->libraryDescription, sizeof(pInfo->libraryDescription), "Veldmark Management Suite PKCS11");
        pInfo->libraryVersion.major = 1;
        pInfo->libraryVersion.minor = 60;
        return CKR_OK;
    });
}

} // extern "C"
#pragma GCC visibility pop

namespace
{

// The initialisers go by position and must keep the order of CK_FUNCTION_LIST. The compiler does
// not catch every swap: C_Encrypt and C_Decrypt share one signature, so callers would silently
// land in the wrong function. The two extra functions stand behind the standard list.
const CK_TARVO_FUNCTION_LIST functionTable = {{{2, 20},
                                               C_Initialize,
                                               C_Finalize,
                                               C_GetInfo,
                                               C_GetFunctionList,
                                               C_GetSlotList,
                                               C_GetSlotInfo,
                                               C_GetTokenInfo,
                                               C_GetMechanismList,
                                               C_GetMechanismInfo,
                                               C_InitToken,
                                               C_InitPIN,
                                               C_SetPIN,
                                               C_OpenSession,
                                               C_CloseSession,
                                               C_CloseAllSessions,
                                               C_GetSessionInfo,
                                               C_GetOperationState,
                                               C_SetOperationState,
                                               C_Login,
                                               C_Logout,
                                               C_CreateObject,
                                               C_CopyObject,
                                               C_DestroyObject,
                                               C_GetObjectSize,
                                               C_GetAttributeValue,
                                               C_SetAttributeValue,
                                               C_FindObjectsInit,
                                               C_FindObjects,
                                               C_FindObjectsFinal,
                                               C_EncryptInit,
                                               C_Encrypt,
                                               C_EncryptUpdate,
                                               C_EncryptFinal,
                                               C_DecryptInit,
                                               C_Decrypt,
                                               C_DecryptUpdate,
                                               C_DecryptFinal,
                                               C_DigestInit,
                                               C_Digest,
                                               C_DigestUpdate,
                                               C_DigestKey,
                                               C_DigestFinal,
                                               C_SignInit,
                                               C_Sign,
                                               C_SignUpdate,
                                               C_SignFinal,
                                               C_SignRecoverInit,
                                               C_SignRecover,
                                               C_VerifyInit,
                                               C_Verify,
                                               C_VerifyUpdate,
                                               C_VerifyFinal,
                                               C_VerifyRecoverInit,
                                               C_VerifyRecover,
                                               C_DigestEncryptUpdate,
                                               C_DecryptDigestUpdate,
                                               C_SignEncryptUpdate,
                                               C_DecryptVerifyUpdate,
                                               C_GenerateKey,
                                               C_GenerateKeyPair,
                                               C_WrapKey,
                                               C_UnwrapKey,
                                               C_DeriveKey,
                                               C_SeedRandom,
                                               C_GenerateRandom,
                                               C_GetFunctionStatus,
                                               C_CancelFunction,
                                               C_WaitForSlotEvent},
                                              C_SetSMPrivateKey,
                                              C_SetSMPublicKey};

} // namespace

#pragma GCC visibility push(default)
// Does not ask for the organizer, so it works before C_Initialize, as Cryptoki requires. It does
// without entry::run and therefore logs its return value itself on both ways out. The pointer
// handed out stays good across C_Finalize, until the module is unloaded.
extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    P11Log log(P11Log::moduleName, "C_GetFunctionList");
    log.addPointerIn("ppFunctionList", ppFunctionList);
    if (!ppFunctionList) {
        log.addReturnValue(CKR_ARGUMENTS_BAD);
        return CKR_ARGUMENTS_BAD;
    }
    // The table is read-only; the standard's pointer type is not const.
    *ppFunctionList = const_cast<CK_FUNCTION_LIST *>(&functionTable.standard);
    log.addReturnValue(CKR_OK);
    return CKR_OK;
}
#pragma GCC visibility pop
