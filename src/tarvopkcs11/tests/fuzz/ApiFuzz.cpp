// Fuzzer-chosen calls of all 70 entries of the module's function table,
// over the fake card service with two slots and tokens. Handles are valid,
// stale, 0 or random; pointers NULL or exact-size heap buffers (the
// sanitizer guards their ends); counts and lengths from 0 to very large;
// mechanisms and templates of fuzzer-chosen types, lengths (with
// CK_UNAVAILABLE_INFORMATION) and values. Every call must return a code of
// its function's list, or CKR_FUNCTION_NOT_SUPPORTED; anything else
// aborts. The module is initialised once: C_Initialize and C_Finalize are
// only called in forms that leave it so. C_WaitForSlotEvent never blocks.
//
// Input: a sequence of operations, each one byte (its value modulo 70
// picks the table entry) followed by the bytes that call reads.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ApiFuzzSupport.h"
#include "MechanismTables.h"

namespace
{

using namespace p11test;
using namespace p11test::apifuzz;

// Fills the fake card service before the module is loaded; LLVMFuzzerTestOneInput runs it once for
// the process, not once for each input.
void model()
{
    // The loop below counts the same two readers, 0 and 1, so the two numbers must change
    // together.
    addTokens(2);
    for (int reader = 0; reader < 2; ++reader) {
        fake::setAlgorithms(appPath(reader, APP_1),
                            {pkcs11::mechanism::oid::SHA256_RSA, pkcs11::mechanism::oid::RSA_PKCS});
        fake::addDataSets(appPath(reader, APP_1));
    }
}

// The codes every function may give, then groups that functions share.
const Codes kCommon = commonCodes({CKR_FUNCTION_CANCELED, CKR_FUNCTION_NOT_SUPPORTED});
// Listed by every case that draws its handle from session(), because that may be a closed or
// made-up one.
const Codes kSession = {CKR_SESSION_CLOSED, CKR_SESSION_HANDLE_INVALID};
// Listed by every case that draws its slot from slot().
const Codes kSlot = {CKR_SLOT_ID_INVALID, CKR_TOKEN_NOT_PRESENT, CKR_TOKEN_NOT_RECOGNIZED};
// Shared by C_InitToken, C_InitPIN, C_SetPIN and C_Login. A group is a union: a code that suits
// one of its functions passes for the others too.
const Codes kPin = {CKR_PIN_INCORRECT, CKR_PIN_INVALID, CKR_PIN_LEN_RANGE, CKR_PIN_LOCKED, CKR_PIN_EXPIRED};
// Serves the object calls, key creation and the two C_SetSM calls. It also holds key and mechanism
// codes, so it is wider than a call such as C_FindObjectsInit needs by itself.
const Codes kTemplate = {
    CKR_ATTRIBUTE_READ_ONLY,   CKR_ATTRIBUTE_TYPE_INVALID,  CKR_ATTRIBUTE_VALUE_INVALID, CKR_TEMPLATE_INCOMPLETE,
    CKR_TEMPLATE_INCONSISTENT, CKR_SESSION_READ_ONLY,       CKR_TOKEN_WRITE_PROTECTED,   CKR_USER_NOT_LOGGED_IN,
    CKR_OBJECT_HANDLE_INVALID, CKR_ATTRIBUTE_SENSITIVE,     CKR_BUFFER_TOO_SMALL,        CKR_PIN_EXPIRED,
    CKR_DOMAIN_PARAMS_INVALID, CKR_KEY_HANDLE_INVALID,      CKR_OPERATION_ACTIVE,        CKR_INFORMATION_SENSITIVE,
    CKR_MECHANISM_INVALID,     CKR_MECHANISM_PARAM_INVALID, CKR_KEY_SIZE_RANGE,          CKR_KEY_TYPE_INCONSISTENT};
// For the calls that start an operation with a mechanism and for those that generate, wrap, unwrap
// or derive keys.
const Codes kInit = {CKR_OPERATION_ACTIVE,           CKR_MECHANISM_INVALID,  CKR_MECHANISM_PARAM_INVALID,
                     CKR_KEY_HANDLE_INVALID,         CKR_KEY_SIZE_RANGE,     CKR_KEY_TYPE_INCONSISTENT,
                     CKR_KEY_FUNCTION_NOT_PERMITTED, CKR_USER_NOT_LOGGED_IN, CKR_PIN_EXPIRED,
                     CKR_OBJECT_HANDLE_INVALID,      CKR_TOKEN_NOT_PRESENT};
// Shared by the one-shot, update and final calls of all directions, so CKR_SIGNATURE_INVALID, for
// example, passes from C_Encrypt as well as from C_Verify.
const Codes kData = {CKR_OPERATION_NOT_INITIALIZED,
                     CKR_BUFFER_TOO_SMALL,
                     CKR_DATA_INVALID,
                     CKR_DATA_LEN_RANGE,
                     CKR_ENCRYPTED_DATA_INVALID,
                     CKR_ENCRYPTED_DATA_LEN_RANGE,
                     CKR_USER_NOT_LOGGED_IN,
                     CKR_KEY_HANDLE_INVALID,
                     CKR_KEY_SIZE_RANGE,
                     CKR_KEY_TYPE_INCONSISTENT,
                     CKR_KEY_INDIGESTIBLE,
                     CKR_KEY_FUNCTION_NOT_PERMITTED,
                     CKR_OPERATION_ACTIVE,
                     CKR_SIGNATURE_INVALID,
                     CKR_SIGNATURE_LEN_RANGE,
                     CKR_OBJECT_HANDLE_INVALID,
                     CKR_TOKEN_NOT_PRESENT,
                     CKR_PIN_EXPIRED};

// Passes a code found in kCommon, in own or in one of the groups. CKR_OK is in none of the lists
// written out here, so success has to be covered by commonCodes. An entry without a group passes
// an empty set, which leaves only kCommon and its own codes.
void expect(CK_RV rv, std::initializer_list<Codes> groups, std::initializer_list<CK_RV> own = {})
{
    if (kCommon.count(rv) || listed(rv, own))
        return;
    for (const Codes &group : groups) {
        if (group.count(rv))
            return;
    }
    // Aborting makes the fuzzer report the current input as a crash and keep it for replay.
    std::abort();
}

// Buffers the calls read or write, each exactly as long as the call is
// told, so that the sanitizer catches every access beyond it.
class Arena
{
public:
    // Length 0 gives NULL, though a one-byte block is still stored. The block comes zeroed and
    // stays at its address until the Arena goes, because a growing vector moves the owning
    // pointers and not the blocks.
    unsigned char *bytes(size_t length)
    {
        owned_.push_back(std::make_unique<unsigned char[]>(length ? length : 1));
        return length ? owned_.back().get() : nullptr;
    }
    // Gives room for one T without running a constructor, so T has to be a plain C type. The 0xA5
    // fill means that a field nobody sets is neither zero nor a usable pointer: callers must set
    // every field that the called function reads.
    template <class T> T *object()
    {
        auto *p = reinterpret_cast<T *>(bytes(sizeof(T)));
        std::memset(p, 0xA5, sizeof(T));
        return p;
    }

private:
    // Nothing is released earlier than the Arena itself, so a pointer the module keeps from one
    // call to the next stays valid for the whole input.
    std::vector<std::unique_ptr<unsigned char[]>> owned_;
};

// Picked by a byte modulo the number of entries. Adding or reordering entries changes what a
// stored input means when it is replayed.
const CK_MECHANISM_TYPE kMechanisms[] = {
    CKM_RSA_PKCS,      CKM_RSA_X_509,     CKM_SHA256_RSA_PKCS, CKM_SHA_1,    CKM_SHA256,      CKM_MD5,
    CKM_AES_CBC,       CKM_AES_ECB,       CKM_AES_CBC_PAD,     CKM_DES3_CBC, CKM_AES_KEY_GEN, CKM_RSA_PKCS_KEY_PAIR_GEN,
    CKM_RSA_PKCS_OAEP, CKM_SHA1_RSA_PKCS, CKM_VENDOR_DEFINED};
const CK_ATTRIBUTE_TYPE kAttributes[] = {CKA_CLASS,        CKA_TOKEN,           CKA_PRIVATE,     CKA_LABEL,
                                         CKA_VALUE,        CKA_KEY_TYPE,        CKA_ID,          CKA_MODULUS,
                                         CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT, CKA_SENSITIVE,   CKA_ENCRYPT,
                                         CKA_SIGN,         CKA_VALUE_LEN,       CKA_APPLICATION, CKA_CERTIFICATE_TYPE,
                                         CKA_EXTRACTABLE,  CKA_MODIFIABLE};

// Holds the state of one input: the handles gained so far and the memory passed to the module.
// Operations feed each other through it, as when an object made by C_CreateObject becomes the key
// of a later C_SignInit.
class Calls
{
public:
    Calls(CK_FUNCTION_LIST_PTR f, const CK_TARVO_FUNCTION_LIST *t, const std::vector<CK_SLOT_ID> &slots, Input &in)
        : f_(f), t_(t), slots_(slots), in_(in)
    {
    }
    // Closes what the input left open, so that the next one does not inherit its sessions. The
    // codes are ignored because C_CloseAllSessions may have closed some of these handles already.
    // The arena is destroyed after this body, so buffers are still there during the closing.
    ~Calls()
    {
        for (CK_SESSION_HANDLE h : open_)
            f_->C_CloseSession(h);
    }

