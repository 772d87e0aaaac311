// Storing data objects and certificates through the card service: which
// DSIs are created and written, the records as written, the failures at
// each step and what they leave behind. Over the fake card service, which
// keeps records byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "FakeHub.h"
#include "IsoObjectAttributes.h"
#include "ObjectTestSupport.h"
#include "P11Exception.h"
#include "P11Object.h"
#include "Templates.h"
#include "TestTokens.h"
#include "hubclient/iso24727.h"

namespace
{

namespace fake = p11test::fakehub;
using p11test::Template;
using pkcs11::IsoObjectAttributes;
using pkcs11::P11Object;
using Bytes = std::vector<CK_BYTE>;
using namespace p11test::objecttest;

Bytes fileBytes(const std::string &name)
{
    std::ifstream in(std::string(OBJECT_STORAGE_DATA) + "/" + name, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Bytes octets(const OCTET_STRING_t *field)
{
    return field ? Bytes(field->buf, field->buf + field->size) : Bytes{};
}

// A record as the fake keeps it, decoded.
struct Record {
    ISO24727_ASN1::OSSC context{ISO24727_ASN1::module(), true, 1024};
    asn1_PKCS11_ATTRIBUTES_t *record = nullptr;
    Bytes der;

    bool read(const std::string &dataSet, const std::string &name)
    {
        fake::Bytes bytes;
        if (!fake::readDSI(p11test::testApplicationPath(), dataSet, hexOf(name), bytes))
            return false;
        der.assign(bytes.begin(), bytes.end());
        return context.decode(ISO24727_ASN1::pkcs11Attributes_PDU, der.data(), der.size(), record) == 0 &&
               record != nullptr;
    }
};

// The token's removal of an object deletes its value DSI, as the token's
// object list will, and a changed object is stored as the token stores it.
class CleaningToken : public p11test::TestToken
{
public:
    void storeObjectAttributes(P11Object &object, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG count) override
    {
        IsoObjectAttributes::storeAttributesToToken(object, getAppHandle(), pTemplate, count);
    }
    void removeObject(const std::shared_ptr<P11Object> &object) override
    {
        std::string dataSet = object->getCardContainer();
        if (DataSetSelect(getAppHandle(), &dataSet[0]) == API_OK)
            DSIDelete_dnt(getAppHandle(), object->getCardName());
        TestToken::removeObject(object);
    }
};

class StoreObjects : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The old token disconnects first: handles are numbered afresh.
        token.reset();
        fake::reset();
        token = std::make_shared<CleaningToken>();
        fake::addDataSets(p11test::testApplicationPath());
        handle = token->getAppHandle();
        fake::clearJournal();
    }
    void TearDown() override
    {
        token.reset();
        fake::reset();
    }

    std::shared_ptr<P11Object> tokenObject(Template t)
    {
        auto object = std::make_shared<P11Object>();
        object->setAttributes(t.data(), t.size(), false);
        token->addObject(object);
        return object;
    }
    std::vector<std::string> names(const std::string &dataSet) const
    {
        return fake::dsiNames(p11test::testApplicationPath(), dataSet);
    }
    Bytes value(const std::string &dataSet, const std::string &name) const
    {
        fake::Bytes bytes;
        fake::readDSI(p11test::testApplicationPath(), dataSet, hexOf(name), bytes);
        return Bytes(bytes.begin(), bytes.end());
    }
    bool holds(const std::shared_ptr<P11Object> &object) const
    {
        return token->findObject(object->getHandle()) == object;
    }
    // The functions that reached the service, in order.
    static std::vector<std::string> calls()
    {
        std::vector<std::string> functions;
        for (const auto &call : fake::journal())
            functions.push_back(call.function + (call.arguments.size() > 1 ? " " + call.arguments[1] : ""));
        return functions;
    }

    std::shared_ptr<CleaningToken> token;
    unsigned long handle = 0;
};

const Bytes kValue = {'v', 'a', 'l', 'u', 'e'};

TEST_F(StoreObjects, NewDataObjectNamesDataSetsAndRecord)
{
    const struct {
        const char *what;
        Template t;
        std::string cardName;
        std::string expectedName; // empty: a generated one
        const char *valueSet;
        const char *recordSet;
    } cases[] = {
        {"CKA_ID", Template().bytes(CKA_ID, {'a', 'b'}), "", "ab", "public_data", "public_data_attributes"},
        {"empty CKA_ID, card name", Template().bytes(CKA_ID, {0}), "old", "old", "public_data",
         "public_data_attributes"},
        {"generated", Template(), "", "", "public_data", "public_data_attributes"},
        {"private", Template().bbool(CKA_PRIVATE, CK_TRUE).bytes(CKA_ID, {0x01, 0x00, 0xFF}), "",
         std::string("\x01\x00\xFF", 3), "private_data", "private_data_attributes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        Template t = c.t;
        t.ulong(CKA_CLASS, CKO_DATA).bbool(CKA_TOKEN, CK_TRUE).text(CKA_LABEL, "my label").bytes(CKA_VALUE, kValue);
        auto object = tokenObject(t);
        object->setCardName(c.cardName);
        ASSERT_NO_THROW(IsoObjectAttributes::storeNewDataObject(object, handle));

        const std::string name = object->getCardName();
        if (c.expectedName.empty())
            EXPECT_TRUE(std::regex_match(name, std::regex("tarv_[0-9A-F]{8}"))) << name;
        else
            EXPECT_EQ(name, c.expectedName);
        EXPECT_EQ(object->getCardContainer(), c.valueSet);
        EXPECT_EQ(names(c.valueSet), std::vector<std::string>{hexOf(name)});
        EXPECT_EQ(value(c.valueSet, name), kValue);

        // The record is written over the one the value DSI brought, never
        // created, then read back; only a generated name lists the data set
        // first.
        std::vector<std::string> expected;
        if (c.expectedName.empty())
            expected = {std::string("DataSetSelect ") + c.valueSet, "DSIList"};
        expected.insert(expected.end(), {std::string("DataSetSelect ") + c.valueSet, "DSICreate " + hexOf(name),
                                         std::string("DataSetSelect ") + c.recordSet, "DSIWrite " + hexOf(name),
                                         std::string("DataSetSelect ") + c.recordSet, "DSIRead " + hexOf(name)});
        EXPECT_EQ(calls(), expected);

        Record written;
        ASSERT_TRUE(written.read(c.recordSet, name));
        const auto &r = *written.record;
        ASSERT_NE(r.Class, nullptr);
        EXPECT_EQ(*r.Class, 0);
        ASSERT_NE(r.Private, nullptr);
        EXPECT_EQ(*r.Private != 0, std::string(c.valueSet) == "private_data");
        EXPECT_EQ(octets(r.label), Bytes({'m', 'y', ' ', 'l', 'a', 'b', 'e', 'l'}));
        const auto id = object->getAttribute(CKA_ID);
        EXPECT_EQ(octets(r.id),
                  id ? Bytes(id->getValue(), id->getValue() + id->getLength()) : Bytes(name.begin(), name.end()));
    }
}

TEST_F(StoreObjects, NewObjectWithoutValueWritesNothing)
{
    // An object never holds an empty value (an attribute holds bytes), so
    // missing is the case that reaches the store.
    for (const auto &t : {Template().ulong(CKA_CLASS, CKO_DATA), Template().ulong(CKA_CLASS, CKO_CERTIFICATE)}) {
        fake::clearJournal();
        auto object = tokenObject(t); // no ID: a generated name would list the data set
        const bool certificate = object->getObjectClass() == CKO_CERTIFICATE;
        EXPECT_EQ(failureOf([&] {
                      certificate ? IsoObjectAttributes::storeNewCertificate(object, handle)
                                  : IsoObjectAttributes::storeNewDataObject(object, handle);
                  }),
                  CKR_TEMPLATE_INCONSISTENT);
        EXPECT_EQ(fake::callCount(), 0u);
    }
}

// A failure at each step of a new object's storage: the mapped code, and
// after the value DSI exists the value DSI and the object gone again.
TEST_F(StoreObjects, NewObjectFailuresAtEachStep)
{
    const Bytes certificate = fileBytes("rsa1024.der");
    ASSERT_FALSE(certificate.empty());
    const struct {
        const char *function;
        unsigned nth;
        int code;
        CK_RV expected;
        bool valueWasCreated;
    } steps[] = {
        {"DataSetSelect", 1, API_NAMED_ENTITY_NOT_FOUND,
         pkcs11::P11Token::translateReturnCode(API_NAMED_ENTITY_NOT_FOUND), false},
        {"DSICreate", 1, API_NAME_EXISTS, CKR_TEMPLATE_INCONSISTENT, false},
        // No room on the card for the value, or for its record (the service
        // says so: -7); the host's memory.
        {"DSICreate", 1, -7, CKR_DEVICE_MEMORY, false},
        {"DSIWrite", 1, -7, CKR_DEVICE_MEMORY, true},
        {"DSICreate", 1, API_INSUFFICIENT_RESOURCES, CKR_HOST_MEMORY, false},
        {"DSIWrite", 1, API_INSUFFICIENT_RESOURCES, CKR_HOST_MEMORY, true},
        {"DSICreate", 1, API_SECURITY_CONDITION_NOT_SATISFIED,
         pkcs11::P11Token::translateReturnCode(API_SECURITY_CONDITION_NOT_SATISFIED), false},
        {"DataSetSelect", 2, API_NAMED_ENTITY_NOT_FOUND,
         pkcs11::P11Token::translateReturnCode(API_NAMED_ENTITY_NOT_FOUND), true},
        {"DSIWrite", 1, API_INCORRECT_PARAMETER, CKR_ARGUMENTS_BAD, true},
        // The service lost the connection mid-store while the card stays.
        {"DSIWrite", 1, API_COMMUNICATION_FAILURE, CKR_DEVICE_ERROR, true},
    };
    for (const bool isCertificate : {false, true}) {
        for (const auto &step : steps) {
            SCOPED_TRACE(std::string(step.function) + " #" + std::to_string(step.nth) + " code " +
                         std::to_string(step.code) + (isCertificate ? " certificate" : " data"));
            SetUp();
            auto object = tokenObject(Template()
                                          .ulong(CKA_CLASS, isCertificate ? CKO_CERTIFICATE : CKO_DATA)
                                          .bytes(CKA_ID, {'n'})
                                          .bytes(CKA_VALUE, isCertificate ? certificate : kValue));
            if (step.code == -7)
                fake::failCallForCardMemory(step.function, step.nth);
            else
                fake::failCall(step.function, step.code, step.nth);
            const CK_RV rv = failureOf([&] {
                isCertificate ? IsoObjectAttributes::storeNewCertificate(object, handle)
                              : IsoObjectAttributes::storeNewDataObject(object, handle);
            });
            EXPECT_EQ(rv, step.expected);
            const char *valueSet = isCertificate ? "certificates" : "public_data";
            const char *recordSet = isCertificate ? "certificate_attributes" : "public_data_attributes";
            EXPECT_TRUE(names(valueSet).empty());
            EXPECT_TRUE(names(recordSet).empty());
            EXPECT_EQ(fake::callCount("DSIDelete"), step.valueWasCreated ? 1u : 0u);
            // A failure before the value DSI exists takes nothing away.
            EXPECT_EQ(holds(object), !step.valueWasCreated);
        }
    }
}

TEST_F(StoreObjects, ChangedTemplatesByClass)
{
    auto data = tokenObject(Template()
                                .ulong(CKA_CLASS, CKO_DATA)
                                .bbool(CKA_MODIFIABLE, CK_TRUE)
                                .bytes(CKA_ID, {'d'})
                                .bytes(CKA_VALUE, kValue));
    ASSERT_NO_THROW(IsoObjectAttributes::storeNewDataObject(data, handle));

    // CKA_VALUE twice: written twice, the last value staying; the record
    // written after the values, then read back.
    const Bytes first = {1, 2, 3}, last = {4, 5};
    Template change = Template().bytes(CKA_VALUE, first).text(CKA_LABEL, "new").bytes(CKA_VALUE, last);
    data->setAttributes(Template(change).ulong(CKA_CLASS, CKO_DATA).bytes(CKA_ID, {'d'}).data(), 4, false);
    fake::clearJournal();
    ASSERT_NO_THROW(IsoObjectAttributes::storeAttributesToToken(*data, handle, change.data(), change.size()));
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"DataSetSelect public_data", "DSIWrite 64", "DataSetSelect public_data",
                                        "DSIWrite 64", "DataSetSelect public_data_attributes", "DSIWrite 64",
                                        "DataSetSelect public_data_attributes", "DSIRead 64"}));
    EXPECT_EQ(value("public_data", "d"), last);
    Record record;
    ASSERT_TRUE(record.read("public_data_attributes", "d"));
    EXPECT_EQ(octets(record.record->label), Bytes({'n', 'e', 'w'}));

    // A certificate: its value DSI stays, so a new value is refused before
    // any call; its record is written and read back.
    const Bytes der = fileBytes("rsa2048.der");
    auto certificate =
        tokenObject(Template().ulong(CKA_CLASS, CKO_CERTIFICATE).bytes(CKA_ID, {'c'}).bytes(CKA_VALUE, der));
    ASSERT_NO_THROW(IsoObjectAttributes::storeNewCertificate(certificate, handle));
    Template newValue = Template().text(CKA_LABEL, "cert").bytes(CKA_VALUE, {9});
    fake::clearJournal();
    EXPECT_EQ(failureOf([&] {
                  IsoObjectAttributes::storeAttributesToToken(*certificate, handle, newValue.data(), newValue.size());
              }),
              CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(fake::callCount(), 0u);
    Template label = Template().text(CKA_LABEL, "cert");
    ASSERT_NO_THROW(IsoObjectAttributes::storeAttributesToToken(*certificate, handle, label.data(), label.size()));
    EXPECT_EQ(calls(), (std::vector<std::string>{"DataSetSelect certificate_attributes", "DSIWrite 63",
                                                 "DataSetSelect certificate_attributes", "DSIRead 63"}));
    EXPECT_EQ(value("certificates", "c"), der);

    // Classes without on-card attributes, and keys that are no RSA keys:
    // refused without a remote call.
    const struct {
        Template t;
        CK_RV expected;
    } refused[] = {
        {Template().ulong(CKA_CLASS, CKO_SECRET_KEY), CKR_TOKEN_WRITE_PROTECTED},
        {Template().ulong(CKA_CLASS, CKO_MECHANISM), CKR_TOKEN_WRITE_PROTECTED},
        {Template().text(CKA_LABEL, "no class"), CKR_TOKEN_WRITE_PROTECTED},
        {Template().ulong(CKA_CLASS, CKO_PUBLIC_KEY), CKR_ARGUMENTS_BAD},
        {Template().ulong(CKA_CLASS, CKO_PRIVATE_KEY), CKR_ARGUMENTS_BAD},
    };
    for (const auto &r : refused) {
        fake::clearJournal();
        auto object = tokenObject(r.t);
        Template t = r.t;
        EXPECT_EQ(failureOf([&] { IsoObjectAttributes::storeAttributesToToken(*object, handle, t.data(), t.size()); }),
                  r.expected);
        EXPECT_EQ(fake::callCount(), 0u);
    }
}

