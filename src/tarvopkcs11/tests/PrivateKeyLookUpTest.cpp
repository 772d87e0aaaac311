// Private keys through every function that takes a key, over the fake card
// service: a key whose CKA_PRIVATE is TRUE counts as absent for a session
// that is not logged in as the user (logged out, or the security officer),
// whether it is a token key, the calling session's or another session's;
// logged in as the user the same calls work. A public twin of each key
// works in every state.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "KeyUseSupport.h"

using namespace p11test;
using namespace p11test::keyuse;

namespace
{

enum class Login {
    None,
    User,
    SecurityOfficer,
};

const char *nameOf(Login login)
{
    switch (login) {
    case Login::None:
        return "logged out";
    case Login::User:
        return "user";
    default:
        return "security officer";
    }
}

class PrivateKeyLookUpTest : public KeyUseFixture
{
protected:
    void enter(Login login)
    {
        logout(); // whoever was logged in; nobody is fine too
        if (login == Login::User) {
            ASSERT_EQ(loginAs(CKU_USER), CKR_OK);
        } else if (login == Login::SecurityOfficer) {
            ASSERT_EQ(loginAs(CKU_SO), CKR_OK);
        }
    }
    CK_RV initWith(CK_RV (*init)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE), CK_SESSION_HANDLE session,
                   CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key)
    {
        CK_MECHANISM mechanism{type, nullptr, 0};
        return init(session, &mechanism, key);
    }
};

// One function that takes a key: the kind of key it takes, how it is
// called, and the code it gives for a key that counts as absent.
struct KeyUse {
    const char *what;
    KeyKind kind;
    std::function<CK_RV(CK_FUNCTION_LIST_PTR, CK_SESSION_HANDLE, CK_OBJECT_HANDLE)> call;
    CK_RV absent;
};

TEST_F(PrivateKeyLookUpTest, APrivateKeyExistsOnlyForTheUser)
{
    CK_MECHANISM aesEcb{CKM_AES_ECB, nullptr, 0};
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    CK_MECHANISM sha256Rsa{CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
    const std::vector<KeyUse> uses = {
        {"C_EncryptInit, secret key", KeyKind::Secret,
         [&](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE k) {
             return f->C_EncryptInit(s, &aesEcb, k);
         },
         CKR_KEY_HANDLE_INVALID},
        {"C_DecryptInit, secret key", KeyKind::Secret,
         [&](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE k) {
             return f->C_DecryptInit(s, &aesEcb, k);
         },
         CKR_KEY_HANDLE_INVALID},
        {"C_EncryptInit, public key", KeyKind::Public,
         [&](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE k) { return f->C_EncryptInit(s, &rsa, k); },
         CKR_KEY_HANDLE_INVALID},
        {"C_DecryptInit, card key", KeyKind::Private,
         [&](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE k) { return f->C_DecryptInit(s, &rsa, k); },
         CKR_KEY_HANDLE_INVALID},
        {"C_VerifyInit", KeyKind::Public,
         [&](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE k) {
             return f->C_VerifyInit(s, &sha256Rsa, k);
         },
         CKR_KEY_HANDLE_INVALID},
        {"C_VerifyRecoverInit", KeyKind::Public,
         [&](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE k) {
             return f->C_VerifyRecoverInit(s, &rsa, k);
         },
         CKR_KEY_HANDLE_INVALID},
        {"C_SignInit", KeyKind::Private,
         [&](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE k) {
             return f->C_SignInit(s, &sha256Rsa, k);
         },
         CKR_KEY_HANDLE_INVALID},
        {"C_SignRecoverInit", KeyKind::Private,
         [&](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE k) {
             return f->C_SignRecoverInit(s, &rsa, k);
         },
         CKR_KEY_HANDLE_INVALID},
        {"C_DigestKey", KeyKind::Secret,
         [&](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE k) {
             EXPECT_EQ(f->C_DigestInit(s, &sha256), CKR_OK);
             const CK_RV rv = f->C_DigestKey(s, k);
             // A key that is not found leaves the digest running.
             CK_ULONG length = 0;
             EXPECT_EQ(f->C_DigestFinal(s, nullptr, &length), CKR_OK);
             EXPECT_EQ(length, 32u);
             return rv;
         },
         CKR_KEY_HANDLE_INVALID},
        {"C_CopyObject", KeyKind::Secret,
         [&](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE k) {
             CK_BBOOL no = CK_FALSE;
             CK_ATTRIBUTE asSessionObject{CKA_TOKEN, &no, sizeof no};
             CK_OBJECT_HANDLE copy = 0;
             return f->C_CopyObject(s, k, &asSessionObject, 1, &copy);
         },
         CKR_OBJECT_HANDLE_INVALID},
    };
    const Place places[] = {Place::Token, Place::OwnSession, Place::OtherSession};
    for (const Login login : {Login::None, Login::User, Login::SecurityOfficer}) {
        ASSERT_NO_FATAL_FAILURE(enter(login));
        for (const KeyUse &use : uses)
            for (const Place where : places)
                for (const bool isPrivate : {true, false}) {
                    SCOPED_TRACE(std::string(use.what) + ", " + nameOf(where) + (isPrivate ? ", private" : ", public") +
                                 ", " + nameOf(login));
                    // A session of its own per case: closing it ends what
                    // the call started.
                    const CK_SESSION_HANDLE caller = open();
                    const CK_OBJECT_HANDLE key = place(makeKey(use.kind, isPrivate), where, caller);
                    const bool found = !isPrivate || login == Login::User;
                    EXPECT_EQ(use.call(f_, caller, key), found ? CKR_OK : use.absent);
                    EXPECT_EQ(f_->C_CloseSession(caller), CKR_OK);
                }
    }
}

// A generated secret key that is to be private needs the user's login, as
// every new private object does.
TEST_F(PrivateKeyLookUpTest, AGeneratedPrivateKeyNeedsTheUser)
{
    CK_MECHANISM aesKeyGen{CKM_AES_KEY_GEN, nullptr, 0};
    CK_ULONG length = 16;
    for (const Login login : {Login::None, Login::User, Login::SecurityOfficer}) {
        ASSERT_NO_FATAL_FAILURE(enter(login));
        for (const CK_BBOOL isPrivate : {CK_TRUE, CK_FALSE}) {
            SCOPED_TRACE(std::string(nameOf(login)) + (isPrivate ? ", private" : ", public"));
            CK_BBOOL flag = isPrivate;
            CK_ATTRIBUTE request[] = {{CKA_PRIVATE, &flag, sizeof flag}, {CKA_VALUE_LEN, &length, sizeof length}};
            CK_OBJECT_HANDLE key = 0;
            const bool allowed = !isPrivate || login == Login::User;
            EXPECT_EQ(f_->C_GenerateKey(holder_, &aesKeyGen, request, 2, &key),
                      allowed ? CKR_OK : CKR_USER_NOT_LOGGED_IN);
            if (!allowed)
                continue;
            // The new key serves this session at once.
            CK_MECHANISM aesEcb{CKM_AES_ECB, nullptr, 0};
            EXPECT_EQ(f_->C_EncryptInit(holder_, &aesEcb, key), CKR_OK);
            CK_BYTE block[16] = {};
            CK_BYTE out[16];
            CK_ULONG outLength = sizeof out;
            EXPECT_EQ(f_->C_Encrypt(holder_, block, sizeof block, out, &outLength), CKR_OK);
            EXPECT_EQ(f_->C_DestroyObject(holder_, key), CKR_OK);
        }
    }
}

} // namespace
