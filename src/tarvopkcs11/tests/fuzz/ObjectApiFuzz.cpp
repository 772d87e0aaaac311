// Fuzzer-chosen calls of the object and search functions through the
// function table, over the fake card service's test application with data
// sets, key DIDs and both PINs: objects created, copied, destroyed, read
// and changed with fuzzer-made templates (types, lengths, values,
// duplicates, NULL values), searches across sessions of every state. Every
// call must return a code of its function's list; anything else aborts.
//
// Input: a sequence of operations, each one byte (its value modulo 12 picks
// the function) followed by the bytes that function reads.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "ApiFuzzSupport.h"

namespace
{

using namespace p11test;
using namespace p11test::apifuzz;

// Handed to loadModule as the set-up of the fake card service. One token is added first, then data
// sets and key DIDs go to the path of its application APP_1, so object storage and searches have
// something to work on.
void model()
{
    addTokens(1);
    fake::addDataSets(appPath(0, APP_1));
    fake::addKeyDids(appPath(0, APP_1));
}

// The codes every function may give, then each function's own.
const Codes kCommon = commonCodes({CKR_SESSION_CLOSED, CKR_SESSION_HANDLE_INVALID});
// Shared by the create, copy and change calls, which add their own codes through the third
// argument of expect. The list has static storage, so its values outlive every call it is passed
// to.
const std::initializer_list<CK_RV> kTemplateCodes = {
    CKR_ATTRIBUTE_READ_ONLY,   CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID,
    CKR_TEMPLATE_INCOMPLETE,   CKR_TEMPLATE_INCONSISTENT,  CKR_SESSION_READ_ONLY,
    CKR_TOKEN_WRITE_PROTECTED, CKR_USER_NOT_LOGGED_IN,     CKR_OBJECT_HANDLE_INVALID};

// Passes a code found in any of the three sets and aborts on the rest, which the fuzzer reports as
// a crash. No list written here names CKR_OK, so success has to come in through kCommon.
void expect(CK_RV rv, std::initializer_list<CK_RV> own, std::initializer_list<CK_RV> more = {})
{
    if (kCommon.count(rv) || listed(rv, own) || listed(rv, more))
        return;
    std::abort();
}

// A fuzzer-made template; the values live as long as the builder.
class TemplateBuilder
{
public:
    // Reads a count, then for each entry a type byte, a form byte and the bytes of that form, and
    // last the byte deciding on a NULL template. Types are drawn independently, so duplicates and
    // contradictory entries arise by themselves.
    explicit TemplateBuilder(Input &in)
    {
        static const CK_ATTRIBUTE_TYPE types[] = {CKA_CLASS,       CKA_TOKEN,
                                                  CKA_PRIVATE,     CKA_LABEL,
                                                  CKA_VALUE,       CKA_ID,
                                                  CKA_SENSITIVE,   CKA_EXTRACTABLE,
                                                  CKA_MODIFIABLE,  CKA_KEY_TYPE,
                                                  CKA_MODULUS,     CKA_PUBLIC_EXPONENT,
                                                  CKA_PRIME_1,     CKA_CERTIFICATE_TYPE,
                                                  CKA_APPLICATION, CKA_PRIVATE_EXPONENT,
                                                  CKA_SUBJECT,     CKA_OBJECT_ID};
        // Gives 0 to 6 entries; 0 leaves an empty template, which a search takes as matching every
        // object.
        const size_t count = in.byte() % 7;
        for (size_t i = 0; i < count; ++i) {
            const uint8_t t = in.byte();
            // Bytes below 0xF0 index the table, so 20 becomes 20 % 18 = 2, CKA_PRIVATE. The
            // sixteen values from 0xF0 up take the type from the input instead, which reaches
            // types the table does not have.
            const CK_ATTRIBUTE_TYPE type = t < 0xF0 ? types[t % (sizeof types / sizeof *types)] : in.word();
            const uint8_t form = in.byte();
            CK_ATTRIBUTE entry{type, nullptr, 0};
            switch (form % 6) {
            case 0: // NULL with a length
                // The first byte only chooses; when it is no multiple of 3, a second byte is read
                // as the length, 0 to 255. pValue stays NULL.
                entry.ulValueLen = in.byte() % 3 == 0 ? CK_UNAVAILABLE_INFORMATION : in.byte();
                break;
            case 1: // a boolean
                // Yields 0, 1 or 2, the last being neither CK_FALSE nor CK_TRUE.
                values_.emplace_back(1, in.byte() % 3);
                break;
            case 2: { // a CK_ULONG: a class or key type, or any
                CK_ULONG value = in.byte();
                // Small values are favoured because object classes and key types start at 0: a
                // byte of 7 gives 2, CKO_PUBLIC_KEY as a class. From 200 up the byte is shifted
                // above a word of input, so 201 gives 0xC9000000 combined with that word.
                value = value < 200 ? value % 5 : value << 24 | in.word();
                values_.emplace_back(sizeof value);
                std::memcpy(values_.back().data(), &value, sizeof value);
                break;
            }
            case 3: { // bytes
                // Lengths run from 0 to 79. At 0 the vector is empty and its data() may be NULL,
                // which is why the next form exists.
                const size_t length = in.byte() % 80;
                values_.emplace_back(length);
                for (auto &b : values_.back())
                    b = in.byte();
                break;
            }
            case 4: // a non-NULL pointer of length 0
                // One byte is allocated so that the pointer is surely not NULL, while the length
                // stays 0. The continue below skips the common code after the switch, which would
                // set the length to 1.
                values_.emplace_back(1, 0);
                entry.ulValueLen = 0;
                entry.pValue = values_.back().data();
                entries_.push_back(entry);
                continue;
            default: // an RSA-sized value
                values_.emplace_back(128, in.byte());
                break;
            }
            // The NULL form added nothing to values_, so back() would be an earlier entry's value,
            // or undefined on an empty deque.
            if (form % 6 != 0) {
                entry.pValue = values_.back().data();
                entry.ulValueLen = values_.back().size();
            }
            entries_.push_back(entry);
        }
        // Only data() turns NULL; size() keeps the real count, so a NULL template can come with a
        // non-zero length.
        nullTemplate_ = in.byte() == 0xFF;
    }
    CK_ATTRIBUTE_PTR data() { return nullTemplate_ ? nullptr : entries_.data(); }
    CK_ULONG size() const { return entries_.size(); }

private:
    // A deque leaves its elements in place as it grows, and each value has its final size before
    // its address is taken, so the pointers in entries_ hold. A copied builder's entries would
    // still point into the original's values.
    std::deque<std::vector<CK_BYTE>> values_;
    std::vector<CK_ATTRIBUTE> entries_;
    bool nullTemplate_ = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Both statics are set on the first input and kept for the whole run; the slot is looked up
    // through f, so f must come first.
    static CK_FUNCTION_LIST_PTR f = loadModule(model);
    static CK_SLOT_ID slot = onlyTokenSlot(f);