// The object holds its identifier as the card does from the moment it is
// stored: a DER value given, when created or changed, is its content
// octets at once, as every later reading of the card gives it.
TEST_F(StoreObjects, ObjectIdentifierHeldAsTheCardHoldsIt)
{
    const Bytes content = {0x2A, 0x03, 0x04, 0x05}, der = {0x06, 0x04, 0x2A, 0x03, 0x04, 0x05};
    const struct {
        const char *what;
        Bytes given;
        bool changed;
    } cases[] = {
        {"DER, created", der, false},
        {"content octets, created", content, false},
        {"DER, changed", der, true},
        {"content octets, changed", content, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        Template t = Template().ulong(CKA_CLASS, CKO_DATA).bytes(CKA_ID, {'o'}).bytes(CKA_VALUE, kValue);
        if (!c.changed)
            t.bytes(CKA_OBJECT_ID, c.given);
        auto object = tokenObject(t);
        ASSERT_NO_THROW(IsoObjectAttributes::storeNewDataObject(object, handle));
        if (c.changed) {
            // As the object's change hands it to its token.
            Template change = Template().bytes(CKA_OBJECT_ID, c.given);
            object->addAttribute(change.data());
            ASSERT_NO_THROW(IsoObjectAttributes::storeAttributesToToken(*object, handle, change.data(), change.size()));
        }
        const auto held = object->getAttribute(CKA_OBJECT_ID);
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(Bytes(held->getValue(), held->getValue() + held->getLength()), content);
        Record record;
        ASSERT_TRUE(record.read("public_data_attributes", "o"));
        P11Object read;
        IsoObjectAttributes::setDataObjectTemplate(read, "o", qv::Buffer(kValue.data(), kValue.size()), *record.record);
        const auto back = read.getAttribute(CKA_OBJECT_ID);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(*back, *held);
    }
}

// CKA_MODIFIABLE of a new data object: PKCS#11's default, true, when the
// template has none, and the same in the creating session as in the object
// read back from its record.
TEST_F(StoreObjects, ModifiableTheSameWhenCreatedAndWhenReadBack)
{
    const struct {
        const char *what;
        Template flag;
        bool modifiable;
    } cases[] = {
        {"absent", Template(), true},
        {"true", Template().bbool(CKA_MODIFIABLE, CK_TRUE), true},
        {"false", Template().bbool(CKA_MODIFIABLE, CK_FALSE), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        Template t = Template(c.flag).ulong(CKA_CLASS, CKO_DATA).bytes(CKA_ID, {'m'}).bytes(CKA_VALUE, kValue);
        auto object = tokenObject(t);
        ASSERT_NO_THROW(IsoObjectAttributes::storeNewDataObject(object, handle));
        EXPECT_EQ(object->isAttributeTrue(CKA_MODIFIABLE), c.modifiable);
        EXPECT_EQ(object->isAttributeFalse(CKA_MODIFIABLE), !c.modifiable);
        Record record;
        ASSERT_TRUE(record.read("public_data_attributes", "m"));
        P11Object read;
        IsoObjectAttributes::setDataObjectTemplate(read, "m", qv::Buffer(kValue.data(), kValue.size()), *record.record);
        EXPECT_EQ(read.isAttributeTrue(CKA_MODIFIABLE), c.modifiable);
        EXPECT_EQ(read.isAttributeFalse(CKA_MODIFIABLE), !c.modifiable);
    }
}

// A stored public data object made private (the entry functions refuse
// that change; the storage is asked directly): the value and the record are
// written with DSIWrite where the object is stored, the public data sets,
// and the record read back from there; nothing moves to the private ones.
TEST_F(StoreObjects, ChangedPrivateFlagMovesNothing)
{
    auto data = tokenObject(Template().ulong(CKA_CLASS, CKO_DATA).bytes(CKA_ID, {'p'}).bytes(CKA_VALUE, kValue));
    ASSERT_NO_THROW(IsoObjectAttributes::storeNewDataObject(data, handle));
    Template change = Template().bbool(CKA_PRIVATE, CK_TRUE);
    data->addAttribute(change.data());
    fake::clearJournal();
    EXPECT_EQ(failureOf([&] { IsoObjectAttributes::storeAttributesToToken(*data, handle, change.data(), 1); }), CKR_OK);
    EXPECT_EQ(calls(), (std::vector<std::string>{"DataSetSelect public_data_attributes", "DSIWrite 70",
                                                 "DataSetSelect public_data_attributes", "DSIRead 70"}));
    Template both = Template().bbool(CKA_PRIVATE, CK_TRUE).bytes(CKA_VALUE, {7});
    fake::clearJournal();
    EXPECT_EQ(failureOf([&] { IsoObjectAttributes::storeAttributesToToken(*data, handle, both.data(), 2); }), CKR_OK);
    EXPECT_EQ(calls(), (std::vector<std::string>{"DataSetSelect public_data", "DSIWrite 70",
                                                 "DataSetSelect public_data_attributes", "DSIWrite 70",
                                                 "DataSetSelect public_data_attributes", "DSIRead 70"}));
    EXPECT_EQ(data->getCardContainer(), "public_data");
    EXPECT_EQ(names("public_data"), std::vector<std::string>{"70"});
    EXPECT_EQ(value("public_data", "p"), Bytes{7});
    EXPECT_TRUE(names("private_data").empty());
    EXPECT_TRUE(names("private_data_attributes").empty());
}

TEST_F(StoreObjects, NewCertificateRecordAndRefusedValue)
{
    const Bytes der = fileBytes("rsa1024.der");
    auto certificate = tokenObject(Template().ulong(CKA_CLASS, CKO_CERTIFICATE).bytes(CKA_VALUE, der));
    ASSERT_NO_THROW(IsoObjectAttributes::storeNewCertificate(certificate, handle));
    const std::string name = certificate->getCardName();
    EXPECT_TRUE(std::regex_match(name, std::regex("tarv_[0-9A-F]{8}"))) << name;
    EXPECT_EQ(certificate->getCardContainer(), "certificates");
    EXPECT_EQ(value("certificates", name), der);
    Record record;
    ASSERT_TRUE(record.read("certificate_attributes", name));
    EXPECT_EQ(octets(record.record->id), Bytes(name.begin(), name.end()));
    ASSERT_NE(record.record->certificateType, nullptr);
    EXPECT_FALSE(octets(record.record->issuer).empty());
    EXPECT_FALSE(octets(record.record->subject).empty());
    EXPECT_FALSE(octets(record.record->serialNumber).empty());

    // Read back through parseDSIObject from what the service keeps.
    IsoObjectAttributes::IdTable ids;
    const Bytes stored = value("certificates", name);
    auto back = IsoObjectAttributes::parseDSIObject(*token, name, qv::Buffer(record.der.data(), record.der.size()),
                                                    qv::Buffer(stored.data(), stored.size()), "certificates", ids);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(ids[name], name);
    for (CK_ATTRIBUTE_TYPE type : {CKA_VALUE, CKA_ISSUER, CKA_SUBJECT, CKA_SERIAL_NUMBER}) {
        auto a = certificate->getAttribute(type), b = back->getAttribute(type);
        ASSERT_TRUE(b) << type;
        if (a) {
            EXPECT_EQ(Bytes(a->getValue(), a->getValue() + a->getLength()),
                      Bytes(b->getValue(), b->getValue() + b->getLength()));
        }
    }

    // A value that is no DER certificate: refused, its value DSI deleted.
    auto junk = tokenObject(Template().ulong(CKA_CLASS, CKO_CERTIFICATE).bytes(CKA_ID, {'j'}).bytes(CKA_VALUE, kValue));
    fake::clearJournal();
    EXPECT_EQ(failureOf([&] { IsoObjectAttributes::storeNewCertificate(junk, handle); }), CKR_GENERAL_ERROR);
    EXPECT_EQ(names("certificates"), std::vector<std::string>{hexOf(name)});
    EXPECT_EQ(fake::callCount("DSIDelete"), 1u);
    EXPECT_FALSE(holds(junk));
}

// The attributes of an object, type to bytes.
std::map<CK_ATTRIBUTE_TYPE, Bytes> attributesOf(const P11Object &object)
{
    std::map<CK_ATTRIBUTE_TYPE, Bytes> all;
    for (const auto &attribute : object.getAttributeList())
        all[attribute->getType()] = Bytes(attribute->getValue(), attribute->getValue() + attribute->getLength());
    return all;
}

// After a store, the object holds what every later reading of its DSIs
// gives, attribute by attribute: made of few attributes, with empty texts,
// with an ID and without, private, a certificate's serial number as content
// octets; and after a change of its attributes. What the card cannot keep
// (a data object's CKA_SUBJECT, a certificate's CKA_TRUSTED), and a change
// of a data object's card name, are refused before any call.
TEST_F(StoreObjects, TheStoringSessionHoldsWhatTheCardGivesBack)
{
    const Bytes der = fileBytes("rsa1024.der");
    const Template data = Template().ulong(CKA_CLASS, CKO_DATA).bbool(CKA_TOKEN, CK_TRUE).bytes(CKA_VALUE, kValue);
    const Template certificate =
        Template().ulong(CKA_CLASS, CKO_CERTIFICATE).ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).bbool(CKA_TOKEN, CK_TRUE)
            .bytes(CKA_VALUE, der);
    const struct {
        const char *what;
        Template t;
        Template change;
    } cases[] = {
        {"data object, few attributes", data, Template().text(CKA_LABEL, "now")},
        {"data object, empty texts", Template(data).bytes(CKA_LABEL, {}).bytes(CKA_APPLICATION, {}),
         Template().bytes(CKA_APPLICATION, {})},
        {"data object with ID", Template(data).bytes(CKA_ID, {0x77}).text(CKA_LABEL, "l"),
         Template().bytes(CKA_ID, {0x77}).text(CKA_LABEL, "m")},
        {"private data object", Template(data).bbool(CKA_PRIVATE, CK_TRUE), Template().text(CKA_LABEL, "")},
        {"certificate, few attributes", Template(certificate).bytes(CKA_ID, {0x01}).text(CKA_LABEL, "c"),
         Template().text(CKA_LABEL, "d")},
        {"certificate, serial number as content octets",
         Template(certificate).bytes(CKA_ID, {0x02}).bytes(CKA_SERIAL_NUMBER, {0x7B, 0x0C, 0x0D}),
         Template().bytes(CKA_SERIAL_NUMBER, {0x02, 0x01, 0x05})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        auto object = tokenObject(c.t);
        const bool isCertificate = object->getObjectClass() == CKO_CERTIFICATE;
        ASSERT_NO_THROW(isCertificate ? IsoObjectAttributes::storeNewCertificate(object, handle)
                                      : IsoObjectAttributes::storeNewDataObject(object, handle));
        const auto readBack = [&] {
            const std::string &set = object->getCardContainer();
            Record record;
            EXPECT_TRUE(record.read(isCertificate ? "certificate_attributes" : set + "_attributes",
                                    object->getCardName()));
            const Bytes stored = value(set, object->getCardName());
            IsoObjectAttributes::IdTable ids;
            auto back = IsoObjectAttributes::parseDSIObject(
                *token, object->getCardName(), qv::Buffer(record.der.data(), record.der.size()),
                qv::Buffer(stored.data(), stored.size()), set, ids);
            return back ? attributesOf(*back) : std::map<CK_ATTRIBUTE_TYPE, Bytes>();
        };
        EXPECT_EQ(attributesOf(*object), readBack());
        Template change = c.change;
        object->changeAttributes(change.data(), change.size());
        EXPECT_EQ(attributesOf(*object), readBack()) << "changed";
    }

    // Refused before any call.
    fake::clearJournal();
    const struct {
        Template t;
        CK_RV expected;
    } refused[] = {
        {Template(data).bytes(CKA_SUBJECT, {0x30, 0x00}), CKR_ATTRIBUTE_TYPE_INVALID},
        {Template(data).bytes(CKA_START_DATE, Bytes(8, '0')), CKR_ATTRIBUTE_TYPE_INVALID},
        {Template(certificate).bbool(CKA_TRUSTED, CK_TRUE), CKR_ATTRIBUTE_TYPE_INVALID},
        {Template(certificate).text(CKA_APPLICATION, "app"), CKR_ATTRIBUTE_TYPE_INVALID},
    };
    for (const auto &r : refused) {
        auto object = tokenObject(r.t);
        EXPECT_EQ(failureOf([&] {
                      object->getObjectClass() == CKO_DATA ? IsoObjectAttributes::storeNewDataObject(object, handle)
                                                           : IsoObjectAttributes::storeNewCertificate(object, handle);
                  }),
                  r.expected);
    }
    EXPECT_EQ(fake::callCount(), 0u);
    auto stored = tokenObject(Template(data).bytes(CKA_ID, {'s'}));
    ASSERT_NO_THROW(IsoObjectAttributes::storeNewDataObject(stored, handle));
    const auto before = attributesOf(*stored);
    fake::clearJournal();
    for (const auto &change : {std::make_pair(Template().bytes(CKA_SUBJECT, {0x30, 0x00}), CKR_ATTRIBUTE_TYPE_INVALID),
                               std::make_pair(Template().bytes(CKA_ID, {'t'}), CKR_ATTRIBUTE_READ_ONLY)}) {
        Template t = change.first;
        EXPECT_EQ(failureOf([&] { stored->changeAttributes(t.data(), t.size()); }), change.second);
    }
    EXPECT_EQ(fake::callCount(), 0u);
    EXPECT_EQ(attributesOf(*stored), before);
}

// Objects the service lists read back: one written by the module, one
// written through the C interface alone, one value without record, one
// record that does not decode.
TEST_F(StoreObjects, ObjectsReadBackFromTheService)
{
    auto data = tokenObject(Template()
                                .ulong(CKA_CLASS, CKO_DATA)
                                .text(CKA_LABEL, "mine")
                                .text(CKA_APPLICATION, "app")
                                .bytes(CKA_ID, {'m'})
                                .bytes(CKA_VALUE, kValue));
    ASSERT_NO_THROW(IsoObjectAttributes::storeNewDataObject(data, handle));
    // Through the C interface: the service's own record.
    std::string set = "public_data";
    ASSERT_EQ(DataSetSelect(handle, &set[0]), API_OK);
    tagOctetString content{const_cast<CK_BYTE *>(kValue.data()), static_cast<uint32_t>(kValue.size())};
    ASSERT_EQ(DSICreate_dnt(handle, "capi", &content), API_OK);
    const std::string path = p11test::testApplicationPath();
    fake::putDSI(path, "public_data", hexOf("bare"), {1});
    fake::putDSI(path, "public_data", hexOf("junk"), {2});
    fake::putDSI(path, "public_data_attributes", hexOf("junk"), {0x30, 0x05});

    IsoObjectAttributes::IdTable ids;
    std::map<std::string, std::shared_ptr<P11Object>> read;
    for (const std::string &hex : names("public_data")) {
        const qv::Buffer decoded = qv::Buffer::fromHex(hex);
        const std::string name(reinterpret_cast<const char *>(decoded.data()), decoded.size());
        fake::Bytes record, bytes;
        if (!fake::readDSI(path, "public_data_attributes", hex, record))
            continue;
        fake::readDSI(path, "public_data", hex, bytes);
        if (auto object = IsoObjectAttributes::parseDSIObject(*token, name, qv::Buffer(record.data(), record.size()),
                                                              qv::Buffer(bytes.data(), bytes.size()), set, ids))
            read[name] = object;
    }
    ASSERT_EQ(read.size(), 2u);
    const auto text = [](const std::shared_ptr<P11Object> &o, CK_ATTRIBUTE_TYPE type) {
        auto a = o->getAttribute(type);
        return a ? std::string(reinterpret_cast<const char *>(a->getValue()), a->getLength()) : std::string("-");
    };
    EXPECT_EQ(text(read["m"], CKA_LABEL), "mine");
    EXPECT_EQ(text(read["m"], CKA_APPLICATION), "app");
    EXPECT_EQ(text(read["m"], CKA_ID), "m");
    EXPECT_EQ(text(read["capi"], CKA_LABEL), "capi");
    EXPECT_EQ(text(read["capi"], CKA_ID), "capi");
    EXPECT_EQ(text(read["capi"], CKA_VALUE), "value");
    EXPECT_EQ(read["capi"]->getCardContainer(), "public_data");
}

} // namespace

namespace
{

// The card pulled between the value DSI and the record: the record step's
// 4 with the path gone is CKR_DEVICE_REMOVED, the clean-up's own failure
// is ignored, and the value DSI left behind reads back with the service's
// defaults (label = DSI name, modifiable), as one written through the C
// interface alone.
TEST_F(StoreObjects, CardPulledBetweenValueAndRecord)
{
    auto object = tokenObject(Template().ulong(CKA_CLASS, CKO_DATA).text(CKA_ID, "pulled").bytes(CKA_VALUE, kValue));
    fake::failCall("DSIWrite", API_COMMUNICATION_FAILURE);
    fake::failCall("PathObjectCapabilities", API_NAMED_ENTITY_NOT_FOUND);
    fake::failAllCalls("DSIDelete", API_COMMUNICATION_FAILURE);
    EXPECT_EQ(failureOf([&] { IsoObjectAttributes::storeNewDataObject(object, handle); }), CKR_DEVICE_REMOVED);
    EXPECT_FALSE(holds(object));
    fake::clearFailures();

    Record left;
    ASSERT_TRUE(left.read("public_data_attributes", "pulled"));
    IsoObjectAttributes::IdTable ids;
    auto back = IsoObjectAttributes::parseDSIObject(*token, "pulled", qv::Buffer(left.der.data(), left.der.size()),
                                                    qv::Buffer(kValue.data(), kValue.size()), "public_data", ids);
    ASSERT_NE(back, nullptr);
    const auto label = back->getAttribute(CKA_LABEL);
    ASSERT_TRUE(label);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(label->getValue()), label->getLength()), "pulled");
    EXPECT_TRUE(back->isAttributeTrue(CKA_MODIFIABLE));
}