    CK_SLOT_ID slot() { return pickSlot(in_, slots_); }
    CK_SESSION_HANDLE session() { return pickSession(in_, open_, closed_); }
    // Prefers a handle the module gave earlier in this input. With three known handles, a byte of
    // 10 picks index 1.
    CK_OBJECT_HANDLE object()
    {
        const uint8_t c = in_.byte();
        if (c < 180 && !objects_.empty())
            return objects_[c % objects_.size()];
        // Reached for bytes from 180 up, or for any byte while no handle is known. 200 gives 0;
        // otherwise the byte becomes the low part of a made-up number: word 0x0102 and byte 0xB5
        // give 0x0102B5.
        return c == 200 ? 0 : in_.word() << 8 | c;
    }
    // Lengths from 0 to large, once in a while the largest value.
    CK_ULONG length()
    {
        // Bytes 0 to 127 are the length itself, 128 to 249 take a word modulo 4096, 250 to 254
        // shift a word up by 16 bits, and 255 is CK_UNAVAILABLE_INFORMATION. Byte 200 with word
        // 5000 gives 904; byte 250 with word 3 gives 196608.
        const uint8_t c = in_.byte();
        if (c == 255)
            return CK_UNAVAILABLE_INFORMATION;
        if (c >= 250)
            return static_cast<CK_ULONG>(in_.word()) << 16;
        return c < 128 ? c : static_cast<CK_ULONG>(in_.word()) % 4096;
    }
    // A buffer of `length` input bytes, or NULL (with that length kept).
    CK_BYTE_PTR in(CK_ULONG &length)
    {
        // The parameter hides the method of the same name, hence this->.
        length = this->length();
        // Above 1 MiB no buffer is made, and the byte that would choose NULL is then not read.
        // Below that, one value in eight of its low three bits gives NULL.
        if (length > (1u << 20) || (in_.byte() & 7) == 0) {
            // An even byte makes it a proper empty argument, NULL with 0. An odd one leaves NULL
            // with a length that claims data, which the module must refuse without reading.
            if ((in_.byte() & 1) == 0)
                length = 0;
            return nullptr;
        }
        CK_BYTE_PTR p = arena_.bytes(length);
        // The content comes out of the same input as the operations, so a buffer of 1000 bytes
        // uses up 1000 bytes that could have driven later calls.
        for (CK_ULONG i = 0; i < length; ++i)
            p[i] = in_.byte();
        return p;
    }
    // An output buffer and its length word: each NULL or exact.
    CK_BYTE_PTR out(CK_ULONG_PTR &length)
    {
        // Bit 0 drops the length word and bit 1 the buffer: 2 is the usual question for the needed
        // size, 1 a buffer without a length, 3 neither.
        const uint8_t c = in_.byte();
        length = (c & 1) ? nullptr : arena_.object<CK_ULONG>();
        // Drawn even when there is no length word, so that the number of bytes read does not
        // depend on that bit.
        CK_ULONG size = this->length();
        if (length)
            *length = size;
        // The length word keeps the large size although the buffer is NULL, so a huge claimed
        // length never comes with a shorter block.
        if ((c & 2) || size > (1u << 20))
            return nullptr;
        return arena_.bytes(size);
    }
    // Gives NULL for bytes below 16, a type of the table up to 199 and a shifted word from there
    // on. Byte 16 picks index 1 of the 15 entries, CKM_RSA_X_509; byte 200 shifts by 200 % 24 = 8,
    // so word 1 becomes 0x100.
    CK_MECHANISM_PTR mechanism()
    {
        const uint8_t c = in_.byte();
        if (c < 16)
            return nullptr;
        auto *m = arena_.object<CK_MECHANISM>();
        m->mechanism = c < 200 ? kMechanisms[c % (sizeof(kMechanisms) / sizeof(kMechanisms[0]))]
                               : static_cast<CK_MECHANISM_TYPE>(in_.word()) << (c % 24);
        // Sets the parameter's pointer and its length together. The bytes are arbitrary and not
        // shaped for the chosen mechanism.
        m->pParameter = in(m->ulParameterLen);
        return m;
    }
    // Builds up to 8 attributes. With output set they are places for C_GetAttributeValue to write
    // to, otherwise they are values for the module to read.
    CK_ATTRIBUTE_PTR attributes(CK_ULONG &count, bool output)
    {
        count = in_.byte() % 9;
        // Here an odd second byte clears the count and an even one leaves NULL with up to 8
        // claimed attributes.
        if ((in_.byte() & 7) == 0) {
            if (in_.byte() & 1)
                count = 0;
            return nullptr;
        }
        // The array ends right after the last attribute, so reading one entry too many is caught.
        // A count of 0 gives NULL.
        auto *list = reinterpret_cast<CK_ATTRIBUTE_PTR>(arena_.bytes(count * sizeof(CK_ATTRIBUTE)));
        for (CK_ULONG i = 0; i < count; ++i) {
            const uint8_t c = in_.byte();
            // From 220 up the type is a word shifted by 0 to 31 bits: byte 220 shifts by 28, byte
            // 224 by 0.
            list[i].type = c < 220 ? kAttributes[c % (sizeof(kAttributes) / sizeof(kAttributes[0]))]
                                   : static_cast<CK_ATTRIBUTE_TYPE>(in_.word()) << (c % 32);
            if (output) {
                // The length stays as drawn even if pValue becomes NULL, which is how a caller
                // asks for an attribute's size.
                list[i].ulValueLen = length();
                list[i].pValue =
                    (in_.byte() & 1) || list[i].ulValueLen > (1u << 20) ? nullptr : arena_.bytes(list[i].ulValueLen);
            } else {
                list[i].pValue = in(list[i].ulValueLen);
            }
        }
        return list;
    }
    // Form 0 is the user's PIN, form 1 the officer's, and 2 and 3 are arbitrary bytes or NULL. The
    // known PINs let an input get past a login without having to find them.
    CK_UTF8CHAR_PTR pin(CK_ULONG &length)
    {
        const uint8_t form = in_.byte() % 4;
        const std::string &known = form == 0 ? kUserPin : kSoPin;
        if (form < 2) {
            length = known.size();
            // Copied to a block of exactly the PIN's length: passing the string's own memory would
            // hide a read of the terminating zero behind it.
            auto *p = arena_.bytes(length);
            std::memcpy(p, known.data(), length);
            return p;
        }
        return in(length);
    }
    CK_OBJECT_HANDLE_PTR handleOut() { return (in_.byte() & 7) == 0 ? nullptr : arena_.object<CK_OBJECT_HANDLE>(); }
    // A handle word still holds its fill pattern when the call failed, so only a success is
    // recorded. C_DestroyObject removes nothing from the list, which leaves destroyed handles in
    // play as stale ones.
    void keep(CK_RV rv, CK_OBJECT_HANDLE_PTR h)
    {
        if (rv == CKR_OK && h)
            objects_.push_back(*h);
    }