    // The fake service journals every call; kept, a long run's calls would
    // fill the memory.
    p11test::fakehub::clearJournal();
    Input in(data, size);
    std::vector<CK_SESSION_HANDLE> sessions;
    std::vector<CK_OBJECT_HANDLE> objects;
    // Each call draws on the input. Cases needing several draws store them in separate statements,
    // since C++ leaves the order of evaluating arguments open and the same input must always mean
    // the same calls.
    const auto session = [&] { return pickHandle(in, sessions, 220); };
    const auto object = [&] { return pickHandle(in, objects, 220); };
    while (in.more()) {
        switch (in.byte() % 12) {
        case 0: {
            CK_SESSION_HANDLE h = 0;
            const CK_FLAGS flags = CKF_SERIAL_SESSION | ((in.byte() & 1) ? CKF_RW_SESSION : 0);
            const CK_RV rv = f->C_OpenSession(slot, flags, nullptr, nullptr, &h);
            expect(rv, {CKR_SESSION_COUNT, CKR_SESSION_READ_WRITE_SO_EXISTS});
            if (rv == CKR_OK)
                sessions.push_back(h);
            break;
        }
        case 1: {
            const CK_SESSION_HANDLE h = session();
            if (f->C_CloseSession(h) == CKR_OK)
                sessions.erase(std::remove(sessions.begin(), sessions.end(), h), sessions.end());
            break;
        }
        case 2: {
            const CK_SESSION_HANDLE h = session();
            const uint8_t c = in.byte();
            // 0 logs the user in, 1 the security officer, 2 logs out: a byte of 4 gives 1. PIN and
            // user type follow the same test, so they always match.
            if (c % 3 == 2) {
                expect(f->C_Logout(h), {CKR_USER_NOT_LOGGED_IN});
            } else {
                const std::string &pin = c % 3 == 0 ? kUserPin : kSoPin;
                expect(f->C_Login(h, c % 3 == 0 ? CKU_USER : CKU_SO,
                                  reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(pin.data())), pin.size()),
                       {CKR_USER_ALREADY_LOGGED_IN, CKR_USER_ANOTHER_ALREADY_LOGGED_IN, CKR_SESSION_READ_ONLY_EXISTS,
                        CKR_PIN_INCORRECT, CKR_PIN_LOCKED, CKR_PIN_LEN_RANGE, CKR_USER_TYPE_INVALID,
                        CKR_OPERATION_NOT_INITIALIZED});
            }
            break;
        }
        case 3: {
            const CK_SESSION_HANDLE h = session();
            TemplateBuilder t(in);
            CK_OBJECT_HANDLE created = 0;
            const CK_RV rv = f->C_CreateObject(h, t.data(), t.size(), (in.byte() == 0xFF) ? nullptr : &created);
            expect(rv, kTemplateCodes, {CKR_FUNCTION_NOT_SUPPORTED, CKR_OPERATION_NOT_INITIALIZED});
            if (rv == CKR_OK)
                objects.push_back(created);
            break;
        }
        case 4: {
            const CK_SESSION_HANDLE h = session();
            const CK_OBJECT_HANDLE source = object();
            TemplateBuilder t(in);
            CK_OBJECT_HANDLE copied = 0;
            const CK_RV rv = f->C_CopyObject(h, source, t.data(), t.size(), &copied);
            expect(rv, kTemplateCodes, {CKR_FUNCTION_NOT_SUPPORTED, CKR_OPERATION_NOT_INITIALIZED});
            if (rv == CKR_OK)
                objects.push_back(copied);
            break;
        }
        case 5: {
            const CK_SESSION_HANDLE h = session();
            // The handle stays in objects even after success, so later operations can pick that of
            // a destroyed object.
            expect(f->C_DestroyObject(h, object()),
                   {CKR_OBJECT_HANDLE_INVALID, CKR_SESSION_READ_ONLY, CKR_USER_NOT_LOGGED_IN, CKR_TOKEN_WRITE_PROTECTED,
                    CKR_OPERATION_NOT_INITIALIZED, CKR_FUNCTION_NOT_SUPPORTED});
            break;
        }
        case 6: {
            const CK_SESSION_HANDLE h = session();
            const CK_OBJECT_HANDLE o = object();
            CK_ULONG objectSize = 0;
            expect(f->C_GetObjectSize(h, o, (in.byte() == 0xFF) ? nullptr : &objectSize),
                   {CKR_OBJECT_HANDLE_INVALID, CKR_INFORMATION_SENSITIVE});
            break;
        }
        case 7: {
            // Reading: fuzzer-made types and buffer lengths, values written
            // into exact-size heap buffers.
            const CK_SESSION_HANDLE h = session();
            const CK_OBJECT_HANDLE o = object();
            TemplateBuilder t(in);
            std::vector<std::vector<CK_BYTE>> buffers;
            // Works on a copy, as the pointers are replaced below. A NULL template leaves the copy
            // empty, so here, unlike in the other cases, NULL goes with a count of 0.
            std::vector<CK_ATTRIBUTE> entries(t.data() ? t.data() : nullptr, t.data() ? t.data() + t.size() : nullptr);
            for (auto &entry : entries) {
                // Entries with a NULL pointer stay as they are: by PKCS #11 they ask for the
                // length of the value.
                if (entry.pValue == nullptr || entry.ulValueLen == CK_UNAVAILABLE_INFORMATION)
                    continue;
                // A value of 128 bytes gets a block of exactly 128, so that a memory checker can
                // see a write one byte past it. Growth of buffers moves the inner vectors but not
                // their heap blocks, so earlier pointers remain valid.
                buffers.emplace_back(entry.ulValueLen);
                entry.pValue = buffers.back().empty() ? nullptr : buffers.back().data();
            }
            expect(f->C_GetAttributeValue(h, o, t.data() ? entries.data() : nullptr, entries.size()),
                   {CKR_OBJECT_HANDLE_INVALID, CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID,
                    CKR_BUFFER_TOO_SMALL, CKR_TEMPLATE_INCOMPLETE});
            break;
        }
        case 8: {
            const CK_SESSION_HANDLE h = session();
            const CK_OBJECT_HANDLE o = object();
            TemplateBuilder t(in);
            expect(f->C_SetAttributeValue(h, o, t.data(), t.size()), kTemplateCodes,
                   {CKR_FUNCTION_NOT_SUPPORTED, CKR_OPERATION_NOT_INITIALIZED});
            break;
        }
        case 9: {
            const CK_SESSION_HANDLE h = session();
            TemplateBuilder t(in);
            // A search that starts stays active on its session across the following operations, so
            // a second start, a fetch or an end may meet it in any order.
            expect(f->C_FindObjectsInit(h, t.data(), t.size()),
                   {CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID, CKR_OPERATION_ACTIVE});
            break;
        }
        case 10: {
            const CK_SESSION_HANDLE h = session();
            // Room for 0 to 8 handles; 0 passes a NULL array with a length of 0.
            const CK_ULONG room = in.byte() % 9;
            std::vector<CK_OBJECT_HANDLE> found(room);
            CK_ULONG count = 0;
            const CK_RV rv = f->C_FindObjects(h, room ? found.data() : nullptr, room, &count);
            expect(rv, {CKR_OPERATION_NOT_INITIALIZED});
            // A count above the room would claim handles that the array cannot hold, which is
            // wrong even with an allowed code.
            if (rv == CKR_OK && count > room)
                std::abort();
            break;
        }
        default:
            expect(f->C_FindObjectsFinal(session()), {CKR_OPERATION_NOT_INITIALIZED});
            break;
        }
    }
    // Successful closes have already left the list, so these are the sessions still open. Closing
    // a token's last session also ends its login, so the next input starts logged out.
    for (const CK_SESSION_HANDLE h : sessions)
        f->C_CloseSession(h);
    return 0;
}