// The remote calls of storing one data object and one certificate, for
// the closing figures; rebuilding an object from its DSIs makes none.
TEST_F(StoreObjects, RemoteCallsOfOneStore)
{
    auto data = tokenObject(Template().ulong(CKA_CLASS, CKO_DATA).bytes(CKA_VALUE, kValue));
    auto certificate =
        tokenObject(Template().ulong(CKA_CLASS, CKO_CERTIFICATE).bytes(CKA_VALUE, fileBytes("rsa2048.der")));
    const auto started = std::chrono::steady_clock::now();
    IsoObjectAttributes::storeNewDataObject(data, handle);
    const std::size_t dataCalls = fake::callCount();
    IsoObjectAttributes::storeNewCertificate(certificate, handle);
    const std::size_t certificateCalls = fake::callCount() - dataCalls;
    const auto stored = std::chrono::steady_clock::now();
    // Generated names: the data set is listed first; the record is read
    // back once written.
    EXPECT_EQ(dataCalls, 8u);
    EXPECT_EQ(certificateCalls, 8u);

    Record record;
    ASSERT_TRUE(record.read("certificate_attributes", certificate->getCardName()));
    const Bytes der = fileBytes("rsa2048.der");
    IsoObjectAttributes::IdTable ids;
    fake::clearJournal();
    const auto rebuilding = std::chrono::steady_clock::now();
    EXPECT_NE(IsoObjectAttributes::parseDSIObject(*token, certificate->getCardName(),
                                                  qv::Buffer(record.der.data(), record.der.size()),
                                                  qv::Buffer(der.data(), der.size()), "certificates", ids),
              nullptr);
    const auto rebuilt = std::chrono::steady_clock::now();
    EXPECT_EQ(fake::callCount(), 0u);
    const auto us = [](auto from, auto to) {
        return std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
    };
    std::cout << "[ figures  ] remote calls: data object " << dataCalls << ", certificate " << certificateCalls
              << "; both stored over the fake in " << us(started, stored) << " us, certificate rebuilt in "
              << us(rebuilding, rebuilt) << " us" << std::endl;
}

} // namespace