    void play(unsigned entry);

private:
    CK_FUNCTION_LIST_PTR f_;
    const CK_TARVO_FUNCTION_LIST *t_;
    // A reference, as is the input below: both must outlive this object.
    const std::vector<CK_SLOT_ID> &slots_;
    Input &in_;
    Arena arena_;
    // C_CloseSession moves a handle from the first list to the second, where session() can pick it
    // as a stale one. After C_CloseAllSessions the handles stay in open_, although their sessions
    // are gone.
    std::vector<CK_SESSION_HANDLE> open_, closed_;
    std::vector<CK_OBJECT_HANDLE> objects_;
};

// Serves for DestroyMutex, LockMutex and UnlockMutex, which share one signature; CreateMutex takes
// a pointer to a pointer and needs anyCreate.
CK_RV anyCallback(CK_VOID_PTR)
{
    std::abort(); // the module never calls the caller's locking
}
CK_RV anyCreate(CK_VOID_PTR_PTR)
{
    std::abort();
}

// Draws the arguments of one table entry from the input, calls it and checks its code. Arguments
// are drawn in separate statements, with at most one read of the input inside a call's
// parentheses: C++ does not fix the order in which arguments are evaluated, and a stored input
// must decode the same way in every build.
void Calls::play(unsigned entry)
{
    const Codes none;
    CK_ULONG a = 0, b = 0, c = 0;
    CK_ULONG_PTR outLength = nullptr;
    switch (entry) {
    case 0: { // C_Initialize: never leaves the module uninitialised
        // Each bit is one choice: 1 passes NULL, 2 to 16 set the four callbacks one by one, 32
        // sets the reserved pointer. Form 6 sets CreateMutex and DestroyMutex only, an incomplete
        // set that PKCS #11 does not allow.
        const uint8_t form = in_.byte();
        CK_C_INITIALIZE_ARGS *args = (form & 1) ? nullptr : arena_.object<CK_C_INITIALIZE_ARGS>();
        if (args) {
            args->CreateMutex = (form & 2) ? anyCreate : nullptr;
            args->DestroyMutex = (form & 4) ? anyCallback : nullptr;
            args->LockMutex = (form & 8) ? anyCallback : nullptr;
            args->UnlockMutex = (form & 16) ? anyCallback : nullptr;
            args->flags = static_cast<CK_FLAGS>(in_.byte()) & 3;
            args->pReserved = (form & 32) ? arena_.bytes(4) : nullptr;
        }
        expect(f_->C_Initialize(args), {none},
               {CKR_CANT_LOCK, CKR_CRYPTOKI_ALREADY_INITIALIZED, CKR_NEED_TO_CREATE_THREADS});
        break;
    }
    case 1: // C_Finalize, with a reserved pointer only
        // PKCS #11 requires the reserved pointer to be NULL, so this call has to be refused. A
        // plain NULL would finalise the module for this and all later inputs.
        expect(f_->C_Finalize(arena_.bytes(1)), {none});
        break;
    case 2:
        expect(f_->C_GetInfo((in_.byte() & 1) ? nullptr : arena_.object<CK_INFO>()), {none});
        break;
    case 3: {
        CK_FUNCTION_LIST_PTR list = nullptr;
        expect(f_->C_GetFunctionList((in_.byte() & 1) ? nullptr : &list), {none});
        break;
    }
    case 4: {
        const CK_BBOOL present = in_.byte();
        // 0 to 5 entries around the two slots of the model, so the list may be too short, exact or
        // too long. The same variable is the count the module reads and overwrites.
        a = in_.byte() % 6;
        CK_SLOT_ID_PTR ids =
            (in_.byte() & 1) ? nullptr : reinterpret_cast<CK_SLOT_ID_PTR>(arena_.bytes(a * sizeof(CK_SLOT_ID)));
        expect(f_->C_GetSlotList(present, ids, (in_.byte() & 7) == 0 ? nullptr : &a), {none}, {CKR_BUFFER_TOO_SMALL});
        break;
    }
    case 5: {
        const CK_SLOT_ID id = slot();
        expect(f_->C_GetSlotInfo(id, (in_.byte() & 7) == 0 ? nullptr : arena_.object<CK_SLOT_INFO>()), {kSlot});
        break;
    }
    case 6: {
        const CK_SLOT_ID id = slot();
        expect(f_->C_GetTokenInfo(id, (in_.byte() & 7) == 0 ? nullptr : arena_.object<CK_TOKEN_INFO>()), {kSlot});
        break;
    }
    case 7: {
        const CK_SLOT_ID id = slot();
        a = in_.byte() % 40;
        CK_MECHANISM_TYPE_PTR list =
            (in_.byte() & 1) ? nullptr
                             : reinterpret_cast<CK_MECHANISM_TYPE_PTR>(arena_.bytes(a * sizeof(CK_MECHANISM_TYPE)));
        expect(f_->C_GetMechanismList(id, list, (in_.byte() & 7) == 0 ? nullptr : &a), {kSlot}, {CKR_BUFFER_TOO_SMALL});
        break;
    }
    case 8: {
        const CK_SLOT_ID id = slot();
        // From 200 up the type is a raw word, mostly one the token does not know.
        const uint8_t m = in_.byte();
        const CK_MECHANISM_TYPE type =
            m < 200 ? kMechanisms[m % (sizeof(kMechanisms) / sizeof(kMechanisms[0]))] : in_.word();
        expect(f_->C_GetMechanismInfo(id, type, (in_.byte() & 7) == 0 ? nullptr : arena_.object<CK_MECHANISM_INFO>()),
               {kSlot}, {CKR_MECHANISM_INVALID});
        break;
    }
    case 9: {
        const CK_SLOT_ID id = slot();
        CK_UTF8CHAR_PTR p = pin(a);
        // A token label is exactly 32 bytes without a terminating zero, so the block ends there
        // and a read that looks for a zero is caught.
        CK_UTF8CHAR_PTR label = (in_.byte() & 1) ? nullptr : arena_.bytes(32);
        if (label)
            std::memset(label, 'L', 32);
        expect(f_->C_InitToken(id, p, a, label), {kSlot, kPin},
               {CKR_SESSION_EXISTS, CKR_TOKEN_WRITE_PROTECTED, CKR_USER_NOT_LOGGED_IN, CKR_USER_ALREADY_LOGGED_IN});
        break;
    }
    case 10: {
        const CK_SESSION_HANDLE h = session();
        CK_UTF8CHAR_PTR p = pin(a);
        expect(f_->C_InitPIN(h, p, a), {kSession, kPin},
               {CKR_SESSION_READ_ONLY, CKR_TOKEN_WRITE_PROTECTED, CKR_USER_NOT_LOGGED_IN, CKR_OPERATION_NOT_INITIALIZED,
                CKR_USER_PIN_NOT_INITIALIZED});
        break;
    }
    case 11: {
        const CK_SESSION_HANDLE h = session();
        // The old PIN is read from the input first, then the new one; each has its own length
        // variable.
        CK_UTF8CHAR_PTR oldPin = pin(a);
        CK_UTF8CHAR_PTR newPin = pin(b);
        expect(f_->C_SetPIN(h, oldPin, a, newPin, b), {kSession, kPin},
               {CKR_SESSION_READ_ONLY, CKR_TOKEN_WRITE_PROTECTED, CKR_USER_NOT_LOGGED_IN, CKR_OPERATION_NOT_INITIALIZED,
                CKR_USER_PIN_NOT_INITIALIZED});
        break;
    }
    case 12: {
        const CK_SLOT_ID id = slot();
        // Bit 0 gives the serial flag, without which PKCS #11 refuses a session, bit 1 asks for
        // read-write, bit 2 adds undefined flags and bit 3 passes no place for the handle. A byte
        // of 7 sets both known flags and 0x700.
        const uint8_t flags = in_.byte();
        CK_FLAGS sessionFlags = ((flags & 1) ? CKF_SERIAL_SESSION : 0) | ((flags & 2) ? CKF_RW_SESSION : 0);
        if (flags & 4)
            sessionFlags |= static_cast<CK_FLAGS>(flags) << 8;
        CK_SESSION_HANDLE h = 0;
        const CK_RV rv = f_->C_OpenSession(id, sessionFlags, nullptr, nullptr, (flags & 8) ? nullptr : &h);
        expect(rv, {kSlot},
               {CKR_SESSION_COUNT, CKR_SESSION_PARALLEL_NOT_SUPPORTED, CKR_SESSION_READ_WRITE_SO_EXISTS,
                CKR_TOKEN_WRITE_PROTECTED});
        if (rv == CKR_OK)
            open_.push_back(h);
        break;
    }
    case 13: {
        const CK_SESSION_HANDLE h = session();
        const CK_RV rv = f_->C_CloseSession(h);
        expect(rv, {kSession});
        if (rv == CKR_OK) {
            // Dropped from the open list and remembered as closed, so that later operations can
            // use it as a stale handle and the destructor does not close it again.
            open_.erase(std::remove(open_.begin(), open_.end(), h), open_.end());
            closed_.push_back(h);
        }
        break;
    }
    case 14: {
        const CK_SLOT_ID id = slot();
        expect(f_->C_CloseAllSessions(id), {kSlot});
        break;
    }
    case 15: {
        const CK_SESSION_HANDLE h = session();
        expect(f_->C_GetSessionInfo(h, (in_.byte() & 7) == 0 ? nullptr : arena_.object<CK_SESSION_INFO>()), {kSession});
        break;
    }
    case 16: {
        const CK_SESSION_HANDLE h = session();
        CK_BYTE_PTR state = out(outLength);
        expect(f_->C_GetOperationState(h, state, outLength), {kSession},
               {CKR_BUFFER_TOO_SMALL, CKR_OPERATION_NOT_INITIALIZED, CKR_STATE_UNSAVEABLE});
        break;
    }
    case 17: {
        const CK_SESSION_HANDLE h = session();
        CK_BYTE_PTR state = in(a);
        // Two declarators in one statement are evaluated from left to right, so the two reads keep
        // their order.
        const CK_OBJECT_HANDLE k1 = object(), k2 = object();
        expect(f_->C_SetOperationState(h, state, a, k1, k2), {kSession},
               {CKR_KEY_CHANGED, CKR_KEY_NEEDED, CKR_KEY_NOT_NEEDED, CKR_SAVED_STATE_INVALID});
        break;
    }
    case 18: {
        const CK_SESSION_HANDLE h = session();
        // Two named user types and two bare numbers; ~0UL is no user type at all and must be
        // refused.
        static const CK_USER_TYPE types[] = {CKU_USER, CKU_SO, 2, ~0UL};
        const CK_USER_TYPE type = types[in_.byte() % 4];
        CK_UTF8CHAR_PTR p = pin(a);
        expect(f_->C_Login(h, type, p, a), {kSession, kPin},
               {CKR_OPERATION_NOT_INITIALIZED, CKR_SESSION_READ_ONLY_EXISTS, CKR_USER_ALREADY_LOGGED_IN,
                CKR_USER_ANOTHER_ALREADY_LOGGED_IN, CKR_USER_PIN_NOT_INITIALIZED, CKR_USER_TOO_MANY_TYPES,
                CKR_USER_TYPE_INVALID, CKR_TOKEN_NOT_PRESENT});
        break;
    }
    case 19: {
        const CK_SESSION_HANDLE h = session();
        expect(f_->C_Logout(h), {kSession}, {CKR_USER_NOT_LOGGED_IN});
        break;
    }
    case 20: {
        const CK_SESSION_HANDLE h = session();
        CK_ATTRIBUTE_PTR t = attributes(a, false);
        CK_OBJECT_HANDLE_PTR created = handleOut();
        const CK_RV rv = f_->C_CreateObject(h, t, a, created);
        expect(rv, {kSession, kTemplate});
        keep(rv, created);
        break;
    }
    case 21: {
        const CK_SESSION_HANDLE h = session();
        const CK_OBJECT_HANDLE o = object();
        CK_ATTRIBUTE_PTR t = attributes(a, false);
        CK_OBJECT_HANDLE_PTR created = handleOut();
        const CK_RV rv = f_->C_CopyObject(h, o, t, a, created);
        expect(rv, {kSession, kTemplate});
        keep(rv, created);
        break;
    }
    case 22: {
        const CK_SESSION_HANDLE h = session();
        const CK_OBJECT_HANDLE o = object();
        expect(f_->C_DestroyObject(h, o), {kSession, kTemplate});
        break;
    }
    case 23: {
        const CK_SESSION_HANDLE h = session();
        const CK_OBJECT_HANDLE o = object();
        expect(f_->C_GetObjectSize(h, o, (in_.byte() & 7) == 0 ? nullptr : &a), {kSession, kTemplate});
        break;
    }
    case 24: {
        const CK_SESSION_HANDLE h = session();
        const CK_OBJECT_HANDLE o = object();
        // The only case that asks for output attributes, since C_GetAttributeValue writes into the
        // template.
        CK_ATTRIBUTE_PTR t = attributes(a, true);
        expect(f_->C_GetAttributeValue(h, o, t, a), {kSession, kTemplate});
        break;
    }
    case 25: {
        const CK_SESSION_HANDLE h = session();
        const CK_OBJECT_HANDLE o = object();
        CK_ATTRIBUTE_PTR t = attributes(a, false);
        expect(f_->C_SetAttributeValue(h, o, t, a), {kSession, kTemplate});
        break;
    }
    case 26: {
        const CK_SESSION_HANDLE h = session();
        CK_ATTRIBUTE_PTR t = attributes(a, false);
        expect(f_->C_FindObjectsInit(h, t, a), {kSession, kTemplate});
        break;
    }
    case 27: {
        const CK_SESSION_HANDLE h = session();
        const CK_ULONG most = in_.byte() % 9;
        CK_OBJECT_HANDLE_PTR found =
            (in_.byte() & 7) == 0
                ? nullptr
                : reinterpret_cast<CK_OBJECT_HANDLE_PTR>(arena_.bytes(most * sizeof(CK_OBJECT_HANDLE)));
        // Cleared because the module may not write it: when the count pointer is NULL, nothing
        // must be added below.
        a = 0;
        const CK_RV rv = f_->C_FindObjects(h, found, most, (in_.byte() & 7) == 0 ? nullptr : &a);
        expect(rv, {kSession}, {CKR_OPERATION_NOT_INITIALIZED});
        if (rv == CKR_OK && found) {
            // More handles than asked for would mean a write past the array. The check must
            // precede the insert, which reads found up to found + a.
            if (a > most)
                std::abort();
            objects_.insert(objects_.end(), found, found + a);
        }
        break;
    }
    case 28: {
        const CK_SESSION_HANDLE h = session();
        expect(f_->C_FindObjectsFinal(h), {kSession}, {CKR_OPERATION_NOT_INITIALIZED});
        break;
    }
    // The six calls with a session, a mechanism and a key share their decoding; the inner switch
    // only chooses the function, and its default is entry 52.
    case 29:
    case 33:
    case 42:
    case 46:
    case 48:
    case 52: {
        const CK_SESSION_HANDLE h = session();
        CK_MECHANISM_PTR m = mechanism();
        const CK_OBJECT_HANDLE key = object();
        CK_RV rv = CKR_OK;
        switch (entry) {
        case 29:
            rv = f_->C_EncryptInit(h, m, key);
            break;
        case 33:
            rv = f_->C_DecryptInit(h, m, key);
            break;
        case 42:
            rv = f_->C_SignInit(h, m, key);
            break;
        case 46:
            rv = f_->C_SignRecoverInit(h, m, key);
            break;
        case 48:
            rv = f_->C_VerifyInit(h, m, key);
            break;
        default:
            rv = f_->C_VerifyRecoverInit(h, m, key);
            break;
        }
        expect(rv, {kSession, kInit});
        break;
    }
    case 37: {
        const CK_SESSION_HANDLE h = session();
        expect(f_->C_DigestInit(h, mechanism()), {kSession, kInit});
        break;
    }
    // One part in, one out.
    case 30:
    case 31:
    case 34:
    case 35:
    case 38:
    case 43:
    case 47:
    case 53:
    case 54:
    case 55:
    case 56:
    case 57: {
        const CK_SESSION_HANDLE h = session();
        // Input and output are separate blocks, so these calls do not run in place on one buffer.
        // Either may be NULL on its own.
        CK_BYTE_PTR data = in(a);
        CK_BYTE_PTR result = out(outLength);
        CK_RV rv = CKR_OK;
        switch (entry) {
        case 30:
            rv = f_->C_Encrypt(h, data, a, result, outLength);
            break;
        case 31:
            rv = f_->C_EncryptUpdate(h, data, a, result, outLength);
            break;
        case 34:
            rv = f_->C_Decrypt(h, data, a, result, outLength);
            break;
        case 35:
            rv = f_->C_DecryptUpdate(h, data, a, result, outLength);
            break;
        case 38:
            rv = f_->C_Digest(h, data, a, result, outLength);
            break;
        case 43:
            rv = f_->C_Sign(h, data, a, result, outLength);
            break;
        case 47:
            rv = f_->C_SignRecover(h, data, a, result, outLength);
            break;
        case 53:
            rv = f_->C_VerifyRecover(h, data, a, result, outLength);
            break;
        case 54:
            rv = f_->C_DigestEncryptUpdate(h, data, a, result, outLength);
            break;
        case 55:
            rv = f_->C_DecryptDigestUpdate(h, data, a, result, outLength);
            break;
        case 56:
            rv = f_->C_SignEncryptUpdate(h, data, a, result, outLength);
            break;
        default:
            rv = f_->C_DecryptVerifyUpdate(h, data, a, result, outLength);
            break;
        }
        expect(rv, {kSession, kData});
        break;
    }
    // Only out.
    case 32:
    case 36:
    case 41:
    case 45: {
        const CK_SESSION_HANDLE h = session();
        // A final call with a NULL buffer and a length word asks for the size, so the operation
        // may go on after it and a later call can fetch the result.
        CK_BYTE_PTR result = out(outLength);
        CK_RV rv = CKR_OK;
        if (entry == 32)
            rv = f_->C_EncryptFinal(h, result, outLength);
        else if (entry == 36)
            rv = f_->C_DecryptFinal(h, result, outLength);
        else if (entry == 41)
            rv = f_->C_DigestFinal(h, result, outLength);
        else
            rv = f_->C_SignFinal(h, result, outLength);
        expect(rv, {kSession, kData});
        break;
    }
    // Only in.
    case 39:
    case 44:
    case 50:
    case 51: {
        const CK_SESSION_HANDLE h = session();
        // For entry 51 these bytes are the signature and not a part of the data.
        CK_BYTE_PTR data = in(a);
        CK_RV rv = CKR_OK;
        if (entry == 39)
            rv = f_->C_DigestUpdate(h, data, a);
        else if (entry == 44)
            rv = f_->C_SignUpdate(h, data, a);
        else if (entry == 50)
            rv = f_->C_VerifyUpdate(h, data, a);
        else
            rv = f_->C_VerifyFinal(h, data, a);
        expect(rv, {kSession, kData});
        break;
    }
    case 40: {
        const CK_SESSION_HANDLE h = session();
        expect(f_->C_DigestKey(h, object()), {kSession, kData});
        break;
    }
    case 49: {
        const CK_SESSION_HANDLE h = session();
        // The data and the signature have lengths of their own, a and b.
        CK_BYTE_PTR data = in(a);
        CK_BYTE_PTR signature = in(b);
        expect(f_->C_Verify(h, data, a, signature, b), {kSession, kData});
        break;
    }
    case 58: {
        const CK_SESSION_HANDLE h = session();
        CK_MECHANISM_PTR m = mechanism();
        CK_ATTRIBUTE_PTR t = attributes(a, false);
        CK_OBJECT_HANDLE_PTR key = handleOut();
        const CK_RV rv = f_->C_GenerateKey(h, m, t, a, key);
        expect(rv, {kSession, kTemplate, kInit});
        keep(rv, key);
        break;
    }
    case 59: {
        const CK_SESSION_HANDLE h = session();
        CK_MECHANISM_PTR m = mechanism();
        // The count a belongs to the public template and b to the private one.
        CK_ATTRIBUTE_PTR pub = attributes(a, false);
        CK_ATTRIBUTE_PTR priv = attributes(b, false);
        CK_OBJECT_HANDLE_PTR pubKey = handleOut(), privKey = handleOut();
        const CK_RV rv = f_->C_GenerateKeyPair(h, m, pub, a, priv, b, pubKey, privKey);
        expect(rv, {kSession, kTemplate, kInit});
        // The two handle pointers are drawn separately, so one may be NULL while the other is not;
        // keep() skips the missing one.
        keep(rv, pubKey);
        keep(rv, privKey);
        break;
    }
    case 60: {
        const CK_SESSION_HANDLE h = session();
        CK_MECHANISM_PTR m = mechanism();
        const CK_OBJECT_HANDLE wrapping = object(), key = object();
        CK_BYTE_PTR wrapped = out(outLength);
        expect(f_->C_WrapKey(h, m, wrapping, key, wrapped, outLength), {kSession, kInit, kData},
               {CKR_KEY_NOT_WRAPPABLE, CKR_KEY_UNEXTRACTABLE, CKR_WRAPPING_KEY_HANDLE_INVALID,
                CKR_WRAPPING_KEY_SIZE_RANGE, CKR_WRAPPING_KEY_TYPE_INCONSISTENT});
        break;
    }
    case 61: {
        const CK_SESSION_HANDLE h = session();
        CK_MECHANISM_PTR m = mechanism();
        const CK_OBJECT_HANDLE unwrapping = object();
        // The wrapped key uses b, because a is the count of the template drawn after it.
        CK_BYTE_PTR wrapped = in(b);
        CK_ATTRIBUTE_PTR t = attributes(a, false);
        CK_OBJECT_HANDLE_PTR key = handleOut();
        expect(f_->C_UnwrapKey(h, m, unwrapping, wrapped, b, t, a, key), {kSession, kInit, kTemplate},
               {CKR_UNWRAPPING_KEY_HANDLE_INVALID, CKR_UNWRAPPING_KEY_SIZE_RANGE, CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT,
                CKR_WRAPPED_KEY_INVALID, CKR_WRAPPED_KEY_LEN_RANGE});
        break;
    }
    case 62: {
        const CK_SESSION_HANDLE h = session();
        CK_MECHANISM_PTR m = mechanism();
        const CK_OBJECT_HANDLE base = object();
        CK_ATTRIBUTE_PTR t = attributes(a, false);
        CK_OBJECT_HANDLE_PTR key = handleOut();
        expect(f_->C_DeriveKey(h, m, base, t, a, key), {kSession, kInit, kTemplate});
        break;
    }
    case 63: {
        const CK_SESSION_HANDLE h = session();
        CK_BYTE_PTR seed = in(a);
        expect(f_->C_SeedRandom(h, seed, a), {kSession},
               {CKR_OPERATION_ACTIVE, CKR_RANDOM_SEED_NOT_SUPPORTED, CKR_RANDOM_NO_RNG, CKR_USER_NOT_LOGGED_IN,
                CKR_TOKEN_NOT_PRESENT});
        break;
    }
    case 64: {
        const CK_SESSION_HANDLE h = session();
        a = length();
        // Above 64 KiB the pointer is NULL while the large length stays, so the module sees the
        // request but has nowhere to write.
        CK_BYTE_PTR random = (in_.byte() & 7) == 0 || a > (64u << 10) ? nullptr : arena_.bytes(a);
        expect(f_->C_GenerateRandom(h, random, a), {kSession},
               {CKR_OPERATION_ACTIVE, CKR_RANDOM_NO_RNG, CKR_USER_NOT_LOGGED_IN, CKR_TOKEN_NOT_PRESENT});
        break;
    }
    case 65:
        expect(f_->C_GetFunctionStatus(session()), {kSession}, {CKR_FUNCTION_NOT_PARALLEL});
        break;
    case 66:
        expect(f_->C_CancelFunction(session()), {kSession}, {CKR_FUNCTION_NOT_PARALLEL});
        break;
    case 67: { // never blocks
        // The shift keeps the input's byte off bit 0, which is CKF_DONT_BLOCK: byte 1 gives flags
        // 3. A call without that flag could wait for a slot event and stall the fuzzer.
        const CK_FLAGS flags = CKF_DONT_BLOCK | (static_cast<CK_FLAGS>(in_.byte()) << 1);
        const uint8_t form = in_.byte();
        CK_SLOT_ID_PTR id = (form & 1) ? nullptr : arena_.object<CK_SLOT_ID>();
        expect(f_->C_WaitForSlotEvent(flags, id, (form & 2) ? arena_.bytes(1) : nullptr), {none}, {CKR_NO_EVENT});
        break;
    }
    case 68: {
        const CK_SLOT_ID id = slot();
        const CK_ULONG keyId = in_.byte();
        // One value in four of the low two bits gives NULL instead of the record.
        CK_SM_PRIVATE_KEY_PARAMS *params = (in_.byte() & 3) == 0 ? nullptr : arena_.object<CK_SM_PRIVATE_KEY_PARAMS>();
        if (params) {
            // Each call sets a pointer and its length. All seven pairs must be set, as the record
            // starts with the 0xA5 fill and a forgotten pointer would lead the module to a wild
            // address.
            params->pComponent1 = in(params->ulComponent1Len);
            params->pComponent2 = in(params->ulComponent2Len);
            params->pComponent3 = in(params->ulComponent3Len);
            params->pComponent4 = in(params->ulComponent4Len);
            params->pComponent5 = in(params->ulComponent5Len);
            params->pComponent6 = in(params->ulComponent6Len);
            params->pComponent7 = in(params->ulComponent7Len);
        }
        // The two C_SetSM functions lie beyond the standard function list and are reached through
        // the extended table.
        expect(t_->C_SetSMPrivateKey(id, keyId, params), {kSlot, kTemplate}, {CKR_SESSION_EXISTS});
        break;
    }
    case 69: {
        const CK_SLOT_ID id = slot();
        const CK_ULONG keyId = in_.byte();
        CK_BYTE_PTR exponent = in(a);
        CK_BYTE_PTR modulus = in(b);
        expect(t_->C_SetSMPublicKey(id, keyId, exponent, a, modulus, b), {kSlot, kTemplate});
        break;
    }
    // Entries 0 to 69 each have a case, so the modulo 70 of the caller does not lead here.
    default:
        (void)c;
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Runs once for the process: the model is filled before the module is loaded, so the module
    // finds both tokens from its first look. The table is then used for all inputs.
    static const CK_TARVO_FUNCTION_LIST *table = [] {
        model();
        return reinterpret_cast<const CK_TARVO_FUNCTION_LIST *>(loadModule());
    }();
    // The standard functions are a member of the extended table, so both pointers lead into the
    // same one.
    static CK_FUNCTION_LIST_PTR f = const_cast<CK_FUNCTION_LIST_PTR>(&table->standard);
    static std::vector<CK_SLOT_ID> slots = allSlots(f);

    // The fake service journals every call; kept, a long run's calls would
    // fill the memory.
    p11test::fakehub::clearJournal();
    Input in(data, size);
    // Made anew for each input and declared after it, so its destructor closes the sessions before
    // the input object goes.
    Calls calls(f, table, slots, in);
    // Each round reads at least the byte that picks the entry, so the loop ends. As 256 is no
    // multiple of 70, entries 0 to 45 have four byte values each and 46 to 69 three: 5, 75, 145
    // and 215 all pick entry 5.
    while (in.more())
        calls.play(in.byte() % 70);
    return 0;
}
