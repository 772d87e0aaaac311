// Fuzzer-chosen calls of the token-administration functions through the
// function table, over the fake card service: C_InitToken with arbitrary
// 32-byte labels and PINs, C_InitPIN and C_SetPIN in sessions of every
// state, C_SetSMPrivateKey and C_SetSMPublicKey with every index and
// component records of every length, NULL pointers included. Every call
// must return a code of its function's list; anything else aborts. The
// clearing is refused by the fake, so that C_InitToken never waits.
//
// Input: a sequence of operations, each one byte (its value modulo 8 picks
// the function) followed by the bytes that function reads.
#include <algorithm>
#include <array>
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

const std::string kSdAid = "F2D8470019BC040304010401";

void model()
{
    addTokens(2);
    for (int reader = 0; reader < 2; ++reader) {
        fake::addPath(appPath(reader, kSdAid), fake::ApplicationRecord());
        for (const fake::Bytes &name :
             {fake::Bytes{'Q', 'V', 'A', 'u', 't', 'h'}, fake::Bytes{'M', 'T', 'A', 'u', 't', 'h'}}) {
            fake::KeyDid did;
            did.name = name;
            fake::addKeyDid(appPath(reader, kSdAid), did);
        }
        fake::setKeyDidUpdateAnswer(appPath(reader, kSdAid), {'M', 'T', 'A', 'u', 't', 'h'}, 0);
        fake::AdminBehaviour refused;
        refused.clear = 15; // the officer is not authenticated
        fake::setAdminBehaviour(appPath(reader, APP_1), refused);
    }
}

// The codes every function may give, then each function's own.
const Codes kCommon = commonCodes({CKR_FUNCTION_NOT_SUPPORTED});

void expect(CK_RV rv, std::initializer_list<CK_RV> own)
{
    if (kCommon.count(rv) || listed(rv, own))
        return;
    std::abort();
}

// A PIN of the input's choosing: the user's, the officer's, arbitrary
// bytes, or a NULL pointer with a length.
struct Pin {
    std::vector<CK_UTF8CHAR> bytes;
    CK_UTF8CHAR_PTR pointer = nullptr;
    CK_ULONG length = 0;
};
Pin pinOf(Input &in)
{
    Pin pin;
    const uint8_t form = in.byte();
    switch (form % 4) {
    case 0:
        pin.bytes.assign(kUserPin.begin(), kUserPin.end());
        break;
    case 1:
        pin.bytes.assign(kSoPin.begin(), kSoPin.end());
        break;
    case 2:
        pin.bytes.resize(in.byte() % 20);
        for (auto &b : pin.bytes)
            b = in.byte();
        break;
    default:
        pin.length = in.byte();
        return pin;
    }
    pin.pointer = pin.bytes.empty() ? nullptr : pin.bytes.data();
    pin.length = pin.bytes.size();
    return pin;
}

