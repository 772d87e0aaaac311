// The object and search entry functions through the module's function
// table, over the fake card service's data sets, key DIDs and PIN DIDs:
// their checks and codes, the login and read-only rules, private objects
// only for a logged-in user, the per-entry rules of C_GetAttributeValue,
// the read-only rules of C_SetAttributeValue and C_CopyObject, and searches
// that each session keeps for itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "EntryTestSupport.h"
#include "ISO24727_ASN1/OSSC.h"
#include "ObjectTestSupport.h"
#include "P11Object.h"
#include "P11Session.h"
#include "Templates.h"
#include "qvtest/TestEnvironment.h"

namespace fakehub = p11test::fakehub;
using namespace p11test;
using namespace p11test::entrytest;
using namespace p11test::objecttest;
using Bytes = std::vector<CK_BYTE>;
using Handles = std::vector<CK_OBJECT_HANDLE>;

namespace
{

// One string drives three attributes: the label, the CKA_ID and the value, which is "value of "
// plus the label. A test can so find an object by its label and predict its name on the card, as a
// token data object is stored under its CKA_ID. Token objects that share a data set therefore need
// different labels.
Template dataTemplate(const std::string &label, bool token, bool isPrivate)
{
    return Template()
        .ulong(CKA_CLASS, CKO_DATA)
        .bbool(CKA_TOKEN, token ? CK_TRUE : CK_FALSE)
        .bbool(CKA_PRIVATE, isPrivate ? CK_TRUE : CK_FALSE)
        .text(CKA_LABEL, label)
        .text(CKA_ID, label)
        .text(CKA_VALUE, "value of " + label);
}

// Builds an import of a complete RSA key with all its private parts. CKA_PRIVATE is fixed to true,
// so a test must log the user in before it creates one, whether as a session or a token object.
Template privateKeyTemplate(bool token, const std::string &id)
{
    // The components are taken by name from rsaKey(), the same source publicKeyTemplate uses, so a
    // public and a private key object made from these templates carry the same modulus and public
    // exponent.
    const auto key = rsaKey();
    return Template()
        .ulong(CKA_CLASS, CKO_PRIVATE_KEY)
        .ulong(CKA_KEY_TYPE, CKK_RSA)
        .bbool(CKA_TOKEN, token ? CK_TRUE : CK_FALSE)
        .bbool(CKA_PRIVATE, CK_TRUE)
        .text(CKA_ID, id)
        .bytes(CKA_MODULUS, key.at("modulus"))
        .bytes(CKA_PUBLIC_EXPONENT, key.at("publicExponent"))
        .bytes(CKA_PRIVATE_EXPONENT, key.at("privateExponent"))
        .bytes(CKA_PRIME_1, key.at("prime1"))
        .bytes(CKA_PRIME_2, key.at("prime2"))
        .bytes(CKA_EXPONENT_1, key.at("exponent1"))
        .bytes(CKA_EXPONENT_2, key.at("exponent2"))
        .bytes(CKA_COEFFICIENT, key.at("coefficient"));
}

// Makes a token object without saying whether it is private, so that attribute is left to the
// module's default. No private part goes in: the card's key DID then holds a public key alone,
// which the delete tests rely on for the last-key path.
Template publicKeyTemplate(const std::string &id)
{
    const auto key = rsaKey();
    return Template()
        .ulong(CKA_CLASS, CKO_PUBLIC_KEY)
        .ulong(CKA_KEY_TYPE, CKK_RSA)
        .bbool(CKA_TOKEN, CK_TRUE)
        .text(CKA_ID, id)
        .bytes(CKA_MODULUS, key.at("modulus"))
        .bytes(CKA_PUBLIC_EXPONENT, key.at("publicExponent"));
}

// A token certificate of data/objectstorage/rsa1024.der.
Template certificateTemplate(const std::string &id)
{
    // Binary mode and stream buffer iterators keep the DER bytes as they are; formatted reading
    // would skip bytes that look like white space and spoil the certificate.
    std::ifstream in(std::string(OBJECT_STORAGE_DATA) + "/rsa1024.der", std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as the
    // declaration of a function named der.
    const Bytes der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened shows up here as an empty vector. The check is an EXPECT
    // because an ASSERT returns without a value, which a function that returns a Template cannot
    // do.
    EXPECT_FALSE(der.empty());
    return Template()
        .ulong(CKA_CLASS, CKO_CERTIFICATE)
        .ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .bbool(CKA_TOKEN, CK_TRUE)
        .text(CKA_ID, id)
        .bytes(CKA_VALUE, der);
}

// Prepares a card with PINs, data sets and key DIDs but leaves starting the module to each test,
// so a test can first place objects on the card or call the functions uninitialised. The usual
// order in a test is start(), open(), then login() where private objects or keys are involved. The
// helpers go through the function table f_ as an application would, and those that return a value
// report failures with EXPECT, so a caller that cannot go on has to assert on the result itself.
class ObjectEntryTest : public EntryFixture
{
protected:
    // The base has to be set up explicitly, as gtest calls just the most derived SetUp. Readers
    // and PINs come next, then the data sets and key DIDs, which go into application APP_1 on
    // reader 0, the place where the tests later look for stored objects.
    void SetUp() override
    {
        EntryFixture::SetUp();
        addCardReaders(false);
        addPins();
        fakehub::addDataSets(appPath(0, APP_1));
        fakehub::addKeyDids(appPath(0, APP_1));
    }
    // Picks the PIN from the user type: CKU_USER gets the user PIN and any other type the security
    // officer's. The code is returned unchecked, so tests can also expect a login to fail, as with
    // a removed card.
    CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE userType = CKU_USER)
    {
        return EntryFixture::login(session, userType, userType == CKU_USER ? kUserPin : kSoPin);
    }
    // The template is taken by value because C_CreateObject wants a pointer to attributes it may
    // change, which a const template could not give. The handle is cleared first, so a refused
    // creation leaves 0 there, and tests read 0 as "no object was made".
    CK_RV create(CK_SESSION_HANDLE session, Template t, CK_OBJECT_HANDLE &handle)
    {
        handle = 0;
        return f_->C_CreateObject(session, t.data(), t.size(), &handle);
    }
    // For objects a test needs as its starting point. A failure is recorded but does not stop the
    // test, and the result is then 0, so a test that cannot continue without the object follows up
    // with ASSERT_NE(handle, 0u). Use the overload with the handle argument where another code
    // than CKR_OK is expected.
    CK_OBJECT_HANDLE create(CK_SESSION_HANDLE session, Template t)
    {
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(create(session, t, handle), CKR_OK);
        return handle;
    }
    std::string label(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
    {
        char text[64] = {};
        CK_ATTRIBUTE entry{CKA_LABEL, text, sizeof text};
        if (f_->C_GetAttributeValue(session, object, &entry, 1) != CKR_OK)
            return "<none>";
        // Cryptoki strings carry no terminating zero, so the length the call wrote back decides
        // where the label ends.
        return std::string(text, entry.ulValueLen);
    }
    // Every handle a search with the template finds, `page` at a time.
    Handles find(CK_SESSION_HANDLE session, Template t = Template(), CK_ULONG page = 100)
    {
        // An empty template is passed as NULL with count 0, the form that asks for each object the
        // session may see. With a filled template the entries must all match.
        EXPECT_EQ(f_->C_FindObjectsInit(session, t.size() ? t.data() : nullptr, t.size()), CKR_OK);
        Handles all;
        for (;;) {
            // The buffer is refilled for each page, and the part beyond count holds zeros that
            // must not get into the result; hence the insert stops at begin() + count.
            Handles found(page);
            // Set to 0 on each round so that a failing C_FindObjects ends the loop through the
            // short-page test instead of repeating for ever.
            CK_ULONG count = 0;
            EXPECT_EQ(f_->C_FindObjects(session, found.data(), page, &count), CKR_OK);
            all.insert(all.end(), found.begin(), found.begin() + count);
            // A page that is not full marks the end. Nine objects with a page of 4 come as 4, 4
            // and 1; with a page of 1 they take nine full calls and a tenth that returns none.
            if (count < page)
                break;
        }
        // The search must be closed here, as a session has one search at a time and the next call
        // of this helper on the same session starts another.
        EXPECT_EQ(f_->C_FindObjectsFinal(session), CKR_OK);
        return all;
    }
};

// Runs without start(), so the module is not initialised. The results show the order of the
// checks: bad pointers and an empty template are reported from the arguments alone, and a call
// whose arguments pass gets CKR_CRYPTOKI_NOT_INITIALIZED. The session 1 and object 2 are made-up
// numbers that no call gets as far as looking up.
TEST_F(ObjectEntryTest, ChecksThatComeBeforeTheLibraryState)
{
    // The values 77 and 5 are marks, checked again at the end: none of the calls may write to its
    // output, neither the refused ones nor C_FindObjects with room for 0 handles, which answers
    // CKR_OK but leaves the count at 5.
    CK_OBJECT_HANDLE handle = 77;
    CK_ULONG size = 5;
    CK_ATTRIBUTE entry{CKA_LABEL, nullptr, 0};
    struct Case {
        const char *what;
        CK_RV got;
        CK_RV expected;
    };
    // The calls run while this list is built, in the order written, and the codes are compared
    // afterwards, so one wrong code does not hide the others. NULL with count 0 is accepted by
    // C_CopyObject and C_FindObjectsInit, where it means no changes and no filter, whereas
    // C_CreateObject and the attribute calls need at least one entry.
    const std::vector<Case> cases = {
        {"CreateObject", f_->C_CreateObject(1, &entry, 1, &handle), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"CreateObject NULL template", f_->C_CreateObject(1, nullptr, 1, &handle), CKR_ARGUMENTS_BAD},
        {"CreateObject NULL handle", f_->C_CreateObject(1, &entry, 1, nullptr), CKR_ARGUMENTS_BAD},
        {"CreateObject count 0", f_->C_CreateObject(1, &entry, 0, &handle), CKR_TEMPLATE_INCOMPLETE},
        {"CopyObject", f_->C_CopyObject(1, 2, nullptr, 0, &handle), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"CopyObject NULL handle", f_->C_CopyObject(1, 2, nullptr, 0, nullptr), CKR_ARGUMENTS_BAD},
        {"DestroyObject", f_->C_DestroyObject(1, 2), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"GetObjectSize", f_->C_GetObjectSize(1, 2, &size), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"GetObjectSize NULL", f_->C_GetObjectSize(1, 2, nullptr), CKR_ARGUMENTS_BAD},
        {"GetAttributeValue", f_->C_GetAttributeValue(1, 2, &entry, 1), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"GetAttributeValue NULL", f_->C_GetAttributeValue(1, 2, nullptr, 1), CKR_ARGUMENTS_BAD},
        {"GetAttributeValue 0", f_->C_GetAttributeValue(1, 2, &entry, 0), CKR_TEMPLATE_INCOMPLETE},
        {"SetAttributeValue", f_->C_SetAttributeValue(1, 2, &entry, 1), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"SetAttributeValue NULL", f_->C_SetAttributeValue(1, 2, nullptr, 1), CKR_ARGUMENTS_BAD},
        {"SetAttributeValue 0", f_->C_SetAttributeValue(1, 2, &entry, 0), CKR_TEMPLATE_INCOMPLETE},
        {"FindObjectsInit", f_->C_FindObjectsInit(1, nullptr, 0), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"FindObjectsInit NULL, 1", f_->C_FindObjectsInit(1, nullptr, 1), CKR_ARGUMENTS_BAD},
        {"FindObjects", f_->C_FindObjects(1, &handle, 1, &size), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"FindObjects max 0", f_->C_FindObjects(1, &handle, 0, &size), CKR_OK},
        {"FindObjects NULL", f_->C_FindObjects(1, nullptr, 1, &size), CKR_ARGUMENTS_BAD},
        {"FindObjects NULL count", f_->C_FindObjects(1, &handle, 1, nullptr), CKR_ARGUMENTS_BAD},
        {"FindObjectsFinal", f_->C_FindObjectsFinal(1), CKR_CRYPTOKI_NOT_INITIALIZED},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.expected) << c.what;
    EXPECT_EQ(handle, 77u);
    EXPECT_EQ(size, 5u);
}

// Goes through combinations of login, session kind and object kind against one running module,
// then looks at the card to see that the refused creations stored nothing.
TEST_F(ObjectEntryTest, CreationRulesByStateAndKind)
{
    start();
    // Both sessions stay open for the whole test. The login state belongs to the application and
    // not to one session, so a login through rw changes what ro may do too.
    const CK_SESSION_HANDLE ro = open(CKF_SERIAL_SESSION);
    const CK_SESSION_HANDLE rw = open();
    struct Case {
        const char *what;
        bool loggedIn;
        bool rwSession;
        Template t;
        CK_RV expected;
    };
    // Row b breaks two rules at once, a private object without a login and a token object in a
    // read-only session, and the login rule is the one reported. Row c breaks the read-only rule
    // alone. Row d shows that a read-only session may still create session objects. The later rows
    // check the template itself.
    const std::vector<Case> cases = {
        {"public, private session object", false, true, dataTemplate("a", false, true), CKR_USER_NOT_LOGGED_IN},
        {"RO public, private token object", false, false, dataTemplate("b", true, true), CKR_USER_NOT_LOGGED_IN},
        {"RO public, public token object", false, false, dataTemplate("c", true, false), CKR_SESSION_READ_ONLY},
        {"RO public, session object", false, false, dataTemplate("d", false, false), CKR_OK},
        {"RW public, public token object", false, true, dataTemplate("e", true, false), CKR_OK},
        {"RO user, private session object", true, false, dataTemplate("f", false, true), CKR_USER_NOT_LOGGED_IN},
        {"RW user, private session object", true, true, dataTemplate("g", false, true), CKR_OK},
        {"RW user, private token object", true, true, dataTemplate("h", true, true), CKR_OK},
        {"no class", false, true, Template().text(CKA_LABEL, "x"), CKR_TEMPLATE_INCOMPLETE},
        {"hardware feature", false, true, Template().ulong(CKA_CLASS, CKO_HW_FEATURE), CKR_ATTRIBUTE_VALUE_INVALID},
        {"certificate without value", false, true,
         Template().ulong(CKA_CLASS, CKO_CERTIFICATE).ulong(CKA_CERTIFICATE_TYPE, CKC_X_509), CKR_TEMPLATE_INCOMPLETE},
        {"secret token key", false, true,
         Template()
             .ulong(CKA_CLASS, CKO_SECRET_KEY)
             .ulong(CKA_KEY_TYPE, CKK_AES)
             .bbool(CKA_TOKEN, CK_TRUE)
             .bytes(CKA_VALUE, Bytes(16, 1)),
         CKR_TOKEN_WRITE_PROTECTED},
    };
    bool loggedIn = false;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Logs in or out where the row's wanted state differs from the present one, since a second
        // login would be refused. The order of the rows keeps this to one login before the first
        // user row and one logout after the last.
        if (c.loggedIn != loggedIn) {
            ASSERT_EQ(c.loggedIn ? login(rw) : f_->C_Logout(rw), CKR_OK);
            loggedIn = c.loggedIn;
        }
        // The rows are const, so the template is copied before it is handed on as modifiable.
        Template t = c.t;
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(create(c.rwSession ? rw : ro, t, handle), c.expected);
        // Ties the handle to the code in both directions: a success must give a handle, and a
        // refusal must leave it at 0.
        EXPECT_EQ(handle != 0, c.expected == CKR_OK);
    }
    // A value without bytes: nothing is read through it.
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    // A NULL value with the length 4 contradicts itself, so it is answered as a bad argument
    // before any byte is fetched. A NULL with length 0 would be an empty value instead.
    CK_ATTRIBUTE nullValue[] = {{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_VALUE, nullptr, 4}};
    CK_OBJECT_HANDLE none = 0;
    EXPECT_EQ(f_->C_CreateObject(rw, nullValue, 2, &none), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(none, 0u);
    // The token objects are on the card.
    EXPECT_EQ(fakehub::dsiNames(appPath(0, APP_1), "public_data"), std::vector<std::string>{"65"});
    // Rows e and h are the accepted token objects, one public and one private, so each data set
    // holds exactly one name. A name from row b or c here would mean that a refused creation had
    // reached the card.
    EXPECT_EQ(fakehub::dsiNames(appPath(0, APP_1), "private_data"), std::vector<std::string>{"68"});
}

// Imports the same key once as a session object and once as a token object and checks through
// three routes that no private part remains: the answers of C_GetAttributeValue, the module's own
// object and the reported size.
TEST_F(ObjectEntryTest, ANewPrivateKeyKeepsNoPrivatePartsOnTheHost)
{
    start();
    const CK_SESSION_HANDLE rw = open();
    ASSERT_EQ(login(rw), CKR_OK);
    const CK_OBJECT_HANDLE sessionKey = create(rw, privateKeyTemplate(false, "s1"));
    const CK_OBJECT_HANDLE tokenKey = create(rw, privateKeyTemplate(true, "t1"));
    ASSERT_NE(sessionKey, 0u);
    ASSERT_NE(tokenKey, 0u);
    // The token key went to the card with its parts.
    EXPECT_EQ(fakehub::keyDidNames(appPath(0, APP_1)).size(), 1u);
    const auto key = rsaKey();
    for (const CK_OBJECT_HANDLE handle : {sessionKey, tokenKey}) {
        // The buffer has 256 bytes, plenty for a prime, so the refusal cannot come from a lack of
        // room. The filling of 0xEE shows afterwards whether any byte of the prime was written
        // before the call refused.
        Bytes prime(256, 0xEE);
        // The modulus comes second on purpose: its length must still be answered although the
        // entry before it was refused.
        CK_ATTRIBUTE entries[] = {{CKA_PRIME_1, prime.data(), prime.size()}, {CKA_MODULUS, nullptr, 0}};
        EXPECT_EQ(f_->C_GetAttributeValue(rw, handle, entries, 2), CKR_ATTRIBUTE_SENSITIVE);
        EXPECT_EQ(entries[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
        EXPECT_EQ(entries[1].ulValueLen, key.at("modulus").size());
        EXPECT_EQ(prime, Bytes(256, 0xEE));
        // Looks behind the interface at the module's own object. A refused read alone would prove
        // little, because the value could still be held in memory and merely be hidden.
        const auto object = token()->lookUpObject(*token()->getSession(rw), handle);
        ASSERT_TRUE(object);
        for (CK_ATTRIBUTE_TYPE type :
             {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT})
            EXPECT_FALSE(object->getAttribute(type)->hasValue()) << type;
        CK_ULONG size = 0;
        EXPECT_EQ(f_->C_GetObjectSize(rw, handle, &size), CKR_OK);
        EXPECT_EQ(size, object->getSize());
        // An upper bound on what may be stored. The modulus, a private exponent of about the same
        // length and one prime would already reach two moduli plus a prime, so an object that had
        // kept those parts could not stay below it.
        EXPECT_LT(size, key.at("modulus").size() * 2 + key.at("prime1").size());
    }
}

// Checks that one bad entry neither stops the call nor spoils its neighbours: the failing entries
// get the unavailable length, the good ones their answer, and the code returned tells of a
// failure.
TEST_F(ObjectEntryTest, GetAttributeValueProcessesEveryEntry)
{
    start();
    const CK_SESSION_HANDLE rw = open();
    // The label has five letters, and dataTemplate uses it for CKA_ID too, which is where the
    // lengths of 5 below come from.
    const CK_OBJECT_HANDLE data = create(rw, dataTemplate("label", false, false));

    // A buffer one byte short and a type the object lacks.
    char shortBuffer[5] = {'#', '#', '#', '#', '#'};
    // The array has five bytes but the entry claims four, so a module that copied the whole label
    // would overwrite the last '#', and one that copied as much as fits would overwrite the first
    // four. All five have to survive.
    CK_ATTRIBUTE entries[] = {{CKA_LABEL, shortBuffer, 4}, {CKA_MODULUS, nullptr, 0}, {CKA_ID, nullptr, 0}};
    // Two entries fail here for different reasons, and the code is that of the short buffer, which
    // comes first in the template. The third entry is answered all the same.
    EXPECT_EQ(f_->C_GetAttributeValue(rw, data, entries, 3), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(entries[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(entries[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(entries[2].ulValueLen, 5u);
    EXPECT_EQ(std::string(shortBuffer, 5), "#####");

    // Every pValue NULL: the lengths; a length of ~0 is a large buffer.
    CK_ATTRIBUTE lengths[] = {{CKA_LABEL, nullptr, 0}, {CKA_VALUE, nullptr, 0}};
    EXPECT_EQ(f_->C_GetAttributeValue(rw, data, lengths, 2), CKR_OK);
    EXPECT_EQ(lengths[0].ulValueLen, 5u);
    EXPECT_EQ(lengths[1].ulValueLen, std::string("value of label").size());
    char big[32] = {};
    // The largest possible length given as a buffer size must be compared as an unsigned number.
    // Read as -1 it would look too small, and the call would refuse a buffer that has room.
    CK_ATTRIBUTE large{CKA_LABEL, big, CK_UNAVAILABLE_INFORMATION};
    EXPECT_EQ(f_->C_GetAttributeValue(rw, data, &large, 1), CKR_OK);
    EXPECT_EQ(std::string(big, large.ulValueLen), "label");

    // A secret key's value: readable, until it is unextractable; its
    // label still comes in the same call.
    const CK_OBJECT_HANDLE secret = create(rw, Template()
                                                   .ulong(CKA_CLASS, CKO_SECRET_KEY)
                                                   .ulong(CKA_KEY_TYPE, CKK_AES)
                                                   .text(CKA_LABEL, "k")
                                                   .bytes(CKA_VALUE, Bytes(16, 7)));
    // The key is made without a word about sensitivity or extractability, so this first read shows
    // the default: the value can be read in clear.
    Bytes value(16, 0);
    char keyLabel[4] = {};
    CK_ATTRIBUTE keyEntries[] = {{CKA_VALUE, value.data(), 16}, {CKA_LABEL, keyLabel, 4}};
    EXPECT_EQ(f_->C_GetAttributeValue(rw, secret, keyEntries, 2), CKR_OK);
    EXPECT_EQ(value, Bytes(16, 7));
    Template unextractable = Template().bbool(CKA_EXTRACTABLE, CK_FALSE);
    // Turning extractability off is the allowed direction of that flag and takes effect on the
    // next read, with nothing else about the key changed.
    ASSERT_EQ(f_->C_SetAttributeValue(rw, secret, unextractable.data(), 1), CKR_OK);
    // The call replaces the buffer sizes with the lengths found; after the first read the label's
    // entry says 1, not 4. Both are therefore set again before the entries are reused.
    keyEntries[0].ulValueLen = 16;
    keyEntries[1].ulValueLen = 4;
    EXPECT_EQ(f_->C_GetAttributeValue(rw, secret, keyEntries, 2), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(keyEntries[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(std::string(keyLabel, keyEntries[1].ulValueLen), "k");

    CK_ULONG size = 0;
    EXPECT_EQ(f_->C_GetObjectSize(rw, data, &size), CKR_OK);
    // The sum is larger than either handle, so it cannot be mistaken for one of the two objects
    // this test has made.
    EXPECT_EQ(f_->C_GetObjectSize(rw, data + secret + 1, &size), CKR_OBJECT_HANDLE_INVALID);
}

// A data object's application, object identifier and value default to
// empty: one made or read without them answers each with length 0, on the
// host, on the token and after a new reading of the card.
TEST_F(ObjectEntryTest, DataObjectAttributesWithEmptyDefaultsReadEmpty)
{
    // The rows share this one card, and token objects of earlier rows stay on it while the module
    // is started anew for each row. That is why each row uses a label of its own, by which its
    // object can be found again.
    const std::string path = appPath(0, APP_1);
    // Makes the object in a logged-in session; gives its handle in the
    // session (the module started again where the card is read anew).
    struct Row {
        const char *what;
        // The session is passed by reference because the rows that read the card anew finalise the
        // module, which ends the session, and have to hand back the one opened after that.
        std::function<CK_OBJECT_HANDLE(CK_SESSION_HANDLE &session)> make;
        std::vector<CK_ATTRIBUTE_TYPE> empty;
    };
    // Finalising drops what the module holds in memory, so the object found afterwards comes from
    // the card. The old handle is worthless then, and the object is looked up by its label;
    // anything but exactly one hit gives 0, which the loop below reports.
    const auto readAgain = [&](CK_SESSION_HANDLE &session, const std::string &label) {
        EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
        start();
        session = open();
        EXPECT_EQ(login(session), CKR_OK);
        const Handles found = find(session, Template().text(CKA_LABEL, label));
        return found.size() == 1 ? found[0] : CK_OBJECT_HANDLE(0);
    };
    // Objects made with dataTemplate have a value, so just the application and the object
    // identifier are at their defaults. The longer list is for rows whose value is missing or
    // empty as well.
    const std::vector<CK_ATTRIBUTE_TYPE> named = {CKA_APPLICATION, CKA_OBJECT_ID};
    const std::vector<CK_ATTRIBUTE_TYPE> all = {CKA_APPLICATION, CKA_OBJECT_ID, CKA_VALUE};
    const Row rows[] = {
        {"session object", [&](CK_SESSION_HANDLE &s) { return create(s, dataTemplate("s", false, false)); }, named},
        {"session object without a value",
         [&](CK_SESSION_HANDLE &s) { return create(s, Template().ulong(CKA_CLASS, CKO_DATA).text(CKA_LABEL, "bare")); },
         all},
        {"public token object", [&](CK_SESSION_HANDLE &s) { return create(s, dataTemplate("t", true, false)); }, named},
        {"private token object", [&](CK_SESSION_HANDLE &s) { return create(s, dataTemplate("p", true, true)); }, named},
        {"token object read anew",
         [&](CK_SESSION_HANDLE &s) {
             // The handle returned here is not kept, as it does not outlive the restart in
             // readAgain.
             create(s, dataTemplate("r", true, false));
             return readAgain(s, "r");
         },
         named},
        {"token object whose value the card holds empty, read anew",
         [&](CK_SESSION_HANDLE &s) {
             create(s, dataTemplate("e", true, false));
             // This empties every public value on the card, those of the earlier rows included.
             // They have been checked by then, so the loop does not need to single out its own
             // object.
             for (const auto &name : fakehub::dsiNames(path, "public_data"))
                 fakehub::putDSI(path, "public_data", name, Bytes());
             return readAgain(s, "e");
         },
         all},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Each row has a module run of its own, ended at the bottom of the loop, so session
        // objects of one row cannot be met in the next.
        start();
        CK_SESSION_HANDLE session = open();
        ASSERT_EQ(login(session), CKR_OK);
        const CK_OBJECT_HANDLE object = row.make(session);
        ASSERT_NE(object, 0u);
        for (const CK_ATTRIBUTE_TYPE type : row.empty) {
            // The length asked for, then the value beside the label: code
            // and length of each.
            CK_ATTRIBUTE length{type, nullptr, 99};
            // The entry went in with the length 99, so a 0 afterwards was written by the call and
            // is not left over.
            const CK_RV lengthRv = f_->C_GetAttributeValue(session, object, &length, 1);
            char buffer[8] = {};
            // The buffer is real and large enough, which makes this the second way of asking: with
            // room given, an empty value must also be a success of length 0 and not an unavailable
            // attribute.
            CK_ATTRIBUTE value[] = {{type, buffer, sizeof buffer}, {CKA_LABEL, nullptr, 0}};
            const CK_RV valueRv = f_->C_GetAttributeValue(session, object, value, 2);
            // Puts both codes and both lengths into one text so that a failure shows all four at
            // once. CKR_OK is 0, so the wanted answer is four zeros; an attribute the object
            // lacked would show as code 18 with the unavailable length instead.
            EXPECT_EQ(std::to_string(lengthRv) + " " + std::to_string(length.ulValueLen) + ", " +
                          std::to_string(valueRv) + " " + std::to_string(value[0].ulValueLen),
                      "0 0, 0 0")
                << "attribute " << type;
            // The label was asked for behind the empty attribute, so a length here shows that the
            // empty one did not end the call.
            EXPECT_GT(value[1].ulValueLen, 0u);
        }
        // Attributes no data object has stay refused.
        CK_ATTRIBUTE other{CKA_MODULUS, nullptr, 0};
        // The counterpart of the rows above: an empty default is granted to attributes that belong
        // to data objects, and a modulus does not.
        EXPECT_EQ(f_->C_GetAttributeValue(session, object, &other, 1), CKR_ATTRIBUTE_TYPE_INVALID);
        ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    }
}

// A search finds what a read answers. An empty value in the template finds
// exactly the objects whose read of the attribute answers it empty: data
// objects without an application, object identifier or value, session and
// token objects, public and private, and one whose value the card holds
// empty; not those that read a value, nor a certificate, which has no such
// attribute. A value finds the objects that read it: an application given
// empty reads as one zero byte, so that byte finds those and no object
// without an application, and the empty value does not find them.
TEST_F(ObjectEntryTest, AnEmptyValueFindsTheObjectsThatReadEmpty)
{
    // Every search is judged twice: against a list of labels written out by hand, and against what
    // reading the same attributes of all objects gives. The second comparison catches a search and
    // a read that treat an empty value differently.
    const std::string path = appPath(0, APP_1);
    const Bytes oid = {0x2A, 0x03, 0x04};
    // Sets no application, object identifier or value, so a caller decides which of them the
    // object has by adding them to the result. Labels are unique in this test, as the results are
    // compared as sets of labels.
    const auto data = [](const std::string &label, bool token) {
        return Template()
            .ulong(CKA_CLASS, CKO_DATA)
            .bbool(CKA_TOKEN, token ? CK_TRUE : CK_FALSE)
            .text(CKA_LABEL, label)
            .text(CKA_ID, label);
    };
    const auto full = [&](const std::string &label, bool token) {
        return data(label, token).text(CKA_APPLICATION, "app").bytes(CKA_OBJECT_ID, oid).text(CKA_VALUE, "v");
    };
    // The token objects, read anew once the card holds one's value empty.
    start();
    // Six token objects are made in this first run of the module. The session objects have to wait
    // until after the restart, as they would not live through it.
    CK_SESSION_HANDLE rw = open();
    ASSERT_EQ(login(rw), CKR_OK);
    create(rw, full("token full", true));
    create(rw, data("token value", true).text(CKA_VALUE, "tv"));
    create(rw, data("private", true).bbool(CKA_PRIVATE, CK_TRUE).text(CKA_VALUE, "pv"));
    create(rw, data("card empty", true).text(CKA_VALUE, "emptied"));
    // The certificate gets a label because the results are told apart by label; without one, a
    // certificate that was wrongly found would be hard to recognise.
    create(rw, Template(certificateTemplate("cert")).text(CKA_LABEL, "cert"));
    create(rw, data("token empty app", true).text(CKA_APPLICATION, "").text(CKA_VALUE, "te"));
    // Overwrites the value directly on the card, under the name that follows from the object's
    // CKA_ID. The module's own copy still says "emptied", which is why the card has to be read
    // again below.
    fakehub::putDSI(path, "public_data", hexOf("card empty"), Bytes());
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    start();
    rw = open();
    ASSERT_EQ(login(rw), CKR_OK);
    create(rw, data("session bare", false));
    create(rw, full("session full", false));
    create(rw, data("session value", false).text(CKA_VALUE, "sv"));
    create(rw, data("session empty app", false).text(CKA_APPLICATION, "").text(CKA_VALUE, "se"));
    const Handles all = find(rw);
    // Six token objects from the card and four session objects. The count makes sure that nothing
    // is absent from the set against which the searches are compared.
    ASSERT_EQ(all.size(), 10u);

    const auto bytes = [](const std::string &text) { return Bytes(text.begin(), text.end()); };
    struct Entry {
        CK_ATTRIBUTE_TYPE type;
        Bytes value;
    };
    // Several entries in one search must all match. An empty application together with the value
    // "tv" leaves just "token value", while the label "token value" with an empty value finds
    // nothing, because that object reads "tv".
    const struct {
        std::vector<Entry> search;
        std::set<std::string> found; // labels
    } rows[] = {
        {{{CKA_APPLICATION, {}}}, {"token value", "private", "card empty", "session bare", "session value"}},
        {{{CKA_OBJECT_ID, {}}},
         {"token value", "private", "card empty", "session bare", "session value", "token empty app",
          "session empty app"}},
        {{{CKA_VALUE, {}}}, {"card empty", "session bare"}},
        {{{CKA_APPLICATION, {}}, {CKA_OBJECT_ID, {}}, {CKA_VALUE, {}}}, {"card empty", "session bare"}},
        {{{CKA_APPLICATION, bytes("app")}}, {"token full", "session full"}},
        {{{CKA_OBJECT_ID, oid}}, {"token full", "session full"}},
        {{{CKA_VALUE, bytes("v")}}, {"token full", "session full"}},
        {{{CKA_APPLICATION, {}}, {CKA_VALUE, bytes("tv")}}, {"token value"}},
        {{{CKA_LABEL, bytes("card empty")}, {CKA_VALUE, {}}}, {"card empty"}},
        {{{CKA_LABEL, bytes("token value")}, {CKA_VALUE, {}}}, {}},
        {{{CKA_LABEL, bytes("cert")}, {CKA_APPLICATION, {}}}, {}},
        {{{CKA_APPLICATION, {0}}}, {"token empty app", "session empty app"}},
        {{{CKA_LABEL, bytes("token empty app")}, {CKA_APPLICATION, {}}}, {}},
        {{{CKA_LABEL, bytes("session value")}, {CKA_APPLICATION, {0}}}, {}},
    };
    // What a read of the entry's attribute answers.
    const auto reads = [this, rw](CK_OBJECT_HANDLE object, const Entry &entry) {
        // A failed read counts as no match, which keeps the certificate out of the searches for an
        // empty application: it has no such attribute, and that is not the same as having an empty
        // one.
        Bytes value(4096);
        CK_ATTRIBUTE read{entry.type, value.data(), static_cast<CK_ULONG>(value.size())};
        if (f_->C_GetAttributeValue(rw, object, &read, 1) != CKR_OK)
            return false;
        // Cut to the returned length before comparing. An attribute that reads empty becomes an
        // empty vector and equals the empty search value, whereas one zero byte has length 1 and
        // does not.
        value.resize(read.ulValueLen);
        return value == entry.value;
    };
    for (const auto &row : rows) {
        std::string what;
        Template t;
        for (const Entry &entry : row.search) {
            what += " " + std::to_string(entry.type) + "=" + hexOf(entry.value);
            // An empty vector goes into the template as an entry of length 0, so the attribute
            // does take part in the search and is not left out of it.
            t.bytes(entry.type, entry.value);
        }
        SCOPED_TRACE("search" + what);
        std::set<std::string> found, read;
        for (const CK_OBJECT_HANDLE object : find(rw, t))
            found.insert(label(rw, object));
        // Rebuilds the search by hand: each object whose reads match all entries of the row goes
        // in. This is the rule the module's own matching has to agree with.
        for (const CK_OBJECT_HANDLE object : all)
            if (std::all_of(row.search.begin(), row.search.end(),
                            [&](const Entry &entry) { return reads(object, entry); }))
                read.insert(label(rw, object));
        EXPECT_EQ(found, row.found);
        EXPECT_EQ(found, read) << "what the reads answer";
    }
}

// The rows run in order on shared objects, so a row may depend on what an earlier one changed. The
// labels are checked once at the end, which also shows that refused calls left no part of their
// change behind.
TEST_F(ObjectEntryTest, SetAttributeValueReadOnlyRules)
{
    start();
    const CK_SESSION_HANDLE ro = open(CKF_SERIAL_SESSION);
    const CK_SESSION_HANDLE rw = open();
    const CK_OBJECT_HANDLE data = create(rw, dataTemplate("old", false, false));
    const CK_OBJECT_HANDLE tokenData = create(rw, dataTemplate("tok", true, false));
    // Made without CKA_SENSITIVE, so that the first change of the flag below has something to turn
    // on.
    const CK_OBJECT_HANDLE secret = create(
        rw, Template().ulong(CKA_CLASS, CKO_SECRET_KEY).ulong(CKA_KEY_TYPE, CKK_AES).bytes(CKA_VALUE, Bytes(16, 7)));
    const CK_OBJECT_HANDLE fixed = create(rw, Template()
                                                  .ulong(CKA_CLASS, CKO_DATA)
                                                  .bbool(CKA_MODIFIABLE, CK_FALSE)
                                                  .text(CKA_LABEL, "fixed")
                                                  .text(CKA_VALUE, "v"));
    ASSERT_EQ(login(rw), CKR_OK);
    // The private key has to be made after the login; the objects above are public and need none.
    const CK_OBJECT_HANDLE key = create(rw, privateKeyTemplate(false, "k"));
    struct Case {
        const char *what;
        CK_SESSION_HANDLE session;
        CK_OBJECT_HANDLE object;
        Template t;
        CK_RV expected;
    };
    // CKA_SENSITIVE may go on but not off again, so the row that turns it on has to come before
    // the one that tries to turn it off. The read-only session may change a session object, even
    // one that rw created, but not the token object.
    const std::vector<Case> cases = {
        {"label and token", rw, data, Template().text(CKA_LABEL, "new").bbool(CKA_TOKEN, CK_TRUE),
         CKR_ATTRIBUTE_READ_ONLY},
        {"private", rw, data, Template().bbool(CKA_PRIVATE, CK_TRUE), CKR_ATTRIBUTE_READ_ONLY},
        {"modifiable", rw, data, Template().bbool(CKA_MODIFIABLE, CK_FALSE), CKR_ATTRIBUTE_READ_ONLY},
        {"unmodifiable object", rw, fixed, Template().text(CKA_LABEL, "other"), CKR_ATTRIBUTE_READ_ONLY},
        {"sensitive on", rw, secret, Template().bbool(CKA_SENSITIVE, CK_TRUE), CKR_OK},
        {"sensitive off", rw, secret, Template().bbool(CKA_SENSITIVE, CK_FALSE), CKR_ATTRIBUTE_READ_ONLY},
        {"extractable on", rw, secret, Template().bbool(CKA_EXTRACTABLE, CK_TRUE), CKR_ATTRIBUTE_READ_ONLY},
        {"modulus of a private key", rw, key, Template().bytes(CKA_MODULUS, {1, 2}), CKR_ATTRIBUTE_READ_ONLY},
        {"label of a private key", rw, key, Template().text(CKA_LABEL, "key"), CKR_OK},
        {"token object, read-only session", ro, tokenData, Template().text(CKA_LABEL, "x"), CKR_SESSION_READ_ONLY},
        {"session object, read-only session", ro, data, Template().text(CKA_APPLICATION, "app"), CKR_OK},
        {"token object", rw, tokenData, Template().text(CKA_LABEL, "stored"), CKR_OK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Template t = c.t;
        EXPECT_EQ(f_->C_SetAttributeValue(c.session, c.object, t.data(), t.size()), c.expected);
    }
    // The first row asked for a new label and a change of CKA_TOKEN in one call. The label is
    // still "old", so a template with one forbidden entry is refused as a whole and not applied up
    // to that entry.
    EXPECT_EQ(label(rw, data), "old");
    EXPECT_EQ(label(rw, fixed), "fixed");
    EXPECT_EQ(label(rw, key), "key");
    EXPECT_EQ(label(rw, tokenData), "stored");

    // A write the card refuses leaves the old value.
    fakehub::failAllCalls("DSIWrite", API_SECURITY_CONDITION_NOT_SATISFIED);
    Template refused = Template().text(CKA_LABEL, "refused");
    // The card's refusal on security grounds reaches the caller as CKR_USER_NOT_LOGGED_IN,
    // although the user is logged in as far as the module knows.
    EXPECT_EQ(f_->C_SetAttributeValue(rw, tokenData, refused.data(), 1), CKR_USER_NOT_LOGGED_IN);
    // The module's copy of the label may change just after the card has accepted the write;
    // otherwise this would read "refused" while the card still held "stored".
    EXPECT_EQ(label(rw, tokenData), "stored");
}

// Copies in three directions, within the session, onto the token and from token to token, and then
// checks that copying cannot be used to loosen the protection of a key.
TEST_F(ObjectEntryTest, CopiesAreObjectsOfTheirOwn)
{
    start();
    const CK_SESSION_HANDLE rw = open();
    const CK_OBJECT_HANDLE data = create(rw, dataTemplate("source", false, false));
    CK_OBJECT_HANDLE copy = 0;
    Template relabel = Template().text(CKA_LABEL, "copy");
    // The template holds the differences from the source: the label is replaced, and what it does
    // not name is taken over.
    ASSERT_EQ(f_->C_CopyObject(rw, data, relabel.data(), relabel.size(), &copy), CKR_OK);
    EXPECT_NE(copy, data);
    EXPECT_EQ(label(rw, copy), "copy");
    EXPECT_EQ(label(rw, data), "source");
    Template later = Template().text(CKA_LABEL, "later");
    // Changes the copy after it was made. The source keeping its label shows that the two do not
    // share their attributes.
    ASSERT_EQ(f_->C_SetAttributeValue(rw, copy, later.data(), 1), CKR_OK);
    EXPECT_EQ(label(rw, data), "source");

    // Onto the token under a name of its own.
    CK_OBJECT_HANDLE onToken = 0;
    Template toToken = Template().bbool(CKA_TOKEN, CK_TRUE).text(CKA_ID, "copied");
    // No login is needed for this, as the source is a public object and the session is read-write.
    // The name on the card comes from the CKA_ID in the template and not from that of the source.
    ASSERT_EQ(f_->C_CopyObject(rw, data, toToken.data(), toToken.size(), &onToken), CKR_OK);
    EXPECT_EQ(fakehub::dsiNames(appPath(0, APP_1), "public_data"), std::vector<std::string>{"636F70696564"});
    // A token object copied on the token: its CKA_ID is its card name, so
    // the copy draws one of its own.
    CK_OBJECT_HANDLE again = 0;
    ASSERT_EQ(f_->C_CopyObject(rw, onToken, nullptr, 0, &again), CKR_OK);
    EXPECT_EQ(fakehub::dsiNames(appPath(0, APP_1), "public_data").size(), 2u);
    CK_OBJECT_HANDLE third = 0;
    Template named = Template().text(CKA_ID, "third");
    ASSERT_EQ(f_->C_CopyObject(rw, onToken, named.data(), named.size(), &third), CKR_OK);
    EXPECT_EQ(fakehub::dsiNames(appPath(0, APP_1), "public_data").size(), 3u);
    CK_OBJECT_HANDLE taken = 0;
    // The name "third" is in use by the copy made just before, so a second object cannot be stored
    // under it. The template is refused, and the object that has the name is not replaced.
    ASSERT_EQ(f_->C_CopyObject(rw, again, named.data(), named.size(), &taken), CKR_TEMPLATE_INCONSISTENT);

    // A key stays as protected as it was.
    const CK_OBJECT_HANDLE secret = create(rw, Template()
                                                   .ulong(CKA_CLASS, CKO_SECRET_KEY)
                                                   .ulong(CKA_KEY_TYPE, CKK_AES)
                                                   .bbool(CKA_SENSITIVE, CK_TRUE)
                                                   .bbool(CKA_EXTRACTABLE, CK_FALSE)
                                                   .bytes(CKA_VALUE, Bytes(16, 7)));
    // Taken after the key was made, to show that a refused copy does not leave a half-finished
    // object in the session.
    const std::size_t before = token()->getSession(rw)->getObjectCount();
    // The last of these mixes a harmless new label with a forbidden change; the harmless entry
    // must not carry the other one through.
    for (Template t : {Template().bbool(CKA_SENSITIVE, CK_FALSE), Template().bbool(CKA_EXTRACTABLE, CK_TRUE),
                       Template().text(CKA_LABEL, "x").bbool(CKA_SENSITIVE, CK_FALSE)}) {
        CK_OBJECT_HANDLE refused = 0;
        EXPECT_EQ(f_->C_CopyObject(rw, secret, t.data(), t.size(), &refused), CKR_ATTRIBUTE_READ_ONLY);
        EXPECT_EQ(refused, 0u);
    }
    EXPECT_EQ(token()->getSession(rw)->getObjectCount(), before);
    CK_OBJECT_HANDLE plain = 0;
    // A copy without changes is allowed even for a key that cannot be extracted. The read that
    // follows shows that the copy has inherited the protection.
    EXPECT_EQ(f_->C_CopyObject(rw, secret, nullptr, 0, &plain), CKR_OK);
    Bytes value(16, 0);
    CK_ATTRIBUTE entry{CKA_VALUE, value.data(), 16};
    EXPECT_EQ(f_->C_GetAttributeValue(rw, plain, &entry, 1), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(f_->C_CopyObject(rw, data + copy + secret + plain + onToken, nullptr, 0, &plain),
              CKR_OBJECT_HANDLE_INVALID);
}

// Covers who may destroy what, in the order in which the rules apply: whether the session can see
// the object comes first, then whether a read-only session may change the token.
TEST_F(ObjectEntryTest, DestroyingObjects)
{
    start();
    const CK_SESSION_HANDLE ro = open(CKF_SERIAL_SESSION);
    const CK_SESSION_HANDLE rw = open();
    const CK_OBJECT_HANDLE other = create(rw, dataTemplate("other", false, false));
    const CK_OBJECT_HANDLE tokenData = create(rw, dataTemplate("tok", true, false));
    ASSERT_EQ(login(rw), CKR_OK);
    const CK_OBJECT_HANDLE privateToken = create(rw, dataTemplate("ptok", true, true));
    ASSERT_EQ(f_->C_Logout(rw), CKR_OK);

    // A read-only session destroys another session's session object.
    EXPECT_EQ(f_->C_DestroyObject(ro, other), CKR_OK);
    // Token objects are not counted with the session, so the count falls to 0 although rw has also
    // made two objects on the card.
    EXPECT_EQ(token()->getSession(rw)->getObjectCount(), 0u);
    EXPECT_EQ(f_->C_DestroyObject(ro, other), CKR_OBJECT_HANDLE_INVALID);
    // The object is public and so visible to ro, which leaves the read-only rule as the reason for
    // the refusal.
    EXPECT_EQ(f_->C_DestroyObject(ro, tokenData), CKR_SESSION_READ_ONLY);
    // Without a login a private object does not exist.
    EXPECT_EQ(f_->C_DestroyObject(rw, privateToken), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(f_->C_DestroyObject(rw, tokenData), CKR_OK);
    EXPECT_TRUE(fakehub::dsiNames(appPath(0, APP_1), "public_data").empty());
    ASSERT_EQ(login(rw), CKR_OK);
    // The same private object is now visible, since the login through rw holds for ro as well. The
    // answer therefore changes from an invalid handle to the read-only refusal.
    EXPECT_EQ(f_->C_DestroyObject(ro, privateToken), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(f_->C_DestroyObject(rw, privateToken), CKR_OK);
    EXPECT_TRUE(fakehub::dsiNames(appPath(0, APP_1), "private_data").empty());
}

// A delete the card refuses, on every path a token object's delete takes
// (a data object's or certificate's value DSI, a key's removal marker, the
// last key's DID), leaves the object listed under its handle with its value,
// in every session; once the card takes the delete, the object goes.
TEST_F(ObjectEntryTest, ARefusedDeleteLeavesTheObjectListed)
{
    // Short names for the two functions that can stand in the table as they are; the data object
    // and private key templates need a flag fixed first and are wrapped in lambdas.
    const auto publicKey = publicKeyTemplate;
    const auto certificate = certificateTemplate;
    // Two kinds of refusal with different codes at the interface: a card without room gives
    // CKR_DEVICE_MEMORY, and an unmet security condition gives CKR_USER_NOT_LOGGED_IN.
    const auto cardFull = [](const char *function) { fakehub::failCallForCardMemory(function); };
    const auto refused = [](const char *function) {
        fakehub::failCall(function, API_SECURITY_CONDITION_NOT_SATISFIED);
    };
    const struct {
        const char *what;
        std::function<Template(const std::string &id)> make;
        // The attribute read back, and the card call that refuses.
        CK_ATTRIBUTE_TYPE read;
        // This names the card call that the delete of this kind of object depends on. It must
        // match the path the module takes; otherwise the injected failure is not met and the
        // delete succeeds where a refusal is expected.
        const char *function;
        std::function<void(const char *function)> inject;
        CK_RV expected;
    } rows[] = {
        {"public data object, no room to keep the names it would move",
         [](const std::string &id) { return dataTemplate(id, true, false); }, CKA_VALUE, "DSIDelete", cardFull,
         CKR_DEVICE_MEMORY},
        {"private data object, no room to keep the names it would move",
         [](const std::string &id) { return dataTemplate(id, true, true); }, CKA_VALUE, "DSIDelete", cardFull,
         CKR_DEVICE_MEMORY},
        {"public data object, refused by the card", [](const std::string &id) { return dataTemplate(id, true, false); },
         CKA_VALUE, "DSIDelete", refused, CKR_USER_NOT_LOGGED_IN},
        {"certificate, refused by the card", certificate, CKA_VALUE, "DSIDelete", refused, CKR_USER_NOT_LOGGED_IN},
        {"certificate, no room", certificate, CKA_VALUE, "DSIDelete", cardFull, CKR_DEVICE_MEMORY},
        {"public key, its marker refused", publicKey, CKA_MODULUS, "DIDUpdate", refused, CKR_USER_NOT_LOGGED_IN},
        {"private key, its DID's delete refused", [](const std::string &id) { return privateKeyTemplate(true, id); },
         CKA_ID, "DIDDelete", refused, CKR_USER_NOT_LOGGED_IN},
    };
    // Gives an empty result when the read fails, so after a delete "empty" stands for "gone". That
    // works because each object's value is first checked to be non-empty.
    const auto attribute = [&](CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        Bytes value(4096);
        CK_ATTRIBUTE entry{type, value.data(), static_cast<CK_ULONG>(value.size())};
        if (f_->C_GetAttributeValue(session, object, &entry, 1) != CKR_OK)
            return Bytes();
        value.resize(entry.ulValueLen);
        return value;
    };
    start();
    const CK_SESSION_HANDLE rw = open();
    // A read-only session that takes no part in the deletes. It shows whether the token's list is
    // right for everyone and not just for the session that made the call.
    const CK_SESSION_HANDLE other = open(CKF_SERIAL_SESSION);
    ASSERT_EQ(login(rw), CKR_OK);
    // Keeps a second object in the public data set throughout, so the data objects deleted there
    // are not alone in it.
    create(rw, dataTemplate("beside", true, false));
    int n = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const CK_OBJECT_HANDLE object = create(rw, row.make("r" + std::to_string(++n)));
        ASSERT_NE(object, 0u);
        const Bytes value = attribute(rw, object, row.read);
        ASSERT_FALSE(value.empty());
        // Holds the handles in their order and not just their number, so the later comparison also
        // notices an object that was dropped and listed again under another handle or in another
        // place.
        const Handles before = find(rw);
        row.inject(row.function);
        EXPECT_EQ(f_->C_DestroyObject(rw, object), row.expected);
        // The failure is removed before the checks, so that the reads and searches below, as well
        // as the second delete, meet a card that works.
        fakehub::clearFailures();
        for (const CK_SESSION_HANDLE session : {rw, other}) {
            EXPECT_EQ(attribute(session, object, row.read), value) << "session " << session;
            EXPECT_EQ(find(session), before) << "session " << session;
        }
        EXPECT_EQ(f_->C_DestroyObject(rw, object), CKR_OK);
        EXPECT_EQ(attribute(rw, object, row.read), Bytes());
        // Exactly one object fewer for the other session: the deleted one went, and nothing else
        // went with it.
        EXPECT_EQ(find(other).size(), before.size() - 1);
    }
}

// A delete whose answer is lost after the card carried it out (the service
// stopped or went: 4) leaves the object listed, as nobody knows whether the
// card holds it; the next delete finds it gone from the card, answers
// CKR_OK and takes it off the list in every session. On every path a token
// object's delete takes: a data object's or certificate's value DSI, a
// key's removal marker beside its partner, the DID of the last key.
TEST_F(ObjectEntryTest, ADeleteAnsweredLostGoesThroughWhenRetried)
{
    // Separates three views that can differ after a lost answer: what the card holds (onCard),
    // what a search lists (listed) and whether the handle still works (readable).
    const std::string path = appPath(0, APP_1);
    const auto dsiHeld = [path](const char *dataSet) {
        // Returns a test for one data set. The path and the data set are captured by value because
        // the returned function is used long after this lambda has ended.
        return [path, dataSet](const std::string &id) {
            const auto names = fakehub::dsiNames(path, dataSet);
            return std::find(names.begin(), names.end(), hexOf(id)) != names.end();
        };
    };
    // removal: 1 the public key, 2 the private key.
    const auto keyHeld = [path](int removal) {
        // A key counts as held when its DID exists and its removal bit is not set. With
        // removedKeys at 1, the test for the public key (1 & 1) says gone and the one for the
        // private key (1 & 2 = 0) says still there. When the DID itself is gone, both are.
        return [path, removal](const std::string &id) {
            fakehub::KeyDid did;
            return fakehub::keyDid(path, Bytes(id.begin(), id.end()), did) && (did.removedKeys & removal) == 0;
        };
    };
    start();
    const CK_SESSION_HANDLE rw = open();
    const CK_SESSION_HANDLE other = open(CKF_SERIAL_SESSION);
    ASSERT_EQ(login(rw), CKR_OK);
    const auto made = [this, rw](std::function<Template(const std::string &id)> of) {
        // Adapts a plain template function to the form the table needs. These objects have no
        // partner, and 0 tells the loop to skip the partner check.
        return [this, rw, of](const std::string &id, CK_OBJECT_HANDLE &partner) {
            partner = 0;
            return create(rw, of(id));
        };
    };
    // A generated pair: the public key, or the private key, to delete.
    const auto pair = [this, rw](bool deletePublic) {
        // Both keys share one CKA_ID and so one DID on the card. Deleting one of them may not
        // delete the DID, as the other still needs it; the module marks the key as removed with
        // DIDUpdate instead. The key that is not deleted is handed back as the partner.
        return [this, rw, deletePublic](const std::string &id, CK_OBJECT_HANDLE &partner) {
            CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
            Template pub = Template().bbool(CKA_TOKEN, CK_TRUE).text(CKA_ID, id);
            Template priv = Template().bbool(CKA_TOKEN, CK_TRUE).text(CKA_ID, id);
            CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
            EXPECT_EQ(f_->C_GenerateKeyPair(rw, &mechanism, pub.data(), pub.size(), priv.data(), priv.size(),
                                            &publicKey, &privateKey),
                      CKR_OK);
            // The key that stays behind becomes the partner, and the one to delete is returned.
            partner = deletePublic ? privateKey : publicKey;
            return deletePublic ? publicKey : privateKey;
        };
    };
    const struct {
        const char *what;
        // Makes the object from its ID; its partner key, if any, to partner.
        std::function<CK_OBJECT_HANDLE(const std::string &id, CK_OBJECT_HANDLE &partner)> make;
        const char *lost; // the call whose answer is lost
        std::function<bool(const std::string &id)> onCard;
    } rows[] = {
        {"public data object", made([](const std::string &id) { return dataTemplate(id, true, false); }), "DSIDelete",
         dsiHeld("public_data")},
        {"private data object", made([](const std::string &id) { return dataTemplate(id, true, true); }), "DSIDelete",
         dsiHeld("private_data")},
        {"certificate", made(certificateTemplate), "DSIDelete", dsiHeld("certificates")},
        {"public key beside its private key", pair(true), "DIDUpdate", keyHeld(1)},
        {"private key beside its public key", pair(false), "DIDUpdate", keyHeld(2)},
        {"public key, the last of its DID", made(publicKeyTemplate), "DIDDelete", keyHeld(1)},
        {"private key, the last of its DID", made([](const std::string &id) { return privateKeyTemplate(true, id); }),
         "DIDDelete", keyHeld(2)},
    };
    // Asks for exactly one occurrence, so an object listed twice would fail here as well.
    const auto listed = [this](CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
        const Handles all = find(session);
        return std::count(all.begin(), all.end(), object) == 1;
    };
    const auto readable = [this](CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
        // Asks for the length of CKA_CLASS, which any object has whatever its kind, so the code
        // depends on the handle alone.
        CK_ATTRIBUTE entry{CKA_CLASS, nullptr, 0};
        return f_->C_GetAttributeValue(session, object, &entry, 1);
    };
    int n = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string id = "lost" + std::to_string(++n);
        CK_OBJECT_HANDLE partner = 0;
        const CK_OBJECT_HANDLE object = row.make(id, partner);
        ASSERT_NE(object, 0u);
        // Makes sure that the card holds the object before the delete. Without this, the later
        // check that it is gone would also pass for a wrong name.
        ASSERT_TRUE(row.onCard(id));
        // The list read from the card: no later reading takes anything off.
        ASSERT_TRUE(listed(rw, object));

        fakehub::loseAnswer(row.lost);
        // The caller gets an error although the card has done the work, which the check on the
        // card just below confirms. This is the state the retry has to deal with.
        EXPECT_EQ(f_->C_DestroyObject(rw, object), CKR_DEVICE_ERROR);
        fakehub::clearFailures();
        EXPECT_FALSE(row.onCard(id)) << "the card did not carry the delete out";
        for (const CK_SESSION_HANDLE session : {rw, other}) {
            EXPECT_TRUE(listed(session, object)) << "session " << session;
            EXPECT_EQ(readable(session, object), CKR_OK) << "session " << session;
        }

        // The card no longer has the object, and the module takes that for the wanted result
        // instead of reporting an error.
        EXPECT_EQ(f_->C_DestroyObject(rw, object), CKR_OK);
        for (const CK_SESSION_HANDLE session : {rw, other}) {
            EXPECT_FALSE(listed(session, object)) << "session " << session;
            EXPECT_EQ(readable(session, object), CKR_OBJECT_HANDLE_INVALID) << "session " << session;
            if (partner != 0) {
                // The other key of the pair must outlive both the delete and its repetition, so
                // the retry may not go on to remove the shared DID.
                EXPECT_TRUE(listed(session, partner)) << "session " << session;
            }
        }
        // A third delete finds no object behind the handle. The leniency of the second one applied
        // to the card's answer and not to a handle that is already closed.
        EXPECT_EQ(f_->C_DestroyObject(rw, object), CKR_OBJECT_HANDLE_INVALID);
    }
}

// Checks one set of objects in three states, logged in as user, logged out and logged in as
// security officer, mostly through a session other than the one that logs in.
TEST_F(ObjectEntryTest, PrivateObjectsOnlyForALoggedInUser)
{
    start();
    const CK_SESSION_HANDLE rw = open();
    // This session makes no login call itself. It sees all three objects once rw has logged in, as
    // the login holds for the whole application.
    const CK_SESSION_HANDLE second = open();
    ASSERT_EQ(login(rw), CKR_OK);
    const CK_OBJECT_HANDLE privateSession = create(rw, dataTemplate("ps", false, true));
    const CK_OBJECT_HANDLE privateToken = create(rw, dataTemplate("pt", true, true));
    const CK_OBJECT_HANDLE publicToken = create(rw, dataTemplate("pub", true, false));
    EXPECT_EQ(find(second).size(), 3u);
    EXPECT_EQ(label(second, privateSession), "ps");

    ASSERT_EQ(f_->C_Logout(rw), CKR_OK);
    // Both private objects disappear from the search, the session object as well as the one on the
    // token. Their handles are answered as invalid, which does not tell the caller that such
    // objects exist.
    EXPECT_EQ(find(second), Handles{publicToken});
    CK_ULONG size = 0;
    for (const CK_OBJECT_HANDLE handle : {privateSession, privateToken})
        EXPECT_EQ(f_->C_GetObjectSize(second, handle, &size), CKR_OBJECT_HANDLE_INVALID);

    // The security officer reaches public objects only.
    ASSERT_EQ(login(rw, CKU_SO), CKR_OK);
    EXPECT_EQ(find(second), Handles{publicToken});
    EXPECT_EQ(label(rw, privateToken), "<none>");
    Template t = Template().text(CKA_LABEL, "x");
    // Not even the session that created the private session object reaches it as security officer.
    EXPECT_EQ(f_->C_SetAttributeValue(rw, privateSession, t.data(), 1), CKR_OBJECT_HANDLE_INVALID);
}

// Covers the order of the results, the independence of two running searches and the behaviour of a
// search whose next object is destroyed.
TEST_F(ObjectEntryTest, EachSessionKeepsItsOwnSearch)
{
    start();
    const CK_SESSION_HANDLE a = open();
    const CK_SESSION_HANDLE b = open();
    Handles tokenObjects;
    Handles sessionObjects;
    for (int i = 0; i < 3; ++i)
        tokenObjects.push_back(create(a, dataTemplate("t" + std::to_string(i), true, false)));
    // The objects of a and b are made in turn, so the vector holds a0, b0, a1, b1, a2, b2, which
    // differs on purpose from the order in which a search lists them.
    for (int i = 0; i < 3; ++i) {
        sessionObjects.push_back(create(a, dataTemplate("a" + std::to_string(i), false, false)));
        sessionObjects.push_back(create(b, dataTemplate("b" + std::to_string(i), false, false)));
    }
    // Token objects first, in the card's order; then the session objects,
    // session by session in the order the sessions were opened, each
    // session's in the order they were made (handles are random).
    Handles expected = tokenObjects;
    // Sorts the mixed vector by session: the first pass takes the indexes 0, 2 and 4, the second
    // 1, 3 and 5. The expected list is then t0 to t2, a0 to a2 and b0 to b2.
    for (const std::size_t first : {0, 1})
        for (std::size_t i = first; i < sessionObjects.size(); i += 2)
            expected.push_back(sessionObjects[i]);
    // Different page sizes from both sessions must give the same nine handles, so the result
    // depends neither on the asking session nor on where a page ends.
    EXPECT_EQ(find(a, Template(), 1), expected);
    EXPECT_EQ(find(b, Template(), 4), expected);

    // Two searches, interleaved, one handle at a time; a session opened,
    // another search started and finished, and the object at one search's
    // place destroyed in between.
    Template byClass = Template().ulong(CKA_CLASS, CKO_DATA);
    Template oneLabel = Template().text(CKA_LABEL, "b1");
    ASSERT_EQ(f_->C_FindObjectsInit(a, byClass.data(), 1), CKR_OK);
    ASSERT_EQ(f_->C_FindObjectsInit(b, oneLabel.data(), 1), CKR_OK);
    Handles foundA;
    Handles foundB;
    bool aDone = false;
    bool bDone = false;
    for (int round = 0; !aDone || !bDone; ++round) {
        // Keeps a search that does not advance from looping for ever. Session a needs ten rounds,
        // nine objects and one empty answer, so 50 leaves ample room.
        ASSERT_LT(round, 50);
        CK_OBJECT_HANDLE h = 0;
        CK_ULONG count = 0;
        if (!aDone) {
            ASSERT_EQ(f_->C_FindObjects(a, &h, 1, &count), CKR_OK);
            if (count == 0)
                aDone = true;
            else
                foundA.push_back(h);
        }
        if (!bDone) {
            ASSERT_EQ(f_->C_FindObjects(b, &h, 1, &count), CKR_OK);
            if (count == 0)
                bDone = true;
            else
                foundB.push_back(h);
        }
        // By this round a is in the middle of its results and b has finished. A complete search in
        // a third session must not move the place at which a stands.
        if (round == 2) {
            const CK_SESSION_HANDLE c = open(CKF_SERIAL_SESSION);
            EXPECT_EQ(find(c, byClass).size(), expected.size());
        }
    }
    EXPECT_EQ(foundA, expected);
    EXPECT_EQ(foundB, Handles{sessionObjects[3]});

    // After the final, and without an init, there is no search.
    CK_OBJECT_HANDLE h = 0;
    // The 9 is a mark: the refused C_FindObjects must not write a count, not even 0.
    CK_ULONG count = 9;
    ASSERT_EQ(f_->C_FindObjectsFinal(a), CKR_OK);
    EXPECT_EQ(f_->C_FindObjects(a, &h, 1, &count), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(count, 9u);
    // Closing a search that does not exist is accepted here, whereas fetching results from one is
    // refused.
    EXPECT_EQ(f_->C_FindObjectsFinal(a), CKR_OK);

    // Destroying the object a search stands at does not end it.
    ASSERT_EQ(f_->C_FindObjectsInit(a, byClass.data(), 1), CKR_OK);
    ASSERT_EQ(f_->C_FindObjects(a, &h, 1, &count), CKR_OK);
    ASSERT_EQ(count, 1u);
    // The search has handed out expected[0] and would give expected[1] next. That one is destroyed
    // through the other session, so the search has to step over it and go on with expected[2].
    ASSERT_EQ(f_->C_DestroyObject(b, expected[1]), CKR_OK);
    // Room for nine handles where seven remain, so one call fetches the rest, and count then cuts
    // off the unused end.
    Handles rest(expected.size());
    ASSERT_EQ(f_->C_FindObjects(a, rest.data(), rest.size(), &count), CKR_OK);
    rest.resize(count);
    EXPECT_EQ(rest, Handles(expected.begin() + 2, expected.end()));
}

TEST_F(ObjectEntryTest, AnotherProcesssChangeIsSeenAfterItsNotification)
{
    start();
    const CK_SESSION_HANDLE rw = open();
    const CK_OBJECT_HANDLE mine = create(rw, dataTemplate("mine", true, false));
    EXPECT_EQ(find(rw), Handles{mine});
    // Another process writes a data object of its own: value and record.
    const std::string app = appPath(0, APP_1);
    fakehub::Bytes value;
    fakehub::Bytes record;
    // Value and record are copied from the module's own object, so the new entry is well formed
    // without building one by hand. Both data sets have to be filled for the other process's
    // object.
    ASSERT_TRUE(fakehub::readDSI(app, "public_data", "6D696E65", value));
    ASSERT_TRUE(fakehub::readDSI(app, "public_data_attributes", "6D696E65", record));
    fakehub::putDSI(app, "public_data", "6F74686572", value);
    fakehub::putDSI(app, "public_data_attributes", "6F74686572", record);
    // The change on the card is not seen yet: the search answers from the list the module already
    // has, and it takes a notification to have the card read again.
    EXPECT_EQ(find(rw), Handles{mine});

    // Empties the journal so that the DSIRead calls counted below belong to the reading after the
    // notification and not to the preparations.
    fakehub::clearJournal();
    fakehub::notify(10, app);
    // The notification is delivered apart from this thread. Without waiting, the next search could
    // run before the module has heard of the change.
    ASSERT_TRUE(fakehub::waitUntilDelivered(kDeliveryWaitMs));
    const Handles after = find(rw);
    EXPECT_EQ(after.size(), 2u);
    // The module's own object keeps its handle through the new reading, so an application can go
    // on using handles it already holds.
    EXPECT_NE(std::find(after.begin(), after.end(), mine), after.end());
    EXPECT_GT(fakehub::callCount("DSIRead"), 0u);

    // And one it deletes goes.
    fakehub::removeDSI(app, "public_data", "6D696E65");
    fakehub::notify(9, app);
    ASSERT_TRUE(fakehub::waitUntilDelivered(kDeliveryWaitMs));
    EXPECT_EQ(find(rw).size(), 1u);
    CK_ULONG size = 0;
    EXPECT_EQ(f_->C_GetObjectSize(rw, mine, &size), CKR_OBJECT_HANDLE_INVALID);
}

// Imports the key on both paths, to the card and into the session, and then searches the log for a
// piece of each private component.
TEST_F(ObjectEntryTest, ImportedKeyComponentsNeverReachTheLog)
{
    start();
    const CK_SESSION_HANDLE rw = open();
    ASSERT_EQ(login(rw), CKR_OK);
    // Cleared after the login, so the log examined holds the two creations and little else.
    qvtest::Environment::clearLog();
    ASSERT_NE(create(rw, privateKeyTemplate(true, "logged")), 0u);
    ASSERT_NE(create(rw, privateKeyTemplate(false, "session")), 0u);
    const std::string log = qvtest::Environment::logMessages();
    // Guards against a test that proves nothing: with tracing off, the log would be empty and the
    // searches below would all pass.
    ASSERT_NE(log.find("C_CreateObject"), std::string::npos) << "tracing is off";
    static const char digits[] = "0123456789ABCDEF";
    for (const char *part : {"privateExponent", "prime1", "prime2", "exponent1", "exponent2", "coefficient"}) {
        // Sixteen bytes from the middle of each component, in both cases.
        const Bytes value = rsaKey().at(part);
        std::string upper;
        // For a component of 64 bytes this takes the bytes 32 to 47, which gives 32 hexadecimal
        // digits. A piece of that length does not occur in a log by chance, and one from the
        // middle also finds a dump that was cut at either end. A component needs at least 32 bytes
        // for this to stay within its bounds.
        for (std::size_t i = value.size() / 2; i < value.size() / 2 + 16; ++i) {
            // The high half of the byte comes first, then the low half: 0x5A becomes "5A".
            upper += digits[value[i] >> 4];
            upper += digits[value[i] & 0xF];
        }
        std::string lower = upper;
        for (auto &c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(log.find(upper), std::string::npos) << part;
        EXPECT_EQ(log.find(lower), std::string::npos) << part;
    }
}

// Restarts the card service under a running module and waits until the token is available again,
// then checks that the interrupted creation left no object.
TEST_F(ObjectEntryTest, CardServiceAndCardFailures)
{
    start();
    const CK_SESSION_HANDLE rw = open();
    const CK_OBJECT_HANDLE kept = create(rw, dataTemplate("kept", true, false));
    EXPECT_EQ(find(rw), Handles{kept});

    // The service killed during the creation of a token object. The module
    // drops the token once its event thread notices the loss, which may come
    // before the creation reaches the service.
    const std::shared_ptr<pkcs11::P11Token> old = token();
    fakehub::restartService();
    CK_OBJECT_HANDLE lost = 0;
    const CK_RV rv = create(rw, dataTemplate("lost", true, false), lost);
    EXPECT_TRUE(rv == CKR_DEVICE_ERROR || rv == CKR_SESSION_HANDLE_INVALID) << rv;
    // Whichever of the two codes came back, no handle may have been given out for an object that
    // does not exist.
    EXPECT_EQ(lost, 0u);
    // The token the new service brings back holds the kept object alone.
    std::shared_ptr<pkcs11::P11Token> back;
    // Polls for up to 6000 times 10 ms, which is one minute, because the module finds the new
    // service in its own time. The loop ends as soon as the new token is there.
    for (int i = 0; i < 6000; ++i) {
        CK_ULONG count = 0;
        if (f_->C_GetSlotList(CK_TRUE, nullptr, &count) == CKR_OK && count == 1) {
            back = token();
            // The pointers tell the old token from the new one. This is reliable because old keeps
            // its object alive, so a new token cannot be created at the same address.
            if (back && back != old)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(back && back != old) << "the token did not come back";
    // The sessions belonged to the lost token, so a new one is opened instead of using rw again.
    const CK_SESSION_HANDLE again = open();
    EXPECT_EQ(find(again).size(), 1u);
}

// pcscd gone under a logged-in session: until the service reports the
// readers gone, every call on the card answers 2 (the reader layer lost the
// card), the application's path too. Each entry call that needs the card
// answers CKR_DEVICE_REMOVED, as after a card pull; one that needs none
// answers as before. The failing calls change nothing, so the rows share
// one token.
TEST_F(ObjectEntryTest, ACardTheReaderLayerLostAnswersAsARemovedCardInEveryCall)
{
    // The card's algorithms are set before start(), so they are in place when the module first
    // looks at the card.
    fakehub::setAlgorithms(appPath(0, APP_1), {"1.2.840.113549.1.1.11", "1.2.840.113549.1.1.1"});
    start();
    const CK_SESSION_HANDLE rw = open();
    // A second read-write session, used for the rows that need the security officer logged in.
    const CK_SESSION_HANDLE so = open();
    ASSERT_EQ(login(rw), CKR_OK);
    const CK_OBJECT_HANDLE data = create(rw, dataTemplate("kept", true, false));
    CK_MECHANISM pairGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    Template pub = Template().ulong(CKA_MODULUS_BITS, 1024).bbool(CKA_TOKEN, CK_TRUE).text(CKA_ID, "K");
    Template priv = Template().bbool(CKA_TOKEN, CK_TRUE).bbool(CKA_SIGN, CK_TRUE).bbool(CKA_DECRYPT, CK_TRUE).text(
        CKA_ID, "K");
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    ASSERT_EQ(f_->C_GenerateKeyPair(rw, &pairGen, pub.data(), pub.size(), priv.data(), priv.size(), &publicKey,
                                    &privateKey),
              CKR_OK);
    // The objects read again from the card: stale from here on.
    ASSERT_EQ(f_->C_Logout(rw), CKR_OK);
    // Logging out and in again makes the module's list stale, so the first row has to go to the
    // card and cannot answer from memory.
    ASSERT_EQ(login(rw), CKR_OK);

    CK_MECHANISM sign{CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_MECHANISM raw{CKM_RSA_PKCS, nullptr, 0};
    CK_BYTE message[] = {'g', 'o', 'n', 'e'};
    std::vector<CK_BYTE> out(256);
    CK_ULONG outLength = 0;
    // All of these calls fail while a row's call runs. It therefore does not matter which of them
    // the module picks first: whatever reaches the card gets the same answer.
    const std::vector<std::string> cardCalls = {
        "CardApplicationAlgorithms", "CardApplicationConnect", "CardApplicationConnectEx", "GetRandom",
        "PathObjectCapabilities", "ACLAccessRuleModify", "ACLList", "CardApplicationClear", "CardApplicationInit",
        "CardApplicationList", "CardApplicationStartSession", "CardApplicationEndSession", "DIDAuthenticate",
        "DIDCreate", "DIDDeAuthenticate", "DIDDelete", "DIDGet", "DIDList", "DIDUpdate", "DSICreate", "DSIDelete",
        "DSIList", "DSIRead", "DSIWrite", "DataSetCreate", "DataSetDelete", "DataSetList", "DataSetSelect",
        "Decipher", "Encipher", "Hash", "Sign", "VerifySignature"};
    struct Case {
        const char *call;
        // Brings the session into the state the row needs, such as an operation that has been
        // started. It runs while the card still works and must succeed; just call_ runs with the
        // failures in place.
        std::function<CK_RV()> before;
        std::function<CK_RV()> call_;
        CK_RV expected;
    };
    const auto none = [] { return CKR_OK; };
    const std::vector<Case> cases = {
        {"C_FindObjectsInit", none,
         [&] {
             // A new search has to read the stale list and so needs the card, unlike the modulus
             // in the next row, which the module already holds.
             Template query = Template().ulong(CKA_CLASS, CKO_PRIVATE_KEY).text(CKA_ID, "K");
             return f_->C_FindObjectsInit(rw, query.data(), query.size());
         },
         CKR_DEVICE_REMOVED},
        {"C_GetAttributeValue", none,
         [&] {
             CK_BYTE modulus[512];
             CK_ATTRIBUTE entry{CKA_MODULUS, modulus, sizeof modulus};
             return f_->C_GetAttributeValue(rw, publicKey, &entry, 1);
         },
         CKR_OK},
        {"C_SetAttributeValue", none,
         [&] {
             Template label = Template().text(CKA_LABEL, "renamed");
             return f_->C_SetAttributeValue(rw, data, label.data(), label.size());
         },
         CKR_DEVICE_REMOVED},
        {"C_CreateObject", none,
         [&] {
             CK_OBJECT_HANDLE made = 0;
             Template t = dataTemplate("new", true, false);
             return f_->C_CreateObject(rw, t.data(), t.size(), &made);
         },
         CKR_DEVICE_REMOVED},
        {"C_CopyObject", none,
         [&] {
             CK_OBJECT_HANDLE copy = 0;
             return f_->C_CopyObject(rw, data, nullptr, 0, &copy);
         },
         CKR_DEVICE_REMOVED},
        {"C_DestroyObject", none, [&] { return f_->C_DestroyObject(rw, data); }, CKR_DEVICE_REMOVED},
        {"C_GenerateKeyPair", none,
         [&] {
             CK_OBJECT_HANDLE a = 0, b = 0;
             Template p2 = Template().ulong(CKA_MODULUS_BITS, 1024).bbool(CKA_TOKEN, CK_TRUE).text(CKA_ID, "L");
             Template k2 = Template().bbool(CKA_TOKEN, CK_TRUE).text(CKA_ID, "L");
             return f_->C_GenerateKeyPair(rw, &pairGen, p2.data(), p2.size(), k2.data(), k2.size(), &a, &b);
         },
         CKR_DEVICE_REMOVED},
        {"C_SignInit", none, [&] { return f_->C_SignInit(rw, &sign, privateKey); }, CKR_OK},
        {"C_Sign", [&] { return f_->C_SignInit(rw, &sign, privateKey); },
         [&] {
             // The length is both input and output, so it is set to the buffer's size again before
             // each use of the shared buffer.
             outLength = out.size();
             return f_->C_Sign(rw, message, sizeof message, out.data(), &outLength);
         },
         CKR_DEVICE_REMOVED},
        {"C_SignFinal",
         [&] {
             // Starts the signature and feeds it the message, so that C_SignFinal is the call that
             // has to go to the card. The two init rows show the other side: starting an operation
             // needs no card call and still succeeds.
             const CK_RV rv = f_->C_SignInit(rw, &sign, privateKey);
             return rv != CKR_OK ? rv : f_->C_SignUpdate(rw, message, sizeof message);
         },
         [&] {
             outLength = out.size();
             return f_->C_SignFinal(rw, out.data(), &outLength);
         },
         CKR_DEVICE_REMOVED},
        {"C_DecryptInit", none, [&] { return f_->C_DecryptInit(rw, &raw, privateKey); }, CKR_OK},
        {"C_Decrypt", [&] { return f_->C_DecryptInit(rw, &raw, privateKey); },
         [&] {
             // 128 bytes, the length of a cryptogram for the 1024-bit key made above. The content
             // is arbitrary, as the call fails before anything is deciphered.
             std::vector<CK_BYTE> cryptogram(128, 0x5A);
             outLength = out.size();
             return f_->C_Decrypt(rw, cryptogram.data(), cryptogram.size(), out.data(), &outLength);
         },
         CKR_DEVICE_REMOVED},
        {"C_GenerateRandom", none,
         [&] {
             // Expected to succeed although GetRandom is among the failing calls, so random bytes
             // can be had without the card.
             CK_BYTE random[16];
             return f_->C_GenerateRandom(rw, random, sizeof random);
         },
         CKR_OK},
        {"C_Login", [&] { return f_->C_Logout(rw); }, [&] { return login(rw); }, CKR_DEVICE_REMOVED},
        {"C_Logout", [&] { return login(rw); }, [&] { return f_->C_Logout(rw); }, CKR_DEVICE_REMOVED},
        {"C_SetPIN", none,
         [&] { return f_->C_SetPIN(rw, text(kUserPin), kUserPin.size(), text(kUserPin), kUserPin.size()); },
         CKR_DEVICE_REMOVED},
        {"C_InitPIN", [&] { return f_->C_Logout(rw) == CKR_OK ? login(so, CKU_SO) : CKR_GENERAL_ERROR; },
         [&] { return f_->C_InitPIN(so, text(kUserPin), kUserPin.size()); }, CKR_DEVICE_REMOVED},
        {"C_GetTokenInfo",
         [&] { return f_->C_Logout(so) == CKR_OK ? login(rw) : CKR_GENERAL_ERROR; },
         [&] {
             CK_TOKEN_INFO info;
             return f_->C_GetTokenInfo(slot_, &info);
         },
         CKR_DEVICE_REMOVED},
        {"C_OpenSession", none,
         [&] {
             CK_SESSION_HANDLE other = 0;
             return f_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &other);
         },
         CKR_OK},
    };
    // The login rows build on each other. The C_Login row logs out, and its login fails; the
    // C_Logout row logs in, and its logout fails, so the user is still logged in. C_SetPIN uses
    // that, and C_InitPIN logs the user out and the security officer in. Moving a row breaks those
    // after it.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        ASSERT_EQ(c.before(), CKR_OK);
        for (const std::string &function : cardCalls)
            fakehub::failAllCalls(function, API_INCORRECT_PARAMETER);
        const CK_RV rv = c.call_();
        // Removed before the checks and before the next row, whose preparation needs a working
        // card.
        fakehub::clearFailures();
        EXPECT_EQ(rv, c.expected);
        CK_SESSION_INFO info;
        // The session has to survive each failure: the removal has not been reported yet, so
        // losing the card in a call does not close the sessions.
        EXPECT_EQ(f_->C_GetSessionInfo(rw, &info), CKR_OK);
    }
}

// A change of the application whose reading fails, and whose connection
// then cannot be made again (the card went as it was read): the token has
// no connection while its sessions stay until the removal is reported.
// Each call on the card answers CKR_DEVICE_REMOVED, as for a pulled card.
TEST_F(ObjectEntryTest, ATokenThatCouldNotConnectAgainAnswersAsARemovedCard)
{
    // Brings the token into the state without a connection first and then makes the calls with the
    // failures removed, so their answers come from the token's state and not from an injected
    // error.
    start();
    const CK_SESSION_HANDLE rw = open();
    const CK_SESSION_HANDLE so = open();
    ASSERT_EQ(login(rw), CKR_OK);
    const CK_OBJECT_HANDLE data = create(rw, dataTemplate("kept", true, false));
    // Nobody may be logged in when the rows begin, as both login rows would otherwise be answered
    // with an existing login instead of the removed card.
    ASSERT_EQ(f_->C_Logout(rw), CKR_OK);

    // Two failures are needed: the first spoils the reading that the notification sets off, the
    // second the attempt to connect again after it. With the first alone, the token could recover.
    fakehub::failAllCalls("DIDList", API_COMMUNICATION_FAILURE);
    fakehub::failAllCalls("CardApplicationConnect", API_COMMUNICATION_FAILURE);
    fakehub::notify(10, appPath(0, APP_1));
    // The reading and the failed connection happen during the delivery, so the failures may be
    // cleared just after it is complete.
    ASSERT_TRUE(fakehub::waitUntilDelivered(kDeliveryWaitMs));
    fakehub::clearFailures();
    // Confirms the state under test: an application handle of 0 means that the token has no
    // connection. Without this check, the rows could run against a token that had recovered.
    ASSERT_EQ(token()->getAppHandle(), 0u);

    struct Case {
        const char *call;
        std::function<CK_RV()> call_;
    };
    const std::vector<Case> cases = {
        {"C_Login", [&] { return login(rw); }},
        {"C_Login SO", [&] { return login(so, CKU_SO); }},
        {"C_SetPIN",
         [&] { return f_->C_SetPIN(rw, text(kUserPin), kUserPin.size(), text(kUserPin), kUserPin.size()); }},
        {"C_CreateObject",
         [&] {
             CK_OBJECT_HANDLE made = 0;
             Template t = dataTemplate("new", true, false);
             return f_->C_CreateObject(rw, t.data(), t.size(), &made);
         }},
        {"C_DestroyObject", [&] { return f_->C_DestroyObject(rw, data); }},
        {"C_GetTokenInfo",
         [&] {
             CK_TOKEN_INFO info;
             return f_->C_GetTokenInfo(slot_, &info);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        // The same code for logins, PIN changes, object calls and token information alike. None of
        // the rows establishes a connection, so they can run in any order.
        EXPECT_EQ(c.call_(), CKR_DEVICE_REMOVED);
        CK_SESSION_INFO info;
        EXPECT_EQ(f_->C_GetSessionInfo(rw, &info), CKR_OK);
    }
}

// Every call that stores on the card: a card with no room answers
// CKR_DEVICE_MEMORY, a lack of memory on the host (in the client library or
// in the service) CKR_HOST_MEMORY.
// A search standing at an object another session destroys goes on after
// it, also when that session then puts so many objects into one gap that
// the token gives its objects new places: every object that stays is found
// once.
TEST_F(ObjectEntryTest, ASearchGoesOnPastObjectsOthersDestroyAndAdd)
{
    start();
    const CK_SESSION_HANDLE a = open();
    const CK_SESSION_HANDLE b = open();
    for (int i = 0; i < 6; ++i)
        create(a, dataTemplate("d" + std::to_string(i), true, false));
    // The six objects in the order in which a search lists them. The places 0 to 5 below refer to
    // this order.
    const Handles every = find(b);
    ASSERT_EQ(every.size(), 6u);
    ASSERT_EQ(f_->C_FindObjectsInit(a, nullptr, 0), CKR_OK);
    // Holds the first page directly and grows with the later ones, so that it contains all the
    // handles the search has given, every[0] and every[1] to begin with.
    Handles met(2);
    CK_ULONG count = 0;
    ASSERT_EQ(f_->C_FindObjects(a, met.data(), 2, &count), CKR_OK);
    ASSERT_EQ(count, 2u);
    // Private data objects go before the public ones, into one gap.
    ASSERT_EQ(f_->C_DestroyObject(b, every[2]), CKR_OK);
    // One destroyed object is still ahead of the search and the other has already been handed out,
    // so both sides of its place change.
    ASSERT_EQ(f_->C_DestroyObject(b, every[0]), CKR_OK);
    // Needed for the private objects created next; the search in session a goes on across the
    // login.
    ASSERT_EQ(login(b), CKR_OK);
    for (int i = 0; i < 25; ++i)
        create(b, dataTemplate("p" + std::to_string(i), true, true));
    for (;;) {
        Handles page(4);
        ASSERT_EQ(f_->C_FindObjects(a, page.data(), 4, &count), CKR_OK);
        // Added before the test for the end, so the handles of the last, short page are counted
        // too.
        met.insert(met.end(), page.begin(), page.begin() + count);
        if (count < 4)
            break;
        // At most 6 old and 25 new objects exist, so 100 handles mean that the search is going
        // round in circles.
        ASSERT_LT(met.size(), 100u);
    }
    ASSERT_EQ(f_->C_FindObjectsFinal(a), CKR_OK);
    // The objects 0 and 2 are left out because they were destroyed: 0 had been returned before
    // that, and 2 had not. The four others must come up exactly once despite their new places.
    for (const std::size_t stays : {1, 3, 4, 5})
        EXPECT_EQ(std::count(met.begin(), met.end(), every[stays]), 1) << "object " << stays;
    // The new private objects may or may not turn up, depending on where the search stands, and
    // the test leaves that open. It asks just that no handle is given twice.
    for (const CK_OBJECT_HANDLE handle : met)
        EXPECT_EQ(std::count(met.begin(), met.end(), handle), 1);
}

TEST_F(ObjectEntryTest, StoringCallsTellTheCardsMemoryFromTheHosts)
{
    // Combines six storing calls with three causes of failure. The cause decides the code,
    // whatever call it strikes.
    start();
    const CK_SESSION_HANDLE rw = open();
    ASSERT_EQ(login(rw), CKR_OK);
    struct Row {
        const char *what;
        const char *function; // the storing call of the card service
        // Makes what the call needs, then gives the call.
        std::function<std::function<CK_RV()>(const std::string &id)> prepare;
    };
    const Row rows[] = {
        {"C_GenerateKeyPair", "DIDCreate",
         [&](const std::string &id) {
             // The returned function is called after prepare has ended, so it captures the id by
             // value; a reference to the parameter would no longer be valid.
             return [this, rw, id] {
                 CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
                 Template pub = Template().bbool(CKA_TOKEN, CK_TRUE).text(CKA_ID, id);
                 Template priv = Template().bbool(CKA_TOKEN, CK_TRUE).text(CKA_ID, id);
                 CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
                 return f_->C_GenerateKeyPair(rw, &mechanism, pub.data(), pub.size(), priv.data(), priv.size(),
                                              &publicKey, &privateKey);
             };
         }},
        {"C_CreateObject of a private key", "DIDCreate",
         [&](const std::string &id) {
             return [this, rw, id] {
                 CK_OBJECT_HANDLE made = 0;
                 return create(rw, privateKeyTemplate(true, id), made);
             };
         }},
        {"C_CreateObject of a data object", "DSICreate",
         [&](const std::string &id) {
             return [this, rw, id] {
                 CK_OBJECT_HANDLE made = 0;
                 return create(rw, dataTemplate(id, true, false), made);
             };
         }},
        {"C_CopyObject onto the token", "DSICreate",
         [&](const std::string &id) {
             // The source is a session object, so the copy is what brings the data onto the card
             // and meets the failure of DSICreate.
             const CK_OBJECT_HANDLE source = create(rw, dataTemplate(id, false, false));
             return [this, rw, id, source] {
                 Template toToken = Template().bbool(CKA_TOKEN, CK_TRUE).text(CKA_ID, id + " copy");
                 CK_OBJECT_HANDLE copy = 0;
                 return f_->C_CopyObject(rw, source, toToken.data(), toToken.size(), &copy);
             };
         }},
        {"C_SetAttributeValue of a data object", "DSIWrite",
         [&](const std::string &id) {
             // The object exists on the card before the failure is set, which makes the change of
             // its label a write to an existing entry.
             const CK_OBJECT_HANDLE object = create(rw, dataTemplate(id, true, false));
             return [this, rw, object] {
                 Template change = Template().text(CKA_LABEL, "changed");
                 return f_->C_SetAttributeValue(rw, object, change.data(), change.size());
             };
         }},
        {"C_SetAttributeValue of a private key", "DIDUpdate",
         [&](const std::string &id) {
             const CK_OBJECT_HANDLE key = create(rw, privateKeyTemplate(true, id));
             return [this, rw, key] {
                 Template change = Template().text(CKA_LABEL, "changed");
                 return f_->C_SetAttributeValue(rw, key, change.data(), change.size());
             };
         }},
    };
    struct Cause {
        const char *what;
        std::function<void(const std::string &function)> inject;
        CK_RV expected;
    };
    const Cause causes[] = {
        {"the card has no room", [](const std::string &function) { fakehub::failCallForCardMemory(function); },
         CKR_DEVICE_MEMORY},
        {"the service's host memory",
         [](const std::string &function) { fakehub::failCall(function, API_INSUFFICIENT_RESOURCES); }, CKR_HOST_MEMORY},
        {"the client library's host memory",
         [](const std::string &function) { fakehub::failCallInClientMemory(function); }, CKR_HOST_MEMORY},
    };
    int n = 0;
    for (const Row &row : rows) {
        for (const Cause &cause : causes) {
            SCOPED_TRACE(std::string(row.what) + ", " + cause.what);
            // Six rows with three causes give 18 cases with the ids m1 to m18. A fresh id for each
            // keeps objects from earlier cases from causing a name conflict, which would give
            // another code.
            const std::function<CK_RV()> call = row.prepare("m" + std::to_string(++n));
            cause.inject(row.function);
            EXPECT_EQ(call(), cause.expected);
            fakehub::clearFailures();
        }
    }
}

TEST_F(ObjectEntryTest, ACardPulledDuringTheReadingLeavesNoHalfList)
{
    start();
    const CK_SESSION_HANDLE rw = open();
    for (int i = 0; i < 5; ++i)
        create(rw, dataTemplate("d" + std::to_string(i), true, false));
    EXPECT_EQ(find(rw).size(), 5u);
    // Taken while the full list is known, to compare with after the reading that breaks off.
    const std::size_t before = token()->getObjectCount();

    // The objects are stale after the login; the card leaves while they are
    // read.
    ASSERT_EQ(login(rw), CKR_OK);
    fakehub::failCall("DSIRead", API_COMMUNICATION_FAILURE, 3);
    // The failing read and the vanished path belong together: the read breaks off, and when the
    // module looks for the card it is no longer there.
    fakehub::removePath(cardPath(0));
    EXPECT_EQ(f_->C_FindObjectsInit(rw, nullptr, 0), CKR_DEVICE_REMOVED);
    // The list as it was before is kept. Objects read before the break must neither replace it nor
    // be added to it.
    EXPECT_EQ(token()->getObjectCount(), before);
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG count = 0;
    // A C_FindObjectsInit that failed has not begun a search, so there is nothing to fetch results
    // from.
    EXPECT_EQ(f_->C_FindObjects(rw, &h, 1, &count), CKR_OPERATION_NOT_INITIALIZED);

    // The removal's notification closes the sessions.
    fakehub::notify(6, appPath(0, APP_1));
    fakehub::notify(6, appPath(0, MANAGEMENT));
    fakehub::notify(4, cardPath(0));
    ASSERT_TRUE(fakehub::waitUntilDelivered(kDeliveryWaitMs));
    CK_SESSION_INFO info;
    // Any error will do, since the point is that the session no longer exists once the removal has
    // been delivered.
    EXPECT_NE(f_->C_GetSessionInfo(rw, &info), CKR_OK);
}

} // namespace

namespace
{

const std::string kReservedLabel = "container_names";

// Like dataTemplate, but with the label and the CKA_ID given separately, so a test can put the
// reserved text into one of them and leave the other harmless.
Template labelled(const std::string &label, const std::string &id, bool token, bool isPrivate)
{
    return Template()
        .ulong(CKA_CLASS, CKO_DATA)
        .bbool(CKA_TOKEN, token ? CK_TRUE : CK_FALSE)
        .bbool(CKA_PRIVATE, isPrivate ? CK_TRUE : CK_FALSE)
        .text(CKA_LABEL, label)
        .text(CKA_ID, id)
        .text(CKA_VALUE, "value of " + id);
}

// A data object's record as the module writes it, with the label and its
// card name as CKA_ID; the Private flag as given, or none as other
// programs may write it.
fakehub::Bytes dataRecord(const std::string &label, const std::string &id, std::optional<bool> isPrivate = std::nullopt)
{
    // Encodes the record with the same ASN.1 module the library uses. The result is copied into
    // the returned bytes, so it does not depend on this context, which ends with the function.
    ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
    auto *record = context.allocate<asn1_PKCS11_ATTRIBUTES_t>();
    record->Class = context.allocate<long>();
    *record->Class = 0;
    // Tests whether a flag was given and not what it says: false still writes a Private field with
    // the value 0, and just nullopt leaves the field out.
    if (isPrivate) {
        record->Private = context.allocate<BOOLEAN_t>();
        *record->Private = *isPrivate ? 1 : 0;
    }
    record->modifiable = context.allocate<BOOLEAN_t>();
    *record->modifiable = 1;
    record->label = context.allocate<OCTET_STRING_t>();
    context.setOctetString(*record->label, label.data(), label.size());
    record->id = context.allocate<OCTET_STRING_t>();
    context.setOctetString(*record->id, id.data(), id.size());
    ISO24727_ASN1::Encoded encoded;
    ISO24727_ASN1::check(context.encode(ISO24727_ASN1::pkcs11Attributes_PDU, record, encoded), context);
    return fakehub::Bytes(encoded.value, encoded.value + encoded.length);
}

// The label older modules take any data object of for their key-container
// list is refused for a token data object at every entry that gives a
// label or a card name (CKR_ATTRIBUTE_VALUE_INVALID, nothing stored); a
// session object may carry it, and an object that has it on the card
// already is listed, read, changed and deleted as any other.
TEST_F(ObjectEntryTest, TheContainerListLabelIsRefusedForNewTokenDataObjects)
{
    // Writes the old object straight to the card before the module starts, as the module itself
    // would refuse to create it with this label.
    const std::string app = appPath(0, APP_1);
    fakehub::putDSI(app, "public_data", hexOf("kept"), {'o', 'l', 'd'});
    fakehub::putDSI(app, "public_data_attributes", hexOf("kept"), dataRecord(kReservedLabel, "kept"));
    start();
    const CK_SESSION_HANDLE rw = open();
    ASSERT_EQ(login(rw), CKR_OK);
    const CK_OBJECT_HANDLE plain = create(rw, dataTemplate("plain", true, false));
    const CK_OBJECT_HANDLE session = create(rw, dataTemplate("session", false, false));
    const Template reserved = Template().text(CKA_LABEL, kReservedLabel);
    std::string topBit = kReservedLabel;
    // Sets the highest bit of the first letter, turning 'c' (0x63) into 0xE3. The name is expected
    // to be refused all the same, so an exact comparison of the bytes would not be enough in the
    // module.
    topBit[0] = static_cast<char>(topBit[0] | 0x80);
    const struct {
        const char *what;
        std::function<CK_RV()> call;
        CK_RV expected;
    } cases[] = {
        {"C_CreateObject, public",
         [&] {
             CK_OBJECT_HANDLE made = 0;
             return create(rw, labelled(kReservedLabel, "r", true, false), made);
         },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"C_CreateObject, private",
         [&] {
             CK_OBJECT_HANDLE made = 0;
             return create(rw, labelled(kReservedLabel, "p", true, true), made);
         },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"C_CreateObject, CKA_ID",
         [&] {
             CK_OBJECT_HANDLE made = 0;
             return create(rw, labelled("i", kReservedLabel, true, false), made);
         },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"C_CreateObject, CKA_ID with top bits",
         [&] {
             CK_OBJECT_HANDLE made = 0;
             return create(rw, labelled("t", topBit, true, false), made);
         },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"C_CopyObject of a session object onto the token",
         [&] {
             CK_OBJECT_HANDLE made = 0;
             // The shared template is const and is copied before more entries are added, which
             // keeps it unchanged for the rows that follow.
             Template t = Template(reserved).bbool(CKA_TOKEN, CK_TRUE).text(CKA_ID, "c1");
             return f_->C_CopyObject(rw, session, t.data(), t.size(), &made);
         },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"C_CopyObject of a token object",
         [&] {
             CK_OBJECT_HANDLE made = 0;
             Template t = reserved;
             return f_->C_CopyObject(rw, plain, t.data(), t.size(), &made);
         },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"C_SetAttributeValue",
         [&] {
             Template t = reserved;
             return f_->C_SetAttributeValue(rw, plain, t.data(), t.size());
         },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"C_SetAttributeValue with the value",
         [&] {
             Template t = Template(reserved).text(CKA_VALUE, "new");
             return f_->C_SetAttributeValue(rw, plain, t.data(), t.size());
         },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"C_CreateObject, session object",
         [&] {
             CK_OBJECT_HANDLE made = 0;
             return create(rw, labelled(kReservedLabel, "s", false, false), made);
         },
         CKR_OK},
        {"C_SetAttributeValue, session object",
         [&] {
             Template t = reserved;
             return f_->C_SetAttributeValue(rw, session, t.data(), t.size());
         },
         CKR_OK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Emptied for each row so that the count below covers this one call.
        fakehub::clearJournal();
        EXPECT_EQ(c.call(), c.expected);
        if (c.expected != CKR_OK) {
            // A refusal has to come before the card is touched. The code alone would not show
            // that, as an entry could have been created and then taken back.
            EXPECT_EQ(fakehub::callCount("DSICreate") + fakehub::callCount("DSIWrite"), 0u);
        }
    }
    EXPECT_EQ(label(rw, plain), "plain");
    // Two names remain, the object placed at the start and "plain", so none of the refused
    // creations and copies was stored.
    EXPECT_EQ(fakehub::dsiNames(app, "public_data").size(), 2u);
    EXPECT_TRUE(fakehub::dsiNames(app, "private_data").empty());

    // The object an earlier write left labelled so.
    const Handles kept = find(rw, Template().ulong(CKA_CLASS, CKO_DATA).text(CKA_LABEL, kReservedLabel).bbool(CKA_TOKEN, CK_TRUE));
    ASSERT_EQ(kept.size(), 1u);
    // Sets the reserved label again on an object that already has it, together with a new value.
    // That is accepted, because the object does not newly become a bearer of the label.
    Template same = Template().text(CKA_LABEL, kReservedLabel).text(CKA_VALUE, "a new value");
    EXPECT_EQ(f_->C_SetAttributeValue(rw, kept[0], same.data(), same.size()), CKR_OK);
    fakehub::Bytes value;
    // Reads the value from the card itself, to show that the change was stored there and not just
    // in the module's copy.
    ASSERT_TRUE(fakehub::readDSI(app, "public_data", hexOf("kept"), value));
    EXPECT_EQ(std::string(value.begin(), value.end()), "a new value");
    EXPECT_EQ(f_->C_DestroyObject(rw, kept[0]), CKR_OK);
    EXPECT_EQ(fakehub::dsiNames(app, "public_data"), std::vector<std::string>{hexOf("plain")});
}

// Objects that share one CKA_ID (a card written by an older module lists a
// public and a private data object of one label under that label; a
// certificate and the keys of a pair share theirs) are found in one order,
// whatever their random handles: the token's objects go private data
// objects, public ones, certificates, keys (the public key of a pair
// first), each kind in the order the card lists them. So it is in the
// creating session, in another one and each time the module starts again
// (a new process), whichever object was made first; the first data object
// of that CKA_ID, which a delete by CKA_ID takes, is always the same one.
TEST_F(ObjectEntryTest, ObjectsOfOneIdAreFoundInTheCardsOrder)
{
    std::ifstream in(std::string(OBJECT_STORAGE_DATA) + "/rsa1024.der", std::ios::binary);
    const Bytes der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(der.empty());
    // One template for each kind that can be created alone, all with the CKA_ID "dup". The keys
    // are not here because they are generated as a pair.
    const std::map<std::string, Template> templates = {
        {"private data", dataTemplate("dup", true, true)},
        {"public data", dataTemplate("dup", true, false)},
        {"certificate", Template()
                            .ulong(CKA_CLASS, CKO_CERTIFICATE)
                            .ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
                            .bbool(CKA_TOKEN, CK_TRUE)
                            .text(CKA_ID, "dup")
                            .bytes(CKA_VALUE, der)},
    };
    // The order a search must give, whatever the order of creation. Its first entry is also the
    // object that the delete further down has to hit.
    const std::vector<std::string> cardOrder = {"private data", "public data", "certificate", "public key",
                                                "private key"};
    const auto kindOf = [&](CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
        CK_OBJECT_CLASS objectClass = 0;
        CK_BBOOL isPrivate = CK_FALSE;
        CK_ATTRIBUTE read[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                               {CKA_PRIVATE, &isPrivate, sizeof isPrivate}};
        // Reads just the class, the first of the two entries. CKA_PRIVATE is asked for data
        // objects alone, as they are the kind that needs it to be told apart.
        EXPECT_EQ(f_->C_GetAttributeValue(session, object, read, 1), CKR_OK);
        if (objectClass == CKO_DATA) {
            EXPECT_EQ(f_->C_GetAttributeValue(session, object, read + 1, 1), CKR_OK);
        }
        switch (objectClass) {
        case CKO_DATA:
            return std::string(isPrivate ? "private data" : "public data");
        case CKO_CERTIFICATE:
            return std::string("certificate");
        case CKO_PUBLIC_KEY:
            return std::string("public key");
        default:
            return std::string("private key");
        }
    };
    const Template byId = Template().text(CKA_ID, "dup");
    const auto found = [&](CK_SESSION_HANDLE session) {
        std::vector<std::string> kinds;
        for (const CK_OBJECT_HANDLE object : find(session, byId))
            kinds.push_back(kindOf(session, object));
        return kinds;
    };
    // The second pass makes the same objects in the opposite order. It uses the same card, so the
    // first pass has to leave no object of this CKA_ID behind.
    for (const bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "made in the other order" : "made in the card's order");
        start();
        const CK_SESSION_HANDLE rw = open();
        ASSERT_EQ(login(rw), CKR_OK);
        // The pair counts as one step, since both keys come into being in a single call. Reversing
        // the list therefore does not change which key of the pair is made first.
        std::vector<std::string> made = {"private data", "public data", "certificate", "key pair"};
        if (reversed)
            std::reverse(made.begin(), made.end());
        for (const auto &kind : made) {
            if (kind != "key pair") {
                create(rw, templates.at(kind));
                continue;
            }
            CK_MECHANISM generation{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
            Template publicKey = Template().ulong(CKA_MODULUS_BITS, 1024).bbool(CKA_TOKEN, CK_TRUE).text(CKA_ID, "dup");
            Template privateKey = Template().bbool(CKA_TOKEN, CK_TRUE).bbool(CKA_SIGN, CK_TRUE).text(CKA_ID, "dup");
            CK_OBJECT_HANDLE pair[2] = {0, 0};
            ASSERT_EQ(f_->C_GenerateKeyPair(rw, &generation, publicKey.data(), publicKey.size(), privateKey.data(),
                                            privateKey.size(), &pair[0], &pair[1]),
                      CKR_OK);
        }
        EXPECT_EQ(found(rw), cardOrder) << "the creating session";
        EXPECT_EQ(found(open()), cardOrder) << "another session";
        // The module started again, as by a new process: other handles.
        for (int run = 0; run < 4; ++run) {
            // Four restarts give four sets of random handles. If the order followed the handles,
            // five objects would fall into the right one by chance in 1 of 120 runs, so passing
            // each time is no accident.
            ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
            start();
            const CK_SESSION_HANDLE session = open();
            ASSERT_EQ(login(session), CKR_OK);
            EXPECT_EQ(found(session), cardOrder) << "run " << run;
        }
        // A delete of the first data object of that CKA_ID.
        const CK_SESSION_HANDLE session = open();
        const Handles data = find(session, Template(byId).ulong(CKA_CLASS, CKO_DATA));
        ASSERT_EQ(data.size(), 2u);
        ASSERT_EQ(f_->C_DestroyObject(session, data[0]), CKR_OK);
        // What is left begins with the public data object, so the object destroyed was the private
        // one, in each pass.
        EXPECT_EQ(found(session), std::vector<std::string>(cardOrder.begin() + 1, cardOrder.end()));
        for (const CK_OBJECT_HANDLE object : find(session, byId))
            EXPECT_EQ(f_->C_DestroyObject(session, object), CKR_OK);
        // The card is cleared of these objects for the next pass, where the same CKA_ID is used
        // again.
        EXPECT_TRUE(find(session, byId).empty());
        ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    }
}

// A token certificate's CKA_ID is the name the card lists it under; an
// empty one (or one zero byte, which the card keeps as none) would read as
// another name after the next reading of the card, and two such
// certificates as one. C_CreateObject, C_CopyObject and C_SetAttributeValue
// refuse it before any card call; without a CKA_ID the certificate takes
// its card name, as before.
TEST_F(ObjectEntryTest, AnEmptyIdIsRefusedForTokenCertificates)
{
    std::ifstream in(std::string(OBJECT_STORAGE_DATA) + "/rsa1024.der", std::ios::binary);
    const Bytes der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(der.empty());
    const std::string app = appPath(0, APP_1);
    start();
    const CK_SESSION_HANDLE rw = open();
    ASSERT_EQ(login(rw), CKR_OK);
    const auto certificate = [&](bool token) {
        return Template()
            .ulong(CKA_CLASS, CKO_CERTIFICATE)
            .ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
            .bbool(CKA_TOKEN, token ? CK_TRUE : CK_FALSE)
            .text(CKA_LABEL, "c")
            .bytes(CKA_VALUE, der);
    };
    // The valid certificate on which the copies and changes are tried. Its name is checked at the
    // end to show that none of them took effect.
    const CK_OBJECT_HANDLE stored = create(rw, Template(certificate(true)).text(CKA_ID, "stored"));
    // Has no CKA_ID, so when it is copied onto the token, the one in the template is the one that
    // counts.
    const CK_OBJECT_HANDLE session = create(rw, certificate(false));
    const Bytes none, zero = {0};
    struct Case {
        std::string what;
        std::function<CK_RV()> call;
    };
    std::vector<Case> cases;
    // Two forms of an empty id with four calls each give eight cases, and all of them must have
    // the same outcome.
    for (const Bytes &id : {none, zero}) {
        const std::string form = id.empty() ? "empty" : "one zero byte";
        // The cases run after this loop, when id no longer exists, so it is captured by value; the
        // other names live until the end of the test and may be captured by reference.
        cases.push_back({"C_CreateObject, " + form, [&, id] {
                             CK_OBJECT_HANDLE made = 0;
                             return create(rw, Template(certificate(true)).bytes(CKA_ID, id), made);
                         }});
        cases.push_back({"C_CopyObject onto the token, " + form, [&, id] {
                             CK_OBJECT_HANDLE made = 0;
                             Template t = Template().bbool(CKA_TOKEN, CK_TRUE).bytes(CKA_ID, id);
                             return f_->C_CopyObject(rw, session, t.data(), t.size(), &made);
                         }});
        cases.push_back({"C_CopyObject of a token certificate, " + form, [&, id] {
                             CK_OBJECT_HANDLE made = 0;
                             Template t = Template().bytes(CKA_ID, id);
                             return f_->C_CopyObject(rw, stored, t.data(), t.size(), &made);
                         }});
        cases.push_back({"C_SetAttributeValue, " + form, [&, id] {
                             Template t = Template().bytes(CKA_ID, id);
                             return f_->C_SetAttributeValue(rw, stored, t.data(), t.size());
                         }});
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fakehub::clearJournal();
        EXPECT_EQ(c.call(), CKR_ATTRIBUTE_VALUE_INVALID);
        // The refusal must come from the module's own check, so no storing call may appear in the
        // journal.
        EXPECT_EQ(fakehub::callCount("DSICreate") + fakehub::callCount("DSIWrite"), 0u);
    }
    EXPECT_EQ(fakehub::dsiNames(app, "certificates"), std::vector<std::string>{hexOf("stored")});
    char id[16] = {};
    CK_ATTRIBUTE read{CKA_ID, id, sizeof id};
    ASSERT_EQ(f_->C_GetAttributeValue(rw, stored, &read, 1), CKR_OK);
    EXPECT_EQ(std::string(id, read.ulValueLen), "stored");

    // A session certificate keeps an empty CKA_ID; a token one without any
    // is stored under a name of its own.
    Template empty = Template().bytes(CKA_ID, none);
    // The rule concerns names on the card. A session certificate has none, so it may carry an
    // empty CKA_ID.
    EXPECT_EQ(f_->C_SetAttributeValue(rw, session, empty.data(), empty.size()), CKR_OK);
    create(rw, certificate(true));
    // The new certificate has the same content as the stored one and still becomes a second entry,
    // so the name it draws does not replace the first.
    EXPECT_EQ(fakehub::dsiNames(app, "certificates").size(), 2u);
}

// Other programs write data objects whose record lacks the Private flag, or
// says otherwise than the data set the value lies in. Such an object is
// deleted and changed where the card holds it, as it was read, whatever
// its CKA_PRIVATE says: a fresh reading of the card no longer lists a
// deleted one, and lists a changed one with the change, in the same data
// set; an object of the same name in the other data set stays as it was.
// A delete of an object another program deleted first still answers
// CKR_OK.
TEST_F(ObjectEntryTest, ObjectsAreDeletedAndChangedInTheDataSetTheyWereReadFrom)
{
    const std::string app = appPath(0, APP_1);
    // Named variables and not literals in the table, because the placements refer to them and the
    // loop below picks the opposite data set by comparing with them.
    const std::string privateData = "private_data", publicData = "public_data";
    const struct {
        const char *what;
        const std::string &valueSet;
        std::optional<bool> privateFlag;
        // An object of the same name in the other data set.
        bool twin;
    } placements[] = {
        {"private data set, record without the flag", privateData, std::nullopt, false},
        {"private data set, record without the flag, beside a public twin", privateData, std::nullopt, true},
        {"private data set, record saying public", privateData, false, false},
        {"public data set, record saying private", publicData, true, false},
        {"public data set, record saying private, beside a private twin", publicData, true, true},
        {"public data set, record without the flag", publicData, std::nullopt, false},
        {"private data set, as this module writes it", privateData, true, false},
        {"public data set, as this module writes it", publicData, false, false},
    };
    // A data object lies in two places under one name: its value in this data set and its record
    // in the one with "_attributes" added. A delete has to clear both.
    const auto recordSetOf = [](const std::string &valueSet) { return valueSet + "_attributes"; };
    const auto held = [app](const std::string &dataSet, const std::string &name) {
        const auto names = fakehub::dsiNames(app, dataSet);
        return std::find(names.begin(), names.end(), hexOf(name)) != names.end();
    };
    // Answers a text that no object in this test carries when the read fails, so a failed read
    // cannot pass for an empty label.
    const auto read = [this](CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        Bytes value(256);
        CK_ATTRIBUTE entry{type, value.data(), static_cast<CK_ULONG>(value.size())};
        if (f_->C_GetAttributeValue(session, object, &entry, 1) != CKR_OK)
            return std::string("<unreadable>");
        return std::string(value.begin(), value.begin() + entry.ulValueLen);
    };
    // The change, and what the card and a fresh reading of it show after it.
    struct Seen {
        bool listed;
        std::string label;
        std::string value;
    };
    struct Change {
        const char *what;
        std::function<CK_RV(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)> change;
        // Before the change: another program deletes the object.
        bool deletedFirst;
        // The state wanted after a restart. Where listed is false, the label and value are not
        // looked at and stay empty.
        Seen after;
    };
    const Change changes[] = {
        {"C_DestroyObject",
         [this](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o) { return f_->C_DestroyObject(s, o); },
         false,
         {false, "", ""}},
        {"C_DestroyObject of an object another program deleted",
         [this](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o) { return f_->C_DestroyObject(s, o); },
         true,
         {false, "", ""}},
        {"C_SetAttributeValue of the label",
         [this](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o) {
             Template t = Template().text(CKA_LABEL, "relabelled");
             return f_->C_SetAttributeValue(s, o, t.data(), t.size());
         },
         false,
         {true, "relabelled", "old value"}},
        {"C_SetAttributeValue of the value",
         [this](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o) {
             Template t = Template().text(CKA_VALUE, "new value");
             return f_->C_SetAttributeValue(s, o, t.data(), t.size());
         },
         false,
         {true, "label", "new value"}},
        {"C_SetAttributeValue of label and value",
         [this](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o) {
             Template t = Template().text(CKA_LABEL, "both").text(CKA_VALUE, "both values");
             return f_->C_SetAttributeValue(s, o, t.data(), t.size());
         },
         false,
         {true, "both", "both values"}},
    };
    // Every placement with every change, each object of a name of its own,
    // all on the card at once: one module changes them, the next one reads
    // the card afresh.
    struct Case {
        std::string what;
        std::string name;
        std::string valueSet;
        std::string otherSet;
        // Refers to an element of the changes array, which outlives the cases. The other members
        // are copies.
        const Change &change;
        std::pair<Bytes, Bytes> otherBefore;
    };
    // The results of the reads are not checked on purpose: where no twin exists, both parts stay
    // empty. Comparing them later shows that a twin is unchanged, and also that nothing was
    // created in a data set that had no such object.
    const auto other = [app, &recordSetOf](const Case &c) {
        Bytes value, record;
        fakehub::readDSI(app, c.otherSet, hexOf(c.name), value);
        fakehub::readDSI(app, recordSetOf(c.otherSet), hexOf(c.name), record);
        return std::make_pair(value, record);
    };
    std::vector<Case> cases;
    for (const auto &placement : placements) {
        for (const auto &change : changes) {
            // Eight placements with five changes give the names other1 to other40. A name of its
            // own for each case allows all of them to lie on the card together without touching
            // each other.
            const std::string name = "other" + std::to_string(cases.size() + 1);
            const std::string &otherSet = placement.valueSet == privateData ? publicData : privateData;
            fakehub::putDSI(app, placement.valueSet, hexOf(name), {'o', 'l', 'd', ' ', 'v', 'a', 'l', 'u', 'e'});
            fakehub::putDSI(app, recordSetOf(placement.valueSet), hexOf(name),
                            dataRecord("label", name, placement.privateFlag));
            // The twin has the same name but another label and value, by which it can be told from
            // the object under test. Its own flag agrees with its data set.
            if (placement.twin) {
                fakehub::putDSI(app, otherSet, hexOf(name), {'t', 'w', 'i', 'n'});
                fakehub::putDSI(app, recordSetOf(otherSet), hexOf(name),
                                dataRecord("twin", name, otherSet == privateData));
            }
            cases.push_back(
                {std::string(placement.what) + ", " + change.what, name, placement.valueSet, otherSet, change, {}});
            // Filled in after the case has been added, because reading the other data set needs
            // the case's name and sets.
            cases.back().otherBefore = other(cases.back());
        }
    }

    start();
    CK_SESSION_HANDLE rw = open();
    ASSERT_EQ(login(rw), CKR_OK);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Searching for the label as well as the id leaves out the twin, which shares the id but
        // is labelled "twin", so one object must be found in each case.
        const Handles found =
            find(rw, Template().text(CKA_ID, c.name).text(CKA_LABEL, "label").bbool(CKA_TOKEN, CK_TRUE));
        ASSERT_EQ(found.size(), 1u);
        if (c.change.deletedFirst) {
            // Takes value and record off the card behind the module's back. No notification is
            // sent, so the module still lists the object and its delete meets an entry that is no
            // longer there.
            fakehub::removeDSI(app, c.valueSet, hexOf(c.name));
            fakehub::removeDSI(app, recordSetOf(c.valueSet), hexOf(c.name));
        }
        EXPECT_EQ(c.change.change(rw, found[0]), CKR_OK);
        // Looks at the card directly and in the data set the object was read from. A module that
        // went by the private flag would leave the entry here and touch the other set.
        EXPECT_EQ(held(c.valueSet, c.name), c.change.after.listed);
        EXPECT_EQ(held(recordSetOf(c.valueSet), c.name), c.change.after.listed);
        EXPECT_EQ(other(c), c.otherBefore) << "the other data set";
    }
    // Ends the first module so that its memory cannot answer the second round; from here on the
    // results come from what the card holds.
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);

    // A fresh reading of the card.
    start();
    rw = open();
    ASSERT_EQ(login(rw), CKR_OK);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Handles listed;
        // Searches by id alone, since the label may have changed, and then drops the twin by its
        // label.
        for (const CK_OBJECT_HANDLE object : find(rw, Template().text(CKA_ID, c.name)))
            if (read(rw, object, CKA_LABEL) != "twin")
                listed.push_back(object);
        EXPECT_EQ(listed.size(), c.change.after.listed ? 1u : 0u);
        // The second condition protects the index: when the count above was wrong, the test goes
        // on with the next case instead of reading past the end of an empty list.
        if (c.change.after.listed && listed.size() == 1) {
            EXPECT_EQ(read(rw, listed[0], CKA_LABEL), c.change.after.label);
            EXPECT_EQ(read(rw, listed[0], CKA_VALUE), c.change.after.value);
        }
    }
}

} // namespace