namespace
{

// What the service gives for an object now (as a new process or the next
// listing reads it), attribute by attribute; empty when it lists none.
std::map<CK_ATTRIBUTE_TYPE, Bytes> serviceView(pkcs11::P11Token &token, const P11Object &object)
{
    const std::string path = p11test::testApplicationPath();
    const std::string set = object.getCardContainer();
    fake::Bytes record, stored;
    if (!fake::readDSI(path, set + "_attributes", hexOf(object.getCardName()), record) ||
        !fake::readDSI(path, set, hexOf(object.getCardName()), stored))
        return {};
    IsoObjectAttributes::IdTable ids;
    const auto back = IsoObjectAttributes::parseDSIObject(token, object.getCardName(),
                                                          qv::Buffer(record.data(), record.size()),
                                                          qv::Buffer(stored.data(), stored.size()), set, ids);
    return back ? attributesOf(*back) : std::map<CK_ATTRIBUTE_TYPE, Bytes>();
}

// A change of a data object failing at each step: the value write refused
// (nothing changed), the record refused after the value was written (the
// new value stays, the failure is reported), the reading back failed after
// both were stored (the change stands). The object reads what the service
// holds at every step, and a new object whose reading back fails stays as
// stored.
TEST_F(StoreObjects, AFailedStepLeavesWhatTheCardHolds)
{
    const Bytes oldValue = {'o', 'l', 'd'}, newValue = {'a', ' ', 'l', 'o', 'n', 'g', 'e', 'r', ' ', 'o', 'n', 'e'};
    const struct {
        const char *what;
        const char *function;
        unsigned nth;
        CK_RV expected;
        bool valueStored;
        bool labelStored;
    } steps[] = {
        {"value refused", "DSIWrite", 1, CKR_USER_NOT_LOGGED_IN, false, false},
        {"record refused", "DSIWrite", 2, CKR_USER_NOT_LOGGED_IN, true, false},
        {"reading back fails", "DSIRead", 1, CKR_OK, true, true},
    };
    for (const bool isPrivate : {false, true}) {
        for (const bool withLabel : {false, true}) {
            for (const auto &step : steps) {
                SCOPED_TRACE(std::string(step.what) + (isPrivate ? ", private" : ", public") +
                             (withLabel ? ", value and label" : ", value"));
                SetUp();
                auto object = tokenObject(Template()
                                              .ulong(CKA_CLASS, CKO_DATA)
                                              .bbool(CKA_TOKEN, CK_TRUE)
                                              .bbool(CKA_PRIVATE, isPrivate ? CK_TRUE : CK_FALSE)
                                              .text(CKA_LABEL, "old label")
                                              .bytes(CKA_VALUE, oldValue));
                ASSERT_NO_THROW(IsoObjectAttributes::storeNewDataObject(object, handle));
                ASSERT_EQ(serviceView(*token, *object), attributesOf(*object));
                Template change = Template().bytes(CKA_VALUE, newValue);
                if (withLabel)
                    change.text(CKA_LABEL, "new label");
                fake::failCall(step.function, API_SECURITY_CONDITION_NOT_SATISFIED, step.nth);
                EXPECT_EQ(failureOf([&] { object->changeAttributes(change.data(), change.size()); }), step.expected);
                fake::clearFailures();
                EXPECT_EQ(attributesOf(*object), serviceView(*token, *object));
                const auto value = object->getAttribute(CKA_VALUE);
                ASSERT_TRUE(value);
                EXPECT_EQ(Bytes(value->getValue(), value->getValue() + value->getLength()),
                          step.valueStored ? newValue : oldValue);
                const auto label = object->getAttribute(CKA_LABEL);
                ASSERT_TRUE(label);
                EXPECT_EQ(std::string(reinterpret_cast<const char *>(label->getValue()), label->getLength()),
                          step.labelStored && withLabel ? "new label" : "old label");
            }
        }
    }

    // A new data object and a certificate whose reading back fails: stored,
    // kept, and not deleted again.
    const Bytes der = fileBytes("rsa1024.der");
    for (const bool isCertificate : {false, true}) {
        SCOPED_TRACE(isCertificate ? "certificate" : "data object");
        SetUp();
        auto object = tokenObject(Template()
                                      .ulong(CKA_CLASS, isCertificate ? CKO_CERTIFICATE : CKO_DATA)
                                      .bytes(CKA_ID, {'n'})
                                      .text(CKA_LABEL, "new")
                                      .bytes(CKA_VALUE, isCertificate ? der : kValue));
        fake::failCall("DSIRead", API_COMMUNICATION_FAILURE);
        EXPECT_EQ(failureOf([&] {
                      isCertificate ? IsoObjectAttributes::storeNewCertificate(object, handle)
                                    : IsoObjectAttributes::storeNewDataObject(object, handle);
                  }),
                  CKR_OK);
        fake::clearFailures();
        EXPECT_TRUE(holds(object));
        EXPECT_EQ(fake::callCount("DSIDelete"), 0u);
        EXPECT_EQ(names(isCertificate ? "certificates" : "public_data"), std::vector<std::string>{hexOf("n")});
        if (!isCertificate) {
            EXPECT_EQ(attributesOf(*object), serviceView(*token, *object));
        }
    }
}

} // namespace
