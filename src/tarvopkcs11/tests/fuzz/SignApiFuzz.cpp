// Fuzzer-chosen calls of the signature and digest functions through the
// function table, over the fake card service with two tokens whose card
// signs with a fixture key. Sessions are opened, closed, logged in and out;
// mechanisms are the offered ones, others and random words with random
// parameters; keys are private, public, secret, refusing and unknown
// handles; buffers NULL or exact-size heap buffers, length pointers NULL or
// not; init, update and final steps interleave over the sessions. Every
// call must return a code of its function's list; anything else aborts.
//
// Input: a sequence of operations, each one byte (its value modulo 12 picks
// the function) followed by the bytes that function reads.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ApiFuzzSupport.h"
#include "P11Organizer.h"
#include "P11Slot.h"
#include "P11Token.h"
#include "SignMechanism.h"

namespace
{

using namespace p11test;
using namespace p11test::apifuzz;

void model()
{
    addTokens(2);
    std::ifstream in(std::string(TARVOPKCS11_MECHANISM_DATA) + "/rsa1024.pem");
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> algorithms;
    for (const auto &row : pkcs11::mechanism::SignMechanism::getMechanismMap())
        algorithms.push_back(row.second);
    for (int reader = 0; reader < 2; ++reader) {
        fake::setAlgorithms(appPath(reader, APP_1), algorithms);
        if (!fake::addSignKey(appPath(reader, APP_1), {'K', '1'}, pem))
            std::abort();
    }
}

// Keys of every class on each token; the handles, the objects kept.
std::vector<CK_OBJECT_HANDLE> addKeys(const std::shared_ptr<pkcs11::P11Token> &token)
{
    const Octets yes = {CK_TRUE}, no = {CK_FALSE};
    const auto rsa = ulongBytes(CKK_RSA);
    std::vector<std::shared_ptr<pkcs11::P11Object>> keys = {
        object({{CKA_CLASS, ulongBytes(CKO_PRIVATE_KEY)}, {CKA_KEY_TYPE, rsa}, {CKA_PRIVATE, yes}, {CKA_SIGN, yes}}),
        object({{CKA_CLASS, ulongBytes(CKO_PRIVATE_KEY)}, {CKA_KEY_TYPE, rsa}, {CKA_SIGN, no}, {CKA_SIGN_RECOVER, no}}),
        object({{CKA_CLASS, ulongBytes(CKO_PRIVATE_KEY)}, {CKA_KEY_TYPE, ulongBytes(CKK_EC)}}),
        object({{CKA_CLASS, ulongBytes(CKO_PUBLIC_KEY)}, {CKA_KEY_TYPE, rsa}, {CKA_MODULUS, Octets(128, 0xC5)}}),
        object({{CKA_CLASS, ulongBytes(CKO_SECRET_KEY)}, {CKA_VALUE, {1, 2, 3, 4, 5, 6, 7, 8}}}),
        object({{CKA_CLASS, ulongBytes(CKO_SECRET_KEY)}}),
        object({{CKA_CLASS, ulongBytes(CKO_CERTIFICATE)}, {CKA_VALUE, {0x30, 0x00}}}),
    };
    // The first key signs on the card with the partner's modulus length.
    keys[0]->setCardName("K1");
    keys[0]->setPartnerKey(keys[3]);
    keys[3]->setPartnerKey(keys[0]);
    std::vector<CK_OBJECT_HANDLE> handles;
    for (const auto &key : keys) {
        token->adoptObject(key);
        handles.push_back(key->getHandle());
    }
    return handles;
}

// The codes every function may give, then each function's own.
const Codes kCommon = commonCodes({CKR_FUNCTION_CANCELED, CKR_SESSION_CLOSED, CKR_SESSION_HANDLE_INVALID});
const Codes kInit = {CKR_KEY_FUNCTION_NOT_PERMITTED, CKR_KEY_HANDLE_INVALID, CKR_KEY_SIZE_RANGE,
                     CKR_KEY_TYPE_INCONSISTENT,      CKR_MECHANISM_INVALID,  CKR_MECHANISM_PARAM_INVALID,
                     CKR_OPERATION_ACTIVE,           CKR_USER_NOT_LOGGED_IN, CKR_PIN_EXPIRED,
                     CKR_ATTRIBUTE_VALUE_INVALID};
const Codes kSignStep = {CKR_BUFFER_TOO_SMALL,          CKR_DATA_INVALID,       CKR_DATA_LEN_RANGE,
                         CKR_OPERATION_NOT_INITIALIZED, CKR_USER_NOT_LOGGED_IN, CKR_FUNCTION_REJECTED,
                         CKR_FUNCTION_NOT_SUPPORTED};
const Codes kDigestStep = {CKR_BUFFER_TOO_SMALL, CKR_OPERATION_NOT_INITIALIZED, CKR_KEY_HANDLE_INVALID,
                           CKR_KEY_INDIGESTIBLE, CKR_KEY_SIZE_RANGE};

void expect(CK_RV rv, const Codes &own)
{
    if (kCommon.count(rv) || own.count(rv))
        return;
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static CK_FUNCTION_LIST_PTR f = loadModule(model);
    static std::vector<CK_SLOT_ID> slots = allSlots(f, CK_TRUE);
    static std::vector<CK_OBJECT_HANDLE> keys = [] {
        std::vector<CK_OBJECT_HANDLE> all;
        for (CK_SLOT_ID id : slots) {
            const auto added = addKeys(pkcs11::P11Organizer::instance(false)->getSlot(id)->getToken());
            all.insert(all.end(), added.begin(), added.end());
        }
        return all;
    }();
    static const std::vector<CK_MECHANISM_TYPE> types = [] {
        std::vector<CK_MECHANISM_TYPE> all;
        for (const auto &row : pkcs11::mechanism::SignMechanism::getMechanismMap())
            all.push_back(row.first);
        for (CK_MECHANISM_TYPE t :
             {CKM_SHA_1, CKM_SHA256, CKM_MD2, CKM_RIPEMD128, CKM_VENDOR_DEFINED, CKM_SHA256_RSA_PKCS_PSS, CKM_AES_CBC})
            all.push_back(t);
        return all;
    }();

    // The fake service journals every call; kept, a long run's calls would
    // fill the memory.
    p11test::fakehub::clearJournal();
    Input in(data, size);
    std::vector<CK_SESSION_HANDLE> open, closed;
    const auto handle = [&] { return pickSession(in, open, closed); };
    const auto key = [&]() -> CK_OBJECT_HANDLE {
        const uint8_t c = in.byte();
        return c < 200 ? keys[c % keys.size()] : in.word() << 8 | c;
    };
    Octets parameter;
    const auto mechanism = [&](CK_MECHANISM &m) -> CK_MECHANISM_PTR {
        const uint8_t c = in.byte();
        m.mechanism = c < 240 ? types[c % types.size()] : in.word() << 16 | in.word();
        const uint8_t p = in.byte();
        // A given parameter is never shorter than its length: callers own that.
        const std::size_t stated = (p & 0x80) ? in.byte() : p % 8;
        parameter.assign(std::max<std::size_t>(stated, 1), 0x5A);
        m.pParameter = (p & 0x40) ? nullptr : parameter.data();
        m.ulParameterLen = stated;
        return (p & 0x20) && (p & 0x10) ? nullptr : &m;
    };
    // A buffer of up to 4 KiB (sometimes up to 1 MiB) of fuzzer bytes, or none.
    Octets dataBuffer;
    const auto bytes = [&](CK_ULONG &length) -> CK_BYTE_PTR {
        const uint8_t c = in.byte();
        const size_t n =
            (c & 0x80) ? std::min<size_t>(static_cast<size_t>(in.word()) << 4, 1u << 20) : in.word() % 4097;
        dataBuffer.assign(n, in.byte());
        CK_BYTE_PTR pointer = (c & 0x20) || n == 0 ? nullptr : dataBuffer.data();
        // A given buffer is never shorter than its length: callers own that.
        length = (c & 0x40) ? (pointer ? std::min<CK_ULONG>(in.byte(), n) : in.byte()) : n;
        return pointer;
    };
    Octets outBuffer;
    CK_ULONG outLength = 0;
    const auto out = [&](CK_ULONG_PTR &lengthPointer) -> CK_BYTE_PTR {
        const uint8_t c = in.byte();
        outBuffer.assign(c & 0x10 ? 512 : (c & 0x0F) * 20, 0);
        CK_BYTE_PTR pointer = (c & 0x20) || outBuffer.empty() ? nullptr : outBuffer.data();
        outLength =
            (c & 0x40) ? (pointer ? std::min<CK_ULONG>(in.byte(), outBuffer.size()) : in.byte()) : outBuffer.size();
        lengthPointer = (c & 0x80) ? nullptr : &outLength;
        return pointer;
    };
    while (in.more()) {
        switch (in.byte() % 12) {
        case 0: {
            CK_SESSION_HANDLE h = 0;
            const CK_SLOT_ID id = slots[in.byte() % slots.size()];
            if (f->C_OpenSession(id, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) == CKR_OK)
                open.push_back(h);
            break;
        }
        case 1: {
            const CK_SESSION_HANDLE h = handle();
            if (f->C_CloseSession(h) == CKR_OK) {
                open.erase(std::remove(open.begin(), open.end(), h), open.end());
                closed.push_back(h);
            }
            break;
        }
        case 2:
            f->C_Login(handle(), CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(kUserPin.data())),
                       kUserPin.size());
            break;
        case 3:
            f->C_Logout(handle());
            break;
        case 4: {
            CK_MECHANISM m;
            const CK_SESSION_HANDLE h = handle();
            CK_MECHANISM_PTR p = mechanism(m);
            const CK_OBJECT_HANDLE k = key();
            expect((in.byte() & 1) ? f->C_SignRecoverInit(h, p, k) : f->C_SignInit(h, p, k), kInit);
            break;
        }
        case 5: {
            const CK_SESSION_HANDLE h = handle();
            CK_ULONG length = 0;
            CK_BYTE_PTR p = bytes(length);
            expect(f->C_SignUpdate(h, p, length), kSignStep);
            break;
        }
        case 6: {
            const CK_SESSION_HANDLE h = handle();
            CK_ULONG_PTR lengthPointer = nullptr;
            CK_BYTE_PTR p = out(lengthPointer);
            expect(f->C_SignFinal(h, p, lengthPointer), kSignStep);
            break;
        }
        case 7: {
            const CK_SESSION_HANDLE h = handle();
            CK_ULONG length = 0;
            CK_BYTE_PTR p = bytes(length);
            CK_ULONG_PTR lengthPointer = nullptr;
            CK_BYTE_PTR o = out(lengthPointer);
            expect((in.byte() & 1) ? f->C_SignRecover(h, p, length, o, lengthPointer)
                                   : f->C_Sign(h, p, length, o, lengthPointer),
                   kSignStep);
            break;
        }
        case 8: {
            CK_MECHANISM m;
            const CK_SESSION_HANDLE h = handle();
            expect(f->C_DigestInit(h, mechanism(m)), kInit);
            break;
        }
        case 9: {
            const CK_SESSION_HANDLE h = handle();
            CK_ULONG length = 0;
            CK_BYTE_PTR p = bytes(length);
            expect(f->C_DigestUpdate(h, p, length), kDigestStep);
            break;
        }
        case 10: {
            const CK_SESSION_HANDLE h = handle();
            expect(f->C_DigestKey(h, key()), kDigestStep);
            break;
        }
        default: {
            const CK_SESSION_HANDLE h = handle();
            CK_ULONG length = 0;
            CK_BYTE_PTR p = (in.byte() & 1) ? bytes(length) : nullptr;
            CK_ULONG_PTR lengthPointer = nullptr;
            CK_BYTE_PTR o = out(lengthPointer);
            expect(p != nullptr || length != 0 ? f->C_Digest(h, p, length, o, lengthPointer)
                                               : f->C_DigestFinal(h, o, lengthPointer),
                   kDigestStep);
            break;
        }
        }
    }
    // Each input starts on tokens without sessions, operations or logins.
    for (CK_SLOT_ID id : slots)
        f->C_CloseAllSessions(id);
    return 0;
}
