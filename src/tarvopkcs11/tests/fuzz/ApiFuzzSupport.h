// Set-up shared by the fuzz targets that call the module through its
// function table over the fake card service: the input reader, the test
// application's PINs, the enumeration of its readers, the module load and
// the code lists every call is checked against; objects made directly.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "OrganizerTestSupport.h"
#include "P11Object.h"
#include "tarvopkcs11.h"

namespace p11test::apifuzz
{

namespace fake = p11test::fakehub;
using Octets = std::vector<unsigned char>;

inline const std::string kUserPin = "1234";
inline const std::string kSoPin = "87654321";

// Reads the fuzzer's bytes in order; zeros once they run out.
class Input
{
public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool more() const { return pos_ < size_; }
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint32_t word() { return static_cast<uint32_t>(byte() | byte() << 8); }
    Octets bytes(size_t count)
    {
        Octets out(count, 0);
        for (size_t i = 0; i < count && pos_ < size_; ++i)
            out[i] = data_[pos_++];
        return out;
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

// The user's and the security officer's PIN DIDs, with retries that a
// long run does not use up.
inline void addPins(const std::string &application)
{
    fake::PinDid user = defaultPinDid();
    user.name = {'U'};
    user.pin.assign(kUserPin.begin(), kUserPin.end());
    user.maxRetries = user.retriesLeft = 1000000;
    fake::addPinDid(application, user);
    fake::PinDid so = defaultPinDid();
    so.name = {'S'};
    so.soPin = true;
    so.pin.assign(kSoPin.begin(), kSoPin.end());
    so.maxRetries = so.retriesLeft = 1000000;
    fake::addPinDid(application, so);
}

// Readers 0 to `readers` - 1, each with a card holding the management
// application and APP_1.
inline void enumerate(int readers)
{
    std::vector<fake::Notification> notifications;
    for (int reader = 0; reader < readers; ++reader) {
        notifications.push_back({1, readerPath(reader)});
        notifications.push_back({3, cardPath(reader)});
        notifications.push_back({5, appPath(reader, MANAGEMENT)});
        notifications.push_back({5, appPath(reader, APP_1)});
    }
    fake::setEnumeration(notifications);
}

// The configuration written and readers 0 to `readers` - 1, each with a
// card holding the management application and APP_1 with its PINs.
inline void addTokens(int readers)
{
    writeOrganizerConfiguration();
    for (int reader = 0; reader < readers; ++reader) {
        addReader(reader);
        addCard(reader, {APP_1});
        addPins(appPath(reader, APP_1));
    }
    enumerate(readers);
}

// The module's function table, initialised after `model` has made the
// fake's content; aborts when it does not start.
inline CK_FUNCTION_LIST_PTR loadModule(void (*model)() = nullptr)
{
    if (model != nullptr)
        model();
    CK_FUNCTION_LIST_PTR list = nullptr;
    if (C_GetFunctionList(&list) != CKR_OK || list->C_Initialize(nullptr) != CKR_OK)
        std::abort();
    return list;
}

// Every slot (up to 8), with or without a token; only those with one when
// `tokenPresent`.
inline std::vector<CK_SLOT_ID> allSlots(CK_FUNCTION_LIST_PTR f, CK_BBOOL tokenPresent = CK_FALSE)
{
    CK_ULONG count = 8;
    std::vector<CK_SLOT_ID> ids(count);
    if (f->C_GetSlotList(tokenPresent, ids.data(), &count) != CKR_OK)
        std::abort();
    ids.resize(count);
    return ids;
}

// The one slot with a token; aborts when there is not exactly one.
inline CK_SLOT_ID onlyTokenSlot(CK_FUNCTION_LIST_PTR f)
{
    CK_SLOT_ID id = 0;
    CK_ULONG count = 1;
    if (f->C_GetSlotList(CK_TRUE, &id, &count) != CKR_OK || count != 1)
        std::abort();
    return id;
}

// A slot of the list below 200, 0 at 200, else an unknown id.
inline CK_SLOT_ID pickSlot(Input &in, const std::vector<CK_SLOT_ID> &slots)
{
    const uint8_t c = in.byte();
    if (c < 200 && !slots.empty())
        return slots[c % slots.size()];
    return c == 200 ? 0 : c * 7919UL;
}

// One of the known handles below `limit`, 0 at `limit`, else an unknown
// handle made with two more bytes.
inline CK_ULONG pickHandle(Input &in, const std::vector<CK_ULONG> &known, uint8_t limit)
{
    const uint8_t c = in.byte();
    if (c < limit && !known.empty())
        return known[c % known.size()];
    return c == limit ? 0 : in.word() << 8 | c;
}

// An open session below 160, a closed one below 200, 0 at 200, else an
// unknown handle made with two more bytes.
inline CK_SESSION_HANDLE pickSession(Input &in, const std::vector<CK_SESSION_HANDLE> &open,
                                     const std::vector<CK_SESSION_HANDLE> &closed)
{
    const uint8_t c = in.byte();
    if (c < 160 && !open.empty())
        return open[c % open.size()];
    if (c < 200 && !closed.empty())
        return closed[c % closed.size()];
    return c == 200 ? 0 : in.word() << 8 | c;
}

// An object of the given attributes, made directly, to be put into a
// session.
inline std::shared_ptr<pkcs11::P11Object> object(const std::vector<std::pair<CK_ATTRIBUTE_TYPE, Octets>> &attributes)
{
    std::vector<CK_ATTRIBUTE> entries;
    for (const auto &a : attributes)
        entries.push_back({a.first, const_cast<unsigned char *>(a.second.data()), a.second.size()});
    auto made = std::make_shared<pkcs11::P11Object>();
    made->setAttributes(entries.data(), entries.size(), false);
    return made;
}

inline Octets ulongBytes(CK_ULONG value)
{
    Octets bytes(sizeof(CK_ULONG));
    std::memcpy(bytes.data(), &value, sizeof(CK_ULONG));
    return bytes;
}

using Codes = std::set<CK_RV>;

// The codes any call may give, whatever its function.
inline Codes commonCodes(std::initializer_list<CK_RV> more)
{
    Codes codes = {CKR_OK,
                   CKR_ARGUMENTS_BAD,
                   CKR_CRYPTOKI_NOT_INITIALIZED,
                   CKR_DEVICE_ERROR,
                   CKR_DEVICE_MEMORY,
                   CKR_DEVICE_REMOVED,
                   CKR_FUNCTION_FAILED,
                   CKR_GENERAL_ERROR,
                   CKR_HOST_MEMORY};
    codes.insert(more.begin(), more.end());
    return codes;
}

inline bool listed(CK_RV rv, std::initializer_list<CK_RV> codes)
{
    return std::find(codes.begin(), codes.end(), rv) != codes.end();
}

} // namespace p11test::apifuzz
