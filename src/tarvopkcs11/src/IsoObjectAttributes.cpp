#include "IsoObjectAttributes.h"

#include <cstdio>
#include <vector>

#include "P11Exception.h"
#include "P11Object.h"
#include "P11ObjectSearchBase.h"
#include "P11Token.h"
#include "certcodec/X509Certificate.h"
#include "cryptoapi/SecureRandom.h"
#include "hubclient/iso24727.h"

namespace pkcs11
{

namespace
{

template <class T> T *allocated(ISO24727_ASN1::OSSC &context)
{
    T *value = context.allocate<T>();
    if (value == nullptr)
        ISO24727_ASN1::check(ISO24727_ASN1::OUT_OF_MEMORY, context);
    return value;
}

void setOctets(ISO24727_ASN1::OSSC &context, OCTET_STRING_t *&target, const CK_BYTE *bytes, CK_ULONG length)
{
    target = allocated<OCTET_STRING_t>(context);
    ISO24727_ASN1::check(context.setOctetString(*target, bytes, length), context);
}

void setBoolean(ISO24727_ASN1::OSSC &context, BOOLEAN_t *&target, bool value)
{
    target = allocated<BOOLEAN_t>(context);
    *target = value ? 1 : 0;
}

bool isOneZeroByte(const P11Attribute &attribute)
{
    return attribute.getLength() == 1 && attribute.getValue()[0] == 0;
}

// A text attribute for the record. The object holds an empty text as one
// zero byte; the record gets an empty string for it.
void setText(ISO24727_ASN1::OSSC &context, const P11Object &object, CK_ATTRIBUTE_TYPE type, OCTET_STRING_t *&target)
{
    const auto attribute = object.getAttribute(type);
    if (!attribute)
        return;
    if (isOneZeroByte(*attribute))
        setOctets(context, target, nullptr, 0);
    else
        setOctets(context, target, attribute->getValue(), attribute->getLength());
}

// The DER length octets of a content length.
void appendLength(std::vector<CK_BYTE> &out, std::size_t length)
{
    if (length < 0x80) {
        out.push_back(static_cast<CK_BYTE>(length));
        return;
    }
    std::vector<CK_BYTE> digits;
    for (std::size_t n = length; n != 0; n >>= 8)
        digits.insert(digits.begin(), static_cast<CK_BYTE>(n & 0xFF));
    out.push_back(static_cast<CK_BYTE>(0x80 | digits.size()));
    out.insert(out.end(), digits.begin(), digits.end());
}

// The content octets of a DER value of the tag, or none when the bytes are
// not exactly one such value.
bool derContent(const CK_BYTE *bytes, std::size_t length, CK_BYTE tag, std::size_t &offset, std::size_t &size)
{
    if (length < 2 || bytes[0] != tag)
        return false;
    std::size_t at = 2, content = bytes[1];
    if (content & 0x80) {
        const std::size_t count = content & 0x7F;
        if (count == 0 || count > sizeof(std::size_t) || length < 2 + count || bytes[2] == 0)
            return false;
        content = 0;
        for (std::size_t i = 0; i < count; ++i)
            content = (content << 8) | bytes[2 + i];
        if (content < 0x80)
            return false;
        at += count;
    }
    if (content != length - at)
        return false;
    offset = at;
    size = content;
    return true;
}

// Attribute entries collected in order and set on an object at once.
class Entries
{
public:
    void add(CK_ATTRIBUTE_TYPE type, std::vector<CK_BYTE> bytes) { values_.emplace_back(type, std::move(bytes)); }
    void add(CK_ATTRIBUTE_TYPE type, const unsigned char *bytes, std::size_t length)
    {
        add(type, std::vector<CK_BYTE>(bytes, bytes + length));
    }
    void addULong(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
    {
        const auto *bytes = reinterpret_cast<const CK_BYTE *>(&value);
        add(type, bytes, sizeof value);
    }
    void addBool(CK_ATTRIBUTE_TYPE type, bool value) { add(type, {static_cast<CK_BYTE>(value ? CK_TRUE : CK_FALSE)}); }
    void setOn(P11Object &object)
    {
        std::vector<CK_ATTRIBUTE> entries;
        for (auto &value : values_)
            entries.push_back({value.first, value.second.empty() ? nullptr : value.second.data(),
                               static_cast<CK_ULONG>(value.second.size())});
        object.setAttributes(entries.data(), static_cast<CK_ULONG>(entries.size()), false);
    }

private:
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::vector<CK_BYTE>>> values_;
};

// A DER INTEGER of the content octets.
std::vector<CK_BYTE> derInteger(const CK_BYTE *content, std::size_t length)
{
    std::vector<CK_BYTE> der{0x02};
    appendLength(der, length);
    der.insert(der.end(), content, content + length);
    return der;
}

// A record's OCTET STRING with bytes, or none.
bool hasBytes(const OCTET_STRING_t *field)
{
    return field != nullptr && field->size > 0 && field->buf != nullptr;
}

// One field of a parsed certificate, asked for its length first.
using CertificateGetter = unsigned int (X509Certificate::*)(unsigned char *, unsigned int *);
std::vector<CK_BYTE> certificateField(X509Certificate &certificate, CertificateGetter getter)
{
    unsigned int length = 0;
    if ((certificate.*getter)(nullptr, &length) != 0 || length == 0)
        return {};
    std::vector<CK_BYTE> bytes(length);
    if ((certificate.*getter)(bytes.data(), &length) != 0)
        return {};
    bytes.resize(length);
    return bytes;
}

void setBytes(ISO24727_ASN1::OSSC &context, OCTET_STRING_t *&target, const std::vector<CK_BYTE> &bytes)
{
    setOctets(context, target, bytes.data(), static_cast<CK_ULONG>(bytes.size()));
}

} // namespace

std::string IsoObjectAttributes::createObjectName(const P11Object &object, const std::set<std::string> &listed)
{
    const auto id = object.getAttribute(CKA_ID);
    if (id && id->hasValue() && !isOneZeroByte(*id))
        return std::string(reinterpret_cast<const char *>(id->getValue()), id->getLength());
    if (!object.getCardName().empty())
        return object.getCardName();
    cryptoapi::SecureRandom random;
    std::string name;
    do {
        unsigned char r[6];
        random.nextBytes(r, sizeof r);
        char text[14];
        std::snprintf(text, sizeof text, "tarv_%02X%02X%02X%02X", r[4], r[5], r[2], r[3]);
        name = text;
    } while (listed.count(name) != 0);
    return name;
}

void IsoObjectAttributes::setDataP11Attribs(const P11Object &object, ISO24727_ASN1::OSSC &context,
                                            asn1_PKCS11_ATTRIBUTES_t &record)
{
    record.Class = allocated<long>(context);
    *record.Class = static_cast<long>(CKO_DATA);
    setBoolean(context, record.token, true);
    setBoolean(context, record.Private, object.isAttributeTrue(CKA_PRIVATE));
    setBoolean(context, record.modifiable, object.isAttributeTrue(CKA_MODIFIABLE));
    setText(context, object, CKA_APPLICATION, record.application);
    if (const auto oid = object.getAttribute(CKA_OBJECT_ID)) {
        // The record holds an OBJECT IDENTIFIER: the content octets of a
        // DER value, any other bytes as given.
        std::size_t offset = 0, size = oid->getLength();
        derContent(oid->getValue(), oid->getLength(), 0x06, offset, size);
        record.objectId = allocated<OBJECT_IDENTIFIER_t>(context);
        if (size != 0) {
            record.objectId->buf = context.copy(oid->getValue() + offset, size);
            if (record.objectId->buf == nullptr)
                ISO24727_ASN1::check(ISO24727_ASN1::OUT_OF_MEMORY, context);
        }
        record.objectId->size = static_cast<int>(size);
    }
    setText(context, object, CKA_LABEL, record.label);
    if (const auto subject = object.getAttribute(CKA_SUBJECT))
        setOctets(context, record.subject, subject->getValue(), subject->getLength());
    if (const auto id = object.getAttribute(CKA_ID))
        setOctets(context, record.id, id->getValue(), id->getLength());
    else if (!object.getCardName().empty())
        setOctets(context, record.id, reinterpret_cast<const CK_BYTE *>(object.getCardName().data()),
                  object.getCardName().size());
}

void IsoObjectAttributes::setCertP11Attribs(const P11Object &object, ISO24727_ASN1::OSSC &context,
                                            asn1_PKCS11_ATTRIBUTES_t &record)
{
    const auto value = object.getValidValue();
    X509Certificate certificate;
    if (certificate.SetBuffer(value->getValue(), static_cast<unsigned int>(value->getLength()), 2) != 0)
        P11_THROW(CKR_GENERAL_ERROR);
    const std::vector<CK_BYTE> issuer = certificateField(certificate, &X509Certificate::GetIssuer);
    const std::vector<CK_BYTE> serial = certificateField(certificate, &X509Certificate::GetSerialBuffer);
    const std::vector<CK_BYTE> subject = certificateField(certificate, &X509Certificate::GetSubject);

    record.Class = allocated<long>(context);
    *record.Class = static_cast<long>(CKO_CERTIFICATE);
    setBoolean(context, record.token, true);
    record.certificateType = allocated<long>(context);
    const CK_CERTIFICATE_TYPE type = object.getCertificateType();
    *record.certificateType =
        type == P11Object::kNoValue ? ISO24727_ASN1::certificateType_CKC_X_509 : static_cast<long>(type);
    // Only a one-byte CK_BBOOL of either value is written.
    for (const auto &flag :
         {std::make_pair(CKA_PRIVATE, &record.Private), std::make_pair(CKA_MODIFIABLE, &record.modifiable)})
        if (object.isAttributeTrue(flag.first) || object.isAttributeFalse(flag.first))
            setBoolean(context, *flag.second, object.isAttributeTrue(flag.first));
    setText(context, object, CKA_LABEL, record.label);

    const struct {
        CK_ATTRIBUTE_TYPE type;
        const std::vector<CK_BYTE> &fromCertificate;
        OCTET_STRING_t *&field;
    } names[] = {{CKA_SUBJECT, subject, record.subject}, {CKA_ISSUER, issuer, record.issuer}};
    for (const auto &name : names) {
        if (const auto own = object.getAttribute(name.type))
            setOctets(context, name.field, own->getValue(), own->getLength());
        else if (!name.fromCertificate.empty())
            setBytes(context, name.field, name.fromCertificate);
    }
    if (const auto own = object.getAttribute(CKA_SERIAL_NUMBER)) {
        // The record holds the INTEGER's content octets.
        std::size_t offset = 0, size = own->getLength();
        derContent(own->getValue(), own->getLength(), 0x02, offset, size);
        setOctets(context, record.serialNumber, own->getValue() + offset, static_cast<CK_ULONG>(size));
    } else if (!serial.empty()) {
        setBytes(context, record.serialNumber, serial);
    }

    if (const auto id = object.getAttribute(CKA_ID))
        setOctets(context, record.id, id->getValue(), id->getLength());
    else if (!object.getCardName().empty())
        setOctets(context, record.id, reinterpret_cast<const CK_BYTE *>(object.getCardName().data()),
                  object.getCardName().size());
    else
        P11_THROW(CKR_GENERAL_ERROR);
}

void IsoObjectAttributes::setDataObjectTemplate(P11Object &object, const std::string &dsiName, const qv::Buffer &value,
                                                const asn1_PKCS11_ATTRIBUTES_t &record)
{
    Entries entries;
    entries.addULong(CKA_CLASS, CKO_DATA);
    // An empty value DSI gives no CKA_VALUE: an attribute holds bytes.
    if (!value.empty())
        entries.add(CKA_VALUE, value.data(), value.size());
    entries.addBool(CKA_TOKEN, true);
    if (record.Private != nullptr)
        entries.addBool(CKA_PRIVATE, *record.Private != 0);
    if (record.modifiable != nullptr)
        entries.addBool(CKA_MODIFIABLE, *record.modifiable != 0);
    if (hasBytes(record.id))
        entries.add(CKA_ID, record.id->buf, static_cast<std::size_t>(record.id->size));
    else
        entries.add(CKA_ID, reinterpret_cast<const unsigned char *>(dsiName.data()), dsiName.size());
    const struct {
        CK_ATTRIBUTE_TYPE type;
        const OCTET_STRING_t *field;
    } texts[] = {{CKA_LABEL, record.label}, {CKA_SUBJECT, record.subject}, {CKA_APPLICATION, record.application}};
    for (const auto &text : texts)
        if (hasBytes(text.field))
            entries.add(text.type, text.field->buf, static_cast<std::size_t>(text.field->size));
    if (record.objectId != nullptr && record.objectId->size > 0 && record.objectId->buf != nullptr) {
        // CKA_OBJECT_ID is the DER encoding of the identifier.
        const auto size = static_cast<std::size_t>(record.objectId->size);
        std::vector<CK_BYTE> der{0x06};
        appendLength(der, size);
        der.insert(der.end(), record.objectId->buf, record.objectId->buf + size);
        entries.add(CKA_OBJECT_ID, std::move(der));
    }
    entries.setOn(object);
}

void IsoObjectAttributes::setCertObjectTemplate(const P11ObjectSearchBase &objects, P11Object &object,
                                                const std::string &dsiName, const qv::Buffer &value,
                                                const asn1_PKCS11_ATTRIBUTES_t &record, IdTable &ids)
{
    Entries entries;
    entries.addULong(CKA_CLASS, CKO_CERTIFICATE);
    if (!value.empty())
        entries.add(CKA_VALUE, value.data(), value.size());
    entries.addBool(CKA_TOKEN, true);
    entries.addULong(CKA_CERTIFICATE_TYPE,
                     record.certificateType != nullptr ? static_cast<CK_ULONG>(*record.certificateType) : CKC_X_509);

    const std::string idText = hasBytes(record.id) ? std::string(reinterpret_cast<const char *>(record.id->buf),
                                                                 static_cast<std::size_t>(record.id->size))
                                                   : dsiName;
    std::vector<CK_BYTE> containerName;
    if (const auto key = objects.findObjectByName(idText, CKO_PUBLIC_KEY))
        if (const auto name = key->getAttribute(CKA_TARVO_TEXT))
            containerName.assign(name->getValue(), name->getValue() + name->getLength());
    entries.add(CKA_TARVO_TEXT, std::move(containerName));

    if (record.Private != nullptr)
        entries.addBool(CKA_PRIVATE, *record.Private != 0);
    if (record.modifiable != nullptr)
        entries.addBool(CKA_MODIFIABLE, *record.modifiable != 0);
    entries.add(CKA_ID, reinterpret_cast<const unsigned char *>(idText.data()), idText.size());
    ids[dsiName] = idText;

    if (hasBytes(record.label))
        entries.add(CKA_LABEL, record.label->buf, static_cast<std::size_t>(record.label->size));
    const bool subject = hasBytes(record.subject), serial = hasBytes(record.serialNumber),
               issuer = hasBytes(record.issuer);
    if (subject)
        entries.add(CKA_SUBJECT, record.subject->buf, static_cast<std::size_t>(record.subject->size));
    if (serial)
        entries.add(CKA_SERIAL_NUMBER,
                    derInteger(record.serialNumber->buf, static_cast<std::size_t>(record.serialNumber->size)));
    if (issuer)
        entries.add(CKA_ISSUER, record.issuer->buf, static_cast<std::size_t>(record.issuer->size));
    if (!subject || !serial || !issuer) {
        X509Certificate certificate;
        if (certificate.SetBuffer(value.data(), static_cast<unsigned int>(value.size()), 2) != 0)
            P11_THROW(CKR_FUNCTION_FAILED);
        // An attribute holds bytes: an issuer the certificate lacks stays out.
        std::vector<CK_BYTE> fromCertificate = certificateField(certificate, &X509Certificate::GetIssuer);
        if (!issuer && !fromCertificate.empty())
            entries.add(CKA_ISSUER, std::move(fromCertificate));
        if (!serial) {
            const std::vector<CK_BYTE> content = certificateField(certificate, &X509Certificate::GetSerialBuffer);
            entries.add(CKA_SERIAL_NUMBER, derInteger(content.data(), content.size()));
        }
        if (!subject)
            entries.add(CKA_SUBJECT, certificateField(certificate, &X509Certificate::GetSubject));
    }
    entries.setOn(object);
}

std::shared_ptr<P11Object> IsoObjectAttributes::parseDSIObject(const P11ObjectSearchBase &objects,
                                                               const std::string &dsiName,
                                                               const qv::Buffer &recordBytes, const qv::Buffer &value,
                                                               const std::string &valueDataSet, IdTable &ids)
{
    const bool certificate = valueDataSet == kCertificates;
    if (!certificate && valueDataSet != kPublicData && valueDataSet != kPrivateData)
        return nullptr;
    try {
        ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
        asn1_PKCS11_ATTRIBUTES_t *record = nullptr;
        if (context.decode(ISO24727_ASN1::pkcs11Attributes_PDU, recordBytes.data(), recordBytes.size(), record) != 0 ||
            record == nullptr)
            return nullptr;
        auto object = std::make_shared<P11Object>();
        object->setCardName(dsiName);
        object->setCardContainer(valueDataSet);
        if (certificate)
            setCertObjectTemplate(objects, *object, dsiName, value, *record, ids);
        else
            setDataObjectTemplate(*object, dsiName, value, *record);
        return object;
    } catch (const ISO24727_ASN1::OSSException &) {
        // A record the codec cannot read hides its object.
        return nullptr;
    }
}

namespace
{

// A failing card call: the token's mapping, or the plain table when the
// object belongs to no token any more.
[[noreturn]] void raiseCardFailure(iso24727ReturnCode code, P11Token *token)
{
    P11_THROW(token != nullptr ? token->convertReturnCode(code) : P11Token::translateReturnCode(code));
}

std::shared_ptr<P11Token> tokenOf(const P11Object &object)
{
    return object.getOwningToken().lock();
}

void selectDataSet(unsigned long handle, const std::string &dataSet, P11Token *token)
{
    std::string name = dataSet;
    const iso24727ReturnCode rc = DataSetSelect(handle, &name[0]);
    if (rc != API_OK)
        raiseCardFailure(rc, token);
}

bool isPrivate(const P11Object &object)
{
    return object.isAttributeTrue(CKA_PRIVATE);
}

const char *valueDataSetOf(const P11Object &object)
{
    return isPrivate(object) ? IsoObjectAttributes::kPrivateData : IsoObjectAttributes::kPublicData;
}

// Whether createObjectName will draw a name.
bool needsGeneratedName(const P11Object &object)
{
    const auto id = object.getAttribute(CKA_ID);
    return !(id && id->hasValue() && !isOneZeroByte(*id)) && object.getCardName().empty();
}

// The card name of a new object; a drawn name is checked against the DSIs
// the value data set lists.
std::string newCardName(const P11Object &object, unsigned long handle, const std::string &dataSet, P11Token *token)
{
    std::set<std::string> listed;
    if (needsGeneratedName(object)) {
        selectDataSet(handle, dataSet, token);
        std::vector<std::string> names;
        const iso24727ReturnCode rc = DSIList_dnt(handle, &names);
        if (rc != API_OK)
            raiseCardFailure(rc, token);
        listed.insert(names.begin(), names.end());
    }
    return IsoObjectAttributes::createObjectName(object, listed);
}

// A new object that could not be completed: its token takes it away,
// which deletes its value DSI (and with it the record). A failure there is
// not reported; the first failure is.
void undoNewObject(const std::shared_ptr<P11Object> &object)
{
    if (const auto token = tokenOf(*object)) {
        try {
            token->removeObject(object);
        } catch (...) {
        }
    }
}

// Encodes a record filled by `fill` and writes it under the card name.
template <class Fill> void storeRecord(P11Object &object, unsigned long handle, const std::string &dataSet, Fill &&fill)
{
    ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
    auto *record = allocated<asn1_PKCS11_ATTRIBUTES_t>(context);
    fill(context, *record);
    ISO24727_ASN1::Encoded encoded;
    ISO24727_ASN1::check(context.encode(ISO24727_ASN1::pkcs11Attributes_PDU, record, encoded), context);
    const auto token = tokenOf(object);
    IsoObjectAttributes::storeDSItoToken(encoded.value, static_cast<CK_ULONG>(encoded.length), handle, dataSet,
                                         object.getCardName(), false, token.get());
}

} // namespace

void IsoObjectAttributes::storeDSItoToken(const CK_BYTE *data, CK_ULONG length, unsigned long handle,
                                          const std::string &dataSet, const std::string &dsiName, bool create,
                                          P11Token *token)
{
    selectDataSet(handle, dataSet, token);
    if (dataSet == kPublicDataAttributes || dataSet == kPrivateDataAttributes)
        create = false;
    const tagOctetString content{const_cast<CK_BYTE *>(data), static_cast<uint32_t>(length)};
    const iso24727ReturnCode rc =
        create ? DSICreate_dnt(handle, dsiName, &content) : DSIWrite_dnt(handle, dsiName, &content);
    if (rc != API_OK)
        raiseCardFailure(rc, token);
}

void IsoObjectAttributes::storeDataP11Attribs(P11Object &object, unsigned long handle, bool)
{
    // The record of a data object is always written (see storeDSItoToken).
    storeRecord(object, handle, isPrivate(object) ? kPrivateDataAttributes : kPublicDataAttributes,
                [&](ISO24727_ASN1::OSSC &context, asn1_PKCS11_ATTRIBUTES_t &record) {
                    setDataP11Attribs(object, context, record);
                });
}

void IsoObjectAttributes::storeNewDataObject(const std::shared_ptr<P11Object> &object, unsigned long handle)
{
    const auto token = tokenOf(*object);
    const std::string dataSet = valueDataSetOf(*object);
    // No card call for an object that cannot be stored.
    const auto value = object->getValidValue();
    object->setCardName(newCardName(*object, handle, dataSet, token.get()));
    object->setCardContainer(dataSet);
    storeDSItoToken(value->getValue(), value->getLength(), handle, dataSet, object->getCardName(), true, token.get());
    try {
        storeDataP11Attribs(*object, handle, true);
    } catch (...) {
        undoNewObject(object);
        throw;
    }
}

void IsoObjectAttributes::storeValue(P11Object &object, unsigned long handle, const CK_ATTRIBUTE *pTemplate,
                                     CK_ULONG count)
{
    if (object.getObjectClass() == CKO_CERTIFICATE)
        return;
    const auto token = tokenOf(object);
    for (CK_ULONG i = 0; i < count; ++i) {
        if (pTemplate[i].type != CKA_VALUE)
            continue;
        const std::string dataSet = valueDataSetOf(object);
        object.setCardContainer(dataSet);
        storeDSItoToken(static_cast<const CK_BYTE *>(pTemplate[i].pValue), pTemplate[i].ulValueLen, handle, dataSet,
                        object.getCardName(), false, token.get());
    }
}

void IsoObjectAttributes::storeAttributesToToken(P11Object &object, unsigned long handle, const CK_ATTRIBUTE *pTemplate,
                                                 CK_ULONG count)
{
    switch (object.getObjectClass()) {
    case CKO_DATA:
        storeValue(object, handle, pTemplate, count);
        storeDataP11Attribs(object, handle, false);
        return;
    case CKO_CERTIFICATE:
        storeValue(object, handle, pTemplate, count);
        storeCertP11Attribs(object, handle);
        return;
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY:
        // Keys keep their attributes in their DID; their storage comes with
        // the key records.
        P11_THROW(CKR_FUNCTION_NOT_SUPPORTED);
    default:
        P11_THROW(CKR_TOKEN_WRITE_PROTECTED);
    }
}

void IsoObjectAttributes::storeCertP11Attribs(P11Object &object, unsigned long handle)
{
    storeRecord(object, handle, kCertificateAttributes,
                [&](ISO24727_ASN1::OSSC &context, asn1_PKCS11_ATTRIBUTES_t &record) {
                    setCertP11Attribs(object, context, record);
                });
}

void IsoObjectAttributes::storeNewCertificate(const std::shared_ptr<P11Object> &object, unsigned long handle)
{
    const auto token = tokenOf(*object);
    const auto value = object->getValidValue();
    object->setCardName(newCardName(*object, handle, kCertificates, token.get()));
    object->setCardContainer(kCertificates);
    storeDSItoToken(value->getValue(), value->getLength(), handle, kCertificates, object->getCardName(), true,
                    token.get());
    try {
        storeCertP11Attribs(*object, handle);
    } catch (...) {
        undoNewObject(object);
        throw;
    }
}

} // namespace pkcs11
