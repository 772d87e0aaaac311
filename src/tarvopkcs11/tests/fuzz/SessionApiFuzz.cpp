// Fuzzer-chosen calls of the session, login and random-number functions
// through the function table, over the fake card service with two slots
// and tokens whose applications have a user and a security officer's PIN
// DID. Handles are valid, closed, 0 or random; pointers NULL or exact-size
// heap buffers; PIN lengths up to megabytes. Every call must return a code
// of its function's list; anything else aborts.
//
// Input: a sequence of operations, each one byte (its value modulo 8 picks
// the function) followed by the bytes that function reads.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "ApiFuzzSupport.h"

namespace
{

using namespace p11test;
using namespace p11test::apifuzz;

void model()
{
    addTokens(2);
}

// The codes every function may give, then each function's own.
const Codes kCommon = commonCodes({CKR_FUNCTION_NOT_SUPPORTED});
const Codes kSession = {CKR_SESSION_CLOSED, CKR_SESSION_HANDLE_INVALID};

void expect(CK_RV rv, std::initializer_list<CK_RV> own, bool session = true)
{
    if (kCommon.count(rv) || (session && kSession.count(rv)) || listed(rv, own))
        return;
    std::abort();
}

CK_USER_TYPE userType(uint8_t choice)
{
    static const CK_USER_TYPE types[] = {CKU_USER, CKU_SO, 2, ~0UL};
    return types[choice % 4];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static CK_FUNCTION_LIST_PTR f = loadModule(model);
    static std::vector<CK_SLOT_ID> slots = allSlots(f);

    // The fake service journals every call; kept, a long run's calls would
    // fill the memory.
    p11test::fakehub::clearJournal();
    Input in(data, size);
    std::vector<CK_SESSION_HANDLE> open, closed;
    const auto slot = [&] { return pickSlot(in, slots); };
    const auto handle = [&] { return pickSession(in, open, closed); };
    while (in.more()) {
        switch (in.byte() % 8) {
        case 0: {
            const CK_SLOT_ID id = slot();
            const uint8_t flags = in.byte();
            CK_FLAGS sessionFlags = ((flags & 1) ? CKF_SERIAL_SESSION : 0) | ((flags & 2) ? CKF_RW_SESSION : 0);
            if (flags & 4)
                sessionFlags |= static_cast<CK_FLAGS>(flags) << 8;
            CK_SESSION_HANDLE h = 0;
            const CK_RV rv = f->C_OpenSession(id, sessionFlags, nullptr, nullptr, (flags & 8) ? nullptr : &h);
            expect(rv,
                   {CKR_SESSION_COUNT, CKR_SESSION_PARALLEL_NOT_SUPPORTED, CKR_SESSION_READ_WRITE_SO_EXISTS,
                    CKR_SLOT_ID_INVALID, CKR_TOKEN_NOT_PRESENT, CKR_TOKEN_NOT_RECOGNIZED, CKR_TOKEN_WRITE_PROTECTED},
                   false);
            if (rv == CKR_OK)
                open.push_back(h);
            else if (h != 0)
                std::abort();
            break;
        }
        case 1: {
            const CK_SESSION_HANDLE h = handle();
            const CK_RV rv = f->C_CloseSession(h);
            expect(rv, {});
            if (rv == CKR_OK) {
                open.erase(std::remove(open.begin(), open.end(), h), open.end());
                closed.push_back(h);
            }
            break;
        }
        case 2: {
            const CK_SLOT_ID id = slot();
            expect(f->C_CloseAllSessions(id), {CKR_SLOT_ID_INVALID, CKR_TOKEN_NOT_PRESENT}, false);
            break;
        }
        case 3: {
            const CK_SESSION_HANDLE h = handle();
            CK_SESSION_INFO info;
            expect(f->C_GetSessionInfo(h, (in.byte() & 1) ? nullptr : &info), {});
            break;
        }
        case 4: {
            const CK_SESSION_HANDLE h = handle();
            const CK_USER_TYPE type = userType(in.byte());
            const uint8_t form = in.byte();
            std::vector<CK_UTF8CHAR> pin;
            CK_ULONG length = 0;
            switch (form % 4) {
            case 0:
                pin.assign(kUserPin.begin(), kUserPin.end());
                break;
            case 1:
                pin.assign(kSoPin.begin(), kSoPin.end());
                break;
            case 2:
                // Up to 4 MiB of whatever.
                pin.assign(std::min<size_t>(static_cast<size_t>(in.word()) << (in.byte() % 7), 4u << 20), 'x');
                break;
            default:
                break; // a NULL pointer with a length
            }
            length = (form % 4 == 3) ? in.byte() : pin.size();
            CK_UTF8CHAR_PTR pointer = (form % 4 == 3 || pin.empty()) ? nullptr : pin.data();
            if (pin.empty() && form % 4 != 3)
                length = 0;
            expect(f->C_Login(h, type, pointer, length),
                   {CKR_OPERATION_NOT_INITIALIZED, CKR_PIN_INCORRECT, CKR_PIN_INVALID, CKR_PIN_LEN_RANGE,
                    CKR_PIN_EXPIRED, CKR_PIN_LOCKED, CKR_SESSION_READ_ONLY_EXISTS, CKR_USER_ALREADY_LOGGED_IN,
                    CKR_USER_ANOTHER_ALREADY_LOGGED_IN, CKR_USER_PIN_NOT_INITIALIZED, CKR_USER_TOO_MANY_TYPES,
                    CKR_USER_TYPE_INVALID});
            break;
        }
        case 5:
            expect(f->C_Logout(handle()), {CKR_USER_NOT_LOGGED_IN, CKR_OPERATION_NOT_INITIALIZED});
            break;
        case 6: {
            const CK_SESSION_HANDLE h = handle();
            std::vector<CK_BYTE> seed(in.word());
            expect(f->C_SeedRandom(h, (in.byte() & 1) ? nullptr : seed.data(), seed.size()),
                   {CKR_OPERATION_ACTIVE, CKR_RANDOM_SEED_NOT_SUPPORTED, CKR_RANDOM_NO_RNG});
            break;
        }
        default: {
            const CK_SESSION_HANDLE h = handle();
            std::vector<CK_BYTE> buffer(std::min<size_t>(static_cast<size_t>(in.word()) << (in.byte() % 5), 1u << 20));
            expect(f->C_GenerateRandom(h, (in.byte() & 1) ? nullptr : buffer.data(), buffer.size()),
                   {CKR_OPERATION_ACTIVE, CKR_RANDOM_NO_RNG});
            break;
        }
        }
    }
    // Each input starts on tokens without sessions or logins.
    for (CK_SLOT_ID id : slots)
        f->C_CloseAllSessions(id);
    return 0;
}