// A byte string of up to 600 bytes, or NULL with a length.
struct Component {
    std::vector<CK_BYTE> bytes;
    CK_BYTE_PTR pointer = nullptr;
    CK_ULONG length = 0;
};
Component componentOf(Input &in)
{
    Component c;
    const uint8_t form = in.byte();
    if (form % 5 == 4) {
        c.length = form;
        return c;
    }
    c.bytes.assign(static_cast<size_t>(in.word()) % 601, form);
    c.pointer = c.bytes.data();
    c.length = c.bytes.size();
    return c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static CK_FUNCTION_LIST_PTR f = loadModule(model);
    static std::vector<CK_SLOT_ID> slots = allSlots(f);
    CK_TARVO_FUNCTION_LIST *x = reinterpret_cast<CK_TARVO_FUNCTION_LIST *>(f);

    // The fake service journals every call; kept, a long run's calls would
    // fill the memory.
    p11test::fakehub::clearJournal();
    Input in(data, size);
    std::vector<CK_SESSION_HANDLE> open;
    const auto slot = [&] { return pickSlot(in, slots); };
    const auto handle = [&] { return pickHandle(in, open, 200); };
    while (in.more()) {
        switch (in.byte() % 8) {
        case 0: {
            const CK_SLOT_ID id = slot();
            const CK_FLAGS flags = CKF_SERIAL_SESSION | ((in.byte() & 1) ? CKF_RW_SESSION : 0);
            CK_SESSION_HANDLE h = 0;
            if (f->C_OpenSession(id, flags, nullptr, nullptr, &h) == CKR_OK)
                open.push_back(h);
            break;
        }
        case 1:
            f->C_CloseAllSessions(slot());
            open.clear();
            break;
        case 2: {
            const CK_SESSION_HANDLE h = handle();
            const bool officer = in.byte() & 1;
            const std::string &pin = officer ? kSoPin : kUserPin;
            f->C_Login(h, officer ? CKU_SO : CKU_USER,
                       reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(pin.data())), pin.size());
            break;
        }
        case 3: {
            const CK_SLOT_ID id = slot();
            std::array<CK_UTF8CHAR, 32> label;
            for (auto &b : label)
                b = in.byte();
            const bool noLabel = in.byte() == 0xFF;
            Pin pin = pinOf(in);
            expect(f->C_InitToken(id, pin.pointer, pin.length, noLabel ? nullptr : label.data()),
                   {CKR_PIN_INCORRECT, CKR_PIN_LOCKED, CKR_PIN_LEN_RANGE, CKR_SESSION_EXISTS, CKR_SLOT_ID_INVALID,
                    CKR_TOKEN_NOT_PRESENT, CKR_TOKEN_NOT_RECOGNIZED, CKR_TOKEN_WRITE_PROTECTED, CKR_USER_NOT_LOGGED_IN,
                    CKR_OPERATION_NOT_INITIALIZED});
            break;
        }
        case 4: {
            const CK_SESSION_HANDLE h = handle();
            Pin pin = pinOf(in);
            expect(f->C_InitPIN(h, pin.pointer, pin.length),
                   {CKR_PIN_INVALID, CKR_PIN_LEN_RANGE, CKR_SESSION_CLOSED, CKR_SESSION_HANDLE_INVALID,
                    CKR_SESSION_READ_ONLY, CKR_TOKEN_WRITE_PROTECTED, CKR_USER_NOT_LOGGED_IN,
                    CKR_OPERATION_NOT_INITIALIZED});
            break;
        }
        case 5: {
            const CK_SESSION_HANDLE h = handle();
            Pin oldPin = pinOf(in);
            Pin newPin = pinOf(in);
            expect(f->C_SetPIN(h, oldPin.pointer, oldPin.length, newPin.pointer, newPin.length),
                   {CKR_PIN_INCORRECT, CKR_PIN_INVALID, CKR_PIN_LEN_RANGE, CKR_PIN_LOCKED, CKR_SESSION_CLOSED,
                    CKR_SESSION_HANDLE_INVALID, CKR_SESSION_READ_ONLY, CKR_TOKEN_WRITE_PROTECTED,
                    CKR_USER_NOT_LOGGED_IN, CKR_OPERATION_NOT_INITIALIZED});
            break;
        }
        case 6: {
            const CK_SLOT_ID id = slot();
            const CK_ULONG index = in.byte() % 5;
            std::array<Component, 7> c;
            for (auto &component : c)
                component = componentOf(in);
            CK_SM_PRIVATE_KEY_PARAMS params = {c[0].pointer, c[0].length,  c[1].pointer, c[1].length,  c[2].pointer,
                                               c[2].length,  c[3].pointer, c[3].length,  c[4].pointer, c[4].length,
                                               c[5].pointer, c[5].length,  c[6].pointer, c[6].length};
            const bool none = in.byte() == 0xFF;
            expect(x->C_SetSMPrivateKey(id, index, none ? nullptr : &params),
                   {CKR_SESSION_EXISTS, CKR_SLOT_ID_INVALID, CKR_TOKEN_NOT_PRESENT});
            break;
        }
        default: {
            const CK_SLOT_ID id = slot();
            const CK_ULONG index = in.byte() % 5;
            Component exponent = componentOf(in);
            Component modulus = componentOf(in);
            expect(x->C_SetSMPublicKey(id, index, exponent.pointer, exponent.length, modulus.pointer, modulus.length),
                   {CKR_SLOT_ID_INVALID, CKR_TOKEN_NOT_PRESENT});
            break;
        }
        }
    }
    // Each input starts on tokens without sessions or logins, with the
    // PINs of the start.
    for (CK_SLOT_ID id : slots)
        f->C_CloseAllSessions(id);
    for (int reader = 0; reader < 2; ++reader)
        addPins(appPath(reader, APP_1));
    return 0;
}
