// The card name of a new object, and the attribute record of a data object
// written from the object and read back into one.
#include "IsoObjectAttributes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "FailureOf.h"
#include "P11Exception.h"
#include "P11Object.h"
#include "Templates.h"
#include "TestContainer.h"

namespace
{

using p11test::Template;
using pkcs11::IsoObjectAttributes;
using pkcs11::P11Object;
using Bytes = std::vector<CK_BYTE>;

Bytes bytesOf(const P11Object &object, CK_ATTRIBUTE_TYPE type)
{
    const auto attribute = object.getAttribute(type);
    return attribute ? Bytes(attribute->getValue(), attribute->getValue() + attribute->getLength()) : Bytes{};
}

Bytes octets(const OCTET_STRING_t *field)
{
    return field ? Bytes(field->buf, field->buf + field->size) : Bytes{};
}

std::shared_ptr<P11Object> objectOf(Template t, const std::string &cardName = "")
{
    auto object = std::make_shared<P11Object>();
    if (t.size() != 0)
        object->setAttributes(t.data(), t.size(), false);
    object->setCardName(cardName);
    return object;
}

Bytes fileBytes(const std::string &name)
{
    std::ifstream in(std::string(OBJECT_STORAGE_DATA) + "/" + name, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Issuer, subject and serial number content of a certificate, as python's
// cryptography reads them.
struct Fields {
    Bytes issuer, subject, serial;
};
Fields fieldsOf(const std::string &name)
{
    std::ifstream in(std::string(OBJECT_STORAGE_DATA) + "/" + name + ".fields");
    std::string issuer, subject, serial;
    in >> issuer >> subject >> serial;
    auto bytes = [](const std::string &hex) {
        const qv::Buffer b = qv::Buffer::fromHex(hex);
        return Bytes(b.data(), b.data() + b.size());
    };
    return {bytes(issuer), bytes(subject), bytes(serial)};
}

using p11test::failureOf;

// A record encoded from the object and decoded again in a context of its
// own, as the card service reads it.
struct Stored {
    ISO24727_ASN1::OSSC context{ISO24727_ASN1::module(), true, 1024};
    asn1_PKCS11_ATTRIBUTES_t *record = nullptr;
    Bytes der;

    explicit Stored(P11Object &object, bool certificate = false)
    {
        ISO24727_ASN1::OSSC writer(ISO24727_ASN1::module(), true, 1024);
        auto *written = writer.allocate<asn1_PKCS11_ATTRIBUTES_t>();
        if (certificate)
            IsoObjectAttributes::setCertP11Attribs(object, writer, *written);
        else
            IsoObjectAttributes::setDataP11Attribs(object, writer, *written);
        ISO24727_ASN1::Encoded encoded;
        ISO24727_ASN1::check(writer.encode(ISO24727_ASN1::pkcs11Attributes_PDU, written, encoded), writer);
        der.assign(encoded.value, encoded.value + encoded.length);
        ISO24727_ASN1::check(context.decode(ISO24727_ASN1::pkcs11Attributes_PDU, der.data(), der.size(), record),
                             context);
    }
};

TEST(IsoObjectAttributes, CardNameOfANewObject)
{
    const std::regex generated("tarv_[0-9A-F]{8}");
    const struct {
        const char *what;
        Template t;
        std::string cardName;
        std::string expected; // empty: generated
    } cases[] = {
        {"an ID", Template().bytes(CKA_ID, {0x61, 0x00, 0x62}), "held", std::string("a\0b", 3)},
        {"an ID of one zero byte, a card name", Template().bytes(CKA_ID, {0x00}), "held", "held"},
        {"an ID of one zero byte", Template().bytes(CKA_ID, {0x00}), "", ""},
        {"an empty ID", Template().bytes(CKA_ID, {}), "", ""},
        {"nothing", Template(), "", ""},
    };
    for (const auto &c : cases) {
        const std::string name = IsoObjectAttributes::createObjectName(*objectOf(c.t, c.cardName));
        if (c.expected.empty())
            EXPECT_TRUE(std::regex_match(name, generated)) << c.what << ": " << name;
        else
            EXPECT_EQ(name, c.expected) << c.what;
    }
    // Generated names do not repeat; a listed one is never given.
    std::set<std::string> listed;
    for (int i = 0; i < 64; ++i)
        EXPECT_TRUE(listed.insert(IsoObjectAttributes::createObjectName(*objectOf(Template()), listed)).second);
}

TEST(IsoObjectAttributes, DataObjectRecordFields)
{
    const Bytes oid{0x06, 0x03, 0x2A, 0x03, 0x04};
    auto object = objectOf(Template()
                               .ulong(CKA_CLASS, CKO_DATA)
                               .bbool(CKA_PRIVATE, CK_TRUE)
                               .bytes(CKA_LABEL, {0x00})
                               .text(CKA_APPLICATION, "app")
                               .bytes(CKA_OBJECT_ID, oid)
                               .text(CKA_SUBJECT, "subject")
                               .text(CKA_VALUE, "value"),
                           "card name");
    Stored stored(*object);
    // Byte for byte what pyasn1 makes of the same record.
    std::ifstream known(std::string(OBJECT_STORAGE_DATA) + "/data_record.hex");
    std::string hex;
    known >> hex;
    EXPECT_EQ(qv::Buffer(stored.der.data(), stored.der.size()).toHex(), hex);
    const asn1_PKCS11_ATTRIBUTES_t &r = *stored.record;
    ASSERT_NE(r.Class, nullptr);
    EXPECT_EQ(*r.Class, 0);
    ASSERT_NE(r.token, nullptr);
    EXPECT_NE(*r.token, 0);
    ASSERT_NE(r.Private, nullptr);
    EXPECT_NE(*r.Private, 0);
    // Absent CKA_MODIFIABLE is written as PKCS#11's default, true.
    ASSERT_NE(r.modifiable, nullptr);
    EXPECT_NE(*r.modifiable, 0);
    // The object's empty label (one zero byte): an empty string.
    ASSERT_NE(r.label, nullptr);
    EXPECT_EQ(r.label->size, 0);
    EXPECT_EQ(octets(r.application), Bytes({'a', 'p', 'p'}));
    ASSERT_NE(r.objectId, nullptr);
    EXPECT_EQ(Bytes(r.objectId->buf, r.objectId->buf + r.objectId->size), Bytes({0x2A, 0x03, 0x04}));
    EXPECT_EQ(octets(r.subject), Bytes({'s', 'u', 'b', 'j', 'e', 'c', 't'}));
    // No CKA_ID: the card name.
    EXPECT_EQ(octets(r.id), Bytes({'c', 'a', 'r', 'd', ' ', 'n', 'a', 'm', 'e'}));
    // Neither the value nor fields of other kinds.
    EXPECT_EQ(r.value, nullptr);
    EXPECT_EQ(r.certificateType, nullptr);
    EXPECT_EQ(r.issuer, nullptr);
    EXPECT_EQ(r.serialNumber, nullptr);

    // Read back into a new object: the same attributes, CKA_OBJECT_ID as
    // the identifier's content octets (the form OpenSC's clients give and
    // read), the empty label as the object held it, one zero byte.
    P11Object read;
    IsoObjectAttributes::setDataObjectTemplate(read, "dsi", qv::Buffer("value", 5), r);
    EXPECT_EQ(read.getObjectClass(), CKO_DATA);
    EXPECT_EQ(bytesOf(read, CKA_VALUE), Bytes({'v', 'a', 'l', 'u', 'e'}));
    EXPECT_TRUE(read.isAttributeTrue(CKA_TOKEN));
    EXPECT_TRUE(read.isAttributeTrue(CKA_PRIVATE));
    EXPECT_TRUE(read.isAttributeTrue(CKA_MODIFIABLE));
    EXPECT_EQ(bytesOf(read, CKA_ID), octets(r.id));
    EXPECT_EQ(bytesOf(read, CKA_LABEL), Bytes({0x00}));
    EXPECT_EQ(bytesOf(read, CKA_APPLICATION), Bytes({'a', 'p', 'p'}));
    EXPECT_EQ(bytesOf(read, CKA_SUBJECT), octets(r.subject));
    EXPECT_EQ(bytesOf(read, CKA_OBJECT_ID), Bytes({0x2A, 0x03, 0x04}));

    // The content octets as pkcs11-tool gives them come back unchanged.
    auto contentForm = objectOf(
        Template().ulong(CKA_CLASS, CKO_DATA).bytes(CKA_OBJECT_ID, {0x2A, 0x03, 0x04, 0x05}).text(CKA_VALUE, "value"),
        "card name");
    Stored given(*contentForm);
    P11Object again;
    IsoObjectAttributes::setDataObjectTemplate(again, "dsi", qv::Buffer("value", 5), *given.record);
    EXPECT_EQ(bytesOf(again, CKA_OBJECT_ID), Bytes({0x2A, 0x03, 0x04, 0x05}));
}

// What the card service gives back for an object it knows only by its DSI:
// the flags and the label, no ID.
TEST(IsoObjectAttributes, DataObjectReadBackWithoutItsOwnFields)
{
    const std::string dsiName("n\0\xFF", 3);
    const struct {
        const char *what;
        Template t;
        Bytes id;
        bool hasPrivate;
    } cases[] = {
        {"flags and label", Template().bbool(CKA_MODIFIABLE, CK_TRUE).text(CKA_LABEL, "label"),
         Bytes(dsiName.begin(), dsiName.end()), true},
        {"an ID of its own", Template().text(CKA_ID, "ID"), Bytes({'I', 'D'}), true},
    };
    for (const auto &c : cases) {
        auto written = objectOf(c.t);
        Stored stored(*written);
        P11Object read;
        IsoObjectAttributes::setDataObjectTemplate(read, dsiName, qv::Buffer("v", 1), *stored.record);
        EXPECT_EQ(bytesOf(read, CKA_ID), c.id) << c.what;
        EXPECT_EQ(read.getAttribute(CKA_PRIVATE) != nullptr, c.hasPrivate) << c.what;
    }

    // A record with no field at all.
    ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
    const unsigned char empty[] = {0x30, 0x00};
    asn1_PKCS11_ATTRIBUTES_t *record = nullptr;
    ASSERT_EQ(context.decode(ISO24727_ASN1::pkcs11Attributes_PDU, empty, sizeof empty, record), 0);
    P11Object read;
    IsoObjectAttributes::setDataObjectTemplate(read, dsiName, qv::Buffer(), *record);
    EXPECT_EQ(bytesOf(read, CKA_ID), Bytes(dsiName.begin(), dsiName.end()));
    for (CK_ATTRIBUTE_TYPE absent :
         {CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL, CKA_SUBJECT, CKA_APPLICATION, CKA_OBJECT_ID})
        EXPECT_EQ(read.getAttribute(absent), nullptr) << absent;
    EXPECT_TRUE(read.isAttributeTrue(CKA_TOKEN));
}

TEST(IsoObjectAttributes, CertificateRecordFields)
{
    for (const std::string name : {"rsa1024", "rsa2048"}) {
        SCOPED_TRACE(name);
        const Bytes der = fileBytes(name + ".der");
        ASSERT_FALSE(der.empty());
        const Fields fields = fieldsOf(name);

        // Nothing of its own: issuer, subject and serial number from the
        // certificate, the card name as ID, no flags.
        auto bare = objectOf(Template().ulong(CKA_CLASS, CKO_CERTIFICATE).bytes(CKA_VALUE, der), "tarv_0A0B0C0D");
        Stored plain(*bare, true);
        const asn1_PKCS11_ATTRIBUTES_t &r = *plain.record;
        ASSERT_NE(r.Class, nullptr);
        EXPECT_EQ(*r.Class, 1);
        ASSERT_NE(r.token, nullptr);
        EXPECT_NE(*r.token, 0);
        ASSERT_NE(r.certificateType, nullptr);
        EXPECT_EQ(*r.certificateType, 0);
        EXPECT_EQ(r.Private, nullptr);
        EXPECT_EQ(r.modifiable, nullptr);
        EXPECT_EQ(r.label, nullptr);
        EXPECT_EQ(octets(r.issuer), fields.issuer);
        EXPECT_EQ(octets(r.subject), fields.subject);
        EXPECT_EQ(octets(r.serialNumber), fields.serial);
        EXPECT_EQ(octets(r.id), Bytes({'t', 'a', 'r', 'v', '_', '0', 'A', '0', 'B', '0', 'C', '0', 'D'}));
        EXPECT_EQ(r.value, nullptr);
        EXPECT_EQ(r.application, nullptr);

        // Its own subject, a DER serial number, an ID, flags and a type.
        auto own = objectOf(Template()
                                .ulong(CKA_CLASS, CKO_CERTIFICATE)
                                .bytes(CKA_VALUE, der)
                                .ulong(CKA_CERTIFICATE_TYPE, CKC_X_509_ATTR_CERT)
                                .bbool(CKA_PRIVATE, CK_TRUE)
                                .bbool(CKA_MODIFIABLE, CK_FALSE)
                                .text(CKA_LABEL, "label")
                                .text(CKA_SUBJECT, "own subject")
                                .bytes(CKA_SERIAL_NUMBER, {0x02, 0x03, 0x00, 0xA1, 0xB2})
                                .text(CKA_ID, "id"),
                            "card");
        Stored mine(*own, true);
        const asn1_PKCS11_ATTRIBUTES_t &m = *mine.record;
        ASSERT_NE(m.certificateType, nullptr);
        EXPECT_EQ(*m.certificateType, static_cast<long>(CKC_X_509_ATTR_CERT));
        ASSERT_NE(m.Private, nullptr);
        EXPECT_NE(*m.Private, 0);
        ASSERT_NE(m.modifiable, nullptr);
        EXPECT_EQ(*m.modifiable, 0);
        EXPECT_EQ(octets(m.label), Bytes({'l', 'a', 'b', 'e', 'l'}));
        EXPECT_EQ(octets(m.subject), Bytes({'o', 'w', 'n', ' ', 's', 'u', 'b', 'j', 'e', 'c', 't'}));
        EXPECT_EQ(octets(m.issuer), fields.issuer);
        EXPECT_EQ(octets(m.serialNumber), Bytes({0x00, 0xA1, 0xB2}));
        EXPECT_EQ(octets(m.id), Bytes({'i', 'd'}));
    }
}

TEST(IsoObjectAttributes, CertificateRecordEdges)
{
    const Bytes der = fileBytes("rsa1024.der");
    ASSERT_FALSE(der.empty());
    Template base = Template().ulong(CKA_CLASS, CKO_CERTIFICATE);
    // Flags that are no one-byte boolean, a vendor type and a serial
    // number that is no DER INTEGER: absent, X.509 and kept as given.
    auto odd = objectOf(Template(base)
                            .bytes(CKA_VALUE, der)
                            .bytes(CKA_PRIVATE, {0x01, 0x00})
                            .bytes(CKA_MODIFIABLE, {0x02})
                            .ulong(CKA_CERTIFICATE_TYPE, CKC_VENDOR_DEFINED)
                            .bytes(CKA_SERIAL_NUMBER, {0x02, 0x05, 0x01}),
                        "n");
    Stored stored(*odd, true);
    EXPECT_EQ(stored.record->Private, nullptr);
    EXPECT_EQ(stored.record->modifiable, nullptr);
    ASSERT_NE(stored.record->certificateType, nullptr);
    EXPECT_EQ(*stored.record->certificateType, 0);
    EXPECT_EQ(octets(stored.record->serialNumber), Bytes({0x02, 0x05, 0x01}));

    const struct {
        const char *what;
        Template t;
        std::string cardName;
        CK_RV rv;
    } refused[] = {
        {"no value", Template(base), "n", CKR_TEMPLATE_INCONSISTENT},
        {"no DER certificate", Template(base).text(CKA_VALUE, "not a certificate"), "n", CKR_GENERAL_ERROR},
        {"a truncated certificate", Template(base).bytes(CKA_VALUE, Bytes(der.begin(), der.end() - 1)), "n",
         CKR_GENERAL_ERROR},
        {"neither ID nor card name", Template(base).bytes(CKA_VALUE, der), "", CKR_GENERAL_ERROR},
    };
    for (const auto &c : refused) {
        auto object = objectOf(c.t, c.cardName);
        ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
        auto *record = context.allocate<asn1_PKCS11_ATTRIBUTES_t>();
        EXPECT_EQ(failureOf([&] { IsoObjectAttributes::setCertP11Attribs(*object, context, *record); }), c.rv)
            << c.what;
    }
}

// Record bytes made field by field, as another writer would.
Bytes recordOf(const std::function<void(ISO24727_ASN1::OSSC &, asn1_PKCS11_ATTRIBUTES_t &)> &fill)
{
    ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
    auto *record = context.allocate<asn1_PKCS11_ATTRIBUTES_t>();
    fill(context, *record);
    ISO24727_ASN1::Encoded encoded;
    ISO24727_ASN1::check(context.encode(ISO24727_ASN1::pkcs11Attributes_PDU, record, encoded), context);
    return Bytes(encoded.value, encoded.value + encoded.length);
}

void setText(ISO24727_ASN1::OSSC &context, OCTET_STRING_t *&field, const Bytes &bytes)
{
    field = context.allocate<OCTET_STRING_t>();
    ISO24727_ASN1::check(context.setOctetString(*field, bytes.data(), bytes.size()), context);
}

qv::Buffer bufferOf(const Bytes &bytes)
{
    return qv::Buffer(bytes.data(), bytes.size());
}

TEST(IsoObjectAttributes, ObjectsReadFromTheirDSIs)
{
    p11test::TestContainer objects;
    IsoObjectAttributes::IdTable ids;
    const Bytes der = fileBytes("rsa2048.der");
    ASSERT_FALSE(der.empty());
    const Fields fields = fieldsOf("rsa2048");
    auto parse = [&](const std::string &name, const Bytes &record, const Bytes &value, const std::string &set) {
        return IsoObjectAttributes::parseDSIObject(objects, name, bufferOf(record), bufferOf(value), set, ids);
    };

    // A data object as the module writes it.
    auto written = objectOf(Template().bbool(CKA_PRIVATE, CK_TRUE).text(CKA_LABEL, "label"));
    const Bytes dataRecord = Stored(*written).der;
    auto data = parse("d1", dataRecord, {'v'}, IsoObjectAttributes::kPrivateData);
    ASSERT_NE(data, nullptr);
    EXPECT_NE(data->getHandle(), 0u);
    EXPECT_EQ(data->getObjectClass(), CKO_DATA);
    EXPECT_EQ(data->getCardName(), "d1");
    EXPECT_EQ(data->getCardContainer(), IsoObjectAttributes::kPrivateData);
    EXPECT_EQ(bytesOf(*data, CKA_ID), Bytes({'d', '1'}));
    EXPECT_EQ(bytesOf(*data, CKA_LABEL), Bytes({'l', 'a', 'b', 'e', 'l'}));

    // Records that do not decode, and data sets without such objects.
    const struct {
        const char *what;
        Bytes record;
        std::string set;
    } none[] = {
        {"no DER", {0x01, 0x02}, IsoObjectAttributes::kPublicData},
        {"empty", {}, IsoObjectAttributes::kPrivateData},
        {"truncated", Bytes(dataRecord.begin(), dataRecord.end() - 1), IsoObjectAttributes::kCertificates},
        {"a field of another kind", {0x30, 0x05, 0xA0, 0x03, 0x04, 0x01, 0x00}, IsoObjectAttributes::kPublicData},
        {"container names", dataRecord, "container_names"},
        {"an attribute data set", dataRecord, IsoObjectAttributes::kPublicDataAttributes},
    };
    for (const auto &c : none)
        EXPECT_EQ(parse("x", c.record, der, c.set), nullptr) << c.what;
    EXPECT_TRUE(ids.empty());

    // A certificate as the service lists it when it has only its label:
    // issuer, subject and serial number from the certificate (the serial
    // number in DER), the DSI name as ID, an empty container name.
    const Bytes labelOnly = recordOf([](ISO24727_ASN1::OSSC &c, asn1_PKCS11_ATTRIBUTES_t &r) {
        setText(c, r.label, {'c', 'e', 'r', 't'});
    });
    auto certificate = parse(std::string("c\0", 2), labelOnly, der, IsoObjectAttributes::kCertificates);
    ASSERT_NE(certificate, nullptr);
    EXPECT_EQ(certificate->getObjectClass(), CKO_CERTIFICATE);
    EXPECT_EQ(certificate->getCertificateType(), CKC_X_509);
    EXPECT_TRUE(certificate->isAttributeTrue(CKA_TOKEN));
    EXPECT_EQ(bytesOf(*certificate, CKA_VALUE), der);
    EXPECT_EQ(bytesOf(*certificate, CKA_ISSUER), fields.issuer);
    EXPECT_EQ(bytesOf(*certificate, CKA_SUBJECT), fields.subject);
    Bytes serial{0x02, static_cast<CK_BYTE>(fields.serial.size())};
    serial.insert(serial.end(), fields.serial.begin(), fields.serial.end());
    EXPECT_EQ(bytesOf(*certificate, CKA_SERIAL_NUMBER), serial);
    EXPECT_EQ(bytesOf(*certificate, CKA_ID), Bytes({'c', 0x00}));
    EXPECT_EQ(bytesOf(*certificate, pkcs11::CKA_TARVO_TEXT), Bytes({0x00}));
    EXPECT_EQ(certificate->getAttribute(CKA_PRIVATE), nullptr);
    EXPECT_EQ(ids, (IsoObjectAttributes::IdTable{{std::string("c\0", 2), std::string("c\0", 2)}}));

    // Its own fields and an ID that names a public key of the token: the
    // key's container name; a private key of that name does not count.
    objects.addObject(
        objectFrom(Template().ulong(CKA_CLASS, CKO_PRIVATE_KEY).text(pkcs11::CKA_TARVO_TEXT, "private's"), "kid"));
    objects.addObject(
        objectFrom(Template().ulong(CKA_CLASS, CKO_PUBLIC_KEY).text(pkcs11::CKA_TARVO_TEXT, "container"), "kid"));
    const Bytes complete = recordOf([](ISO24727_ASN1::OSSC &c, asn1_PKCS11_ATTRIBUTES_t &r) {
        setText(c, r.id, {'k', 'i', 'd'});
        setText(c, r.subject, {'s'});
        setText(c, r.issuer, {'i'});
        setText(c, r.serialNumber, {0x00, 0xA1, 0xB2});
        r.Private = c.allocate<BOOLEAN_t>();
        *r.Private = 0;
    });
    // The certificate is not read when the record names all three.
    auto named = parse("c2", complete, {'n', 'o', 't', ' ', 'D', 'E', 'R'}, IsoObjectAttributes::kCertificates);
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(bytesOf(*named, CKA_ID), Bytes({'k', 'i', 'd'}));
    EXPECT_EQ(bytesOf(*named, pkcs11::CKA_TARVO_TEXT), Bytes({'c', 'o', 'n', 't', 'a', 'i', 'n', 'e', 'r'}));
    EXPECT_EQ(bytesOf(*named, CKA_SERIAL_NUMBER), Bytes({0x02, 0x03, 0x00, 0xA1, 0xB2}));
    EXPECT_EQ(bytesOf(*named, CKA_SUBJECT), Bytes({'s'}));
    EXPECT_TRUE(named->isAttributeFalse(CKA_PRIVATE));
    EXPECT_EQ(ids.at("c2"), "kid");

    // A value that is no certificate while the record lacks a field.
    EXPECT_EQ(failureOf([&] { parse("c3", labelOnly, {'x'}, IsoObjectAttributes::kCertificates); }),
              CKR_FUNCTION_FAILED);
}

} // namespace
