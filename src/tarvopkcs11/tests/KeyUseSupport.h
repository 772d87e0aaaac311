#ifndef TARVOPKCS11_TESTS_KEYUSESUPPORT_H
#define TARVOPKCS11_TESTS_KEYUSESUPPORT_H

// The fixture of the tests that use keys through the function table over
// the fake card service: the entry fixture's token with the user's and the
// security officer's PINs, the rsa2048 fixture key able to sign on the card,
// the card's signature and verification algorithms, and key objects of the
// three kinds the functions take (host secret key, RSA public key, RSA
// private key on the card), put into the token or into a session.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "EntryTestSupport.h"
#include "MechanismTables.h"
#include "MechanismTestSupport.h"
#include "P11Object.h"
#include "P11Session.h"
#include "P11Token.h"
#include "SignTestSupport.h"

namespace p11test::keyuse
{

inline const std::string kCardKeyName = "K1";

enum class KeyKind {
    Secret,  // a 16-byte AES key
    Public,  // the public half of rsa2048
    Private, // the private half of rsa2048, signing on the card
};

// Where a key object lives.
enum class Place {
    Token,        // a token object
    OwnSession,   // the calling session's object
    OtherSession, // an object of another session of the token
};

inline const char *nameOf(Place place)
{
    switch (place) {
    case Place::Token:
        return "token key";
    case Place::OwnSession:
        return "the calling session's key";
    default:
        return "another session's key";
    }
}

class KeyUseFixture : public entrytest::EntryFixture
{
protected:
    void SetUp() override
    {
        // Other fixtures of the program may have read another configuration.
        pkcs11::Configuration::destroyInstance();
        EntryFixture::SetUp();
        addCardReaders(false);
        namespace tables = pkcs11::mechanism::tables;
        std::vector<std::string> algorithms;
        for (const auto *table :
             {&tables::signature, &tables::signRecover, &tables::verification, &tables::verifyRecover})
            for (const auto &row : table->getMechanismMap())
                algorithms.push_back(row.second);
        fakehub::setAlgorithms(appPath(0, APP_1), algorithms);
        addPins();
        ASSERT_TRUE(fakehub::addSignKey(appPath(0, APP_1), sign::nameBytes(kCardKeyName), sign::pemOf("rsa2048")));
        ASSERT_NO_FATAL_FAILURE(start());
        holder_ = open();
    }
    void TearDown() override
    {
        kept_.clear();
        EntryFixture::TearDown();
    }

    CK_RV loginAs(CK_USER_TYPE type)
    {
        return login(holder_, type, type == CKU_SO ? entrytest::kSoPin : entrytest::kUserPin);
    }
    CK_RV logout() { return f_->C_Logout(holder_); }

    // A key object of the kind with CKA_PRIVATE as given, not yet placed.
    std::shared_ptr<pkcs11::P11Object> makeKey(KeyKind kind, bool isPrivate)
    {
        const std::vector<AttributeValue> privacy = {
            {CKA_PRIVATE, {static_cast<CK_BYTE>(isPrivate ? CK_TRUE : CK_FALSE)}}};
        const KeyVector &rsa = fixtures().keys.at("rsa2048");
        std::shared_ptr<pkcs11::P11Object> key;
        switch (kind) {
        case KeyKind::Secret: {
            std::vector<AttributeValue> attributes = {{CKA_CLASS, ulongValue(CKO_SECRET_KEY)},
                                                      {CKA_KEY_TYPE, ulongValue(CKK_AES)},
                                                      {CKA_VALUE, Octets(16, 0x5A)}};
            attributes.insert(attributes.end(), privacy.begin(), privacy.end());
            key = makeObject(attributes);
            break;
        }
        case KeyKind::Public: {
            std::vector<AttributeValue> attributes = publicKeyAttributes("rsa2048");
            attributes.insert(attributes.end(), privacy.begin(), privacy.end());
            key = makeObject(attributes);
            break;
        }
        case KeyKind::Private: {
            sign::KeyPair pair = sign::makeKeyPair(kCardKeyName, rsa.modulus, true, privacy);
            kept_.push_back(pair.publicKey); // the partner gives the signature's length
            key = pair.privateKey;
            break;
        }
        }
        kept_.push_back(key);
        return key;
    }
    // Puts the key where asked; `caller` is the session that will use it.
    CK_OBJECT_HANDLE place(const std::shared_ptr<pkcs11::P11Object> &key, Place place, CK_SESSION_HANDLE caller)
    {
        switch (place) {
        case Place::Token:
            token()->adoptObject(key);
            break;
        case Place::OwnSession:
            token()->getSession(caller)->addObject(key);
            break;
        case Place::OtherSession:
            token()->getSession(holder_)->addObject(key);
            break;
        }
        return key->getHandle();
    }

    // Stays open for the whole test, so the login outlives the sessions
    // each case opens and closes.
    CK_SESSION_HANDLE holder_ = 0;

private:
    std::vector<std::shared_ptr<pkcs11::P11Object>> kept_;
};

} // namespace p11test::keyuse

#endif
