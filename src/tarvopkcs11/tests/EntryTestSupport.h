#ifndef TARVOPKCS11_TESTS_ENTRYTESTSUPPORT_H
#define TARVOPKCS11_TESTS_ENTRYTESTSUPPORT_H

// The fixture of the tests that call the module through its function table
// over the fake card service: reader 0 with a card holding APP_1 (and an
// empty reader 1 when asked), the user's and the security officer's PIN
// DIDs made ready, the module started on the token's slot.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Configuration.h"
#include "OrganizerTestSupport.h"
#include "P11Organizer.h"
#include "P11Slot.h"
#include "P11Token.h"
#include "tarvopkcs11.h"

namespace p11test::entrytest
{

inline const fakehub::Bytes kUserName = {'U', 'S', 'E', 'R'};
inline const fakehub::Bytes kSoName = {0x00, 0x82};
inline const std::string kUserPin = "4711";
inline const std::string kSoPin = "87654321";

inline CK_UTF8CHAR_PTR text(const std::string &value)
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(value.data()));
}

class EntryFixture : public ::testing::Test
{
protected:
    // A fresh fake and configuration, the function table, and user_ and
    // so_ named and with their PINs (not yet on the card: addPins()).
    void SetUp() override
    {
        fakehub::reset();
        writeOrganizerConfiguration();
        CK_FUNCTION_LIST_PTR list = nullptr;
        ASSERT_EQ(C_GetFunctionList(&list), CKR_OK);
        f_ = list;
        user_.name = kUserName;
        user_.pin.assign(kUserPin.begin(), kUserPin.end());
        so_.name = kSoName;
        so_.soPin = true;
        so_.pin.assign(kSoPin.begin(), kSoPin.end());
    }
    void TearDown() override
    {
        f_->C_Finalize(nullptr);
        pkcs11::Configuration::destroyInstance();
        fakehub::reset();
    }

    // Reader 0 with the card, and an empty reader 1 when asked, in the
    // enumeration in that order.
    void addCardReaders(bool emptyReader)
    {
        emptyReader_ = emptyReader;
        addReader(0);
        if (emptyReader)
            addReader(1);
        addCard(0, {APP_1});
        std::vector<fakehub::Notification> notifications = {
            {1, readerPath(0)}, {3, cardPath(0)}, {5, appPath(0, MANAGEMENT)}, {5, appPath(0, APP_1)}};
        if (emptyReader)
            notifications.push_back({1, readerPath(1)});
        fakehub::setEnumeration(notifications);
    }
    void addPins()
    {
        fakehub::addPinDid(appPath(0, APP_1), user_);
        fakehub::addPinDid(appPath(0, APP_1), so_);
    }

    // Initialises the module and takes the one slot with a token (and the
    // empty reader's slot when there is one).
    void start()
    {
        ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
        CK_ULONG count = 1;
        ASSERT_EQ(f_->C_GetSlotList(CK_TRUE, &slot_, &count), CKR_OK);
        ASSERT_EQ(count, 1u);
        if (!emptyReader_)
            return;
        count = 2;
        CK_SLOT_ID all[2] = {0, 0};
        ASSERT_EQ(f_->C_GetSlotList(CK_FALSE, all, &count), CKR_OK);
        emptySlot_ = all[0] == slot_ ? all[1] : all[0];
    }
    CK_SESSION_HANDLE open(CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION)
    {
        CK_SESSION_HANDLE handle = 0;
        EXPECT_EQ(f_->C_OpenSession(slot_, flags, nullptr, nullptr, &handle), CKR_OK);
        return handle;
    }
    CK_RV login(CK_SESSION_HANDLE handle, CK_USER_TYPE userType, const std::string &pin)
    {
        return f_->C_Login(handle, userType, text(pin), pin.size());
    }
    std::shared_ptr<pkcs11::P11Token> token()
    {
        return pkcs11::P11Organizer::instance(false)->getSlot(slot_)->getToken();
    }

    CK_FUNCTION_LIST_PTR f_ = nullptr;
    fakehub::PinDid user_ = defaultPinDid();
    fakehub::PinDid so_ = defaultPinDid();
    CK_SLOT_ID slot_ = 0;
    CK_SLOT_ID emptySlot_ = 0;

private:
    bool emptyReader_ = false;
};

} // namespace p11test::entrytest

#endif
