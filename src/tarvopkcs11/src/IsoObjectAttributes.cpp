/*
 * Turns PKCS#11 objects into the ASN.1 forms a smart card service stores, and back. A data object
 * or certificate is two entries under one card name, its value and an encoded attribute record; an
 * RSA key is part of a crypto marker held by a DID. Stores fill a record in a codec context,
 * encode it and pass it to a DSI or DID call; reads decode it into an Entries list that is set on
 * a P11Object at once. For data objects and certificates the value is written first, then the
 * record, which is then read back so that memory matches the card.
 */
#include "IsoObjectAttributes.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "P11Exception.h"
#include "P11Object.h"
#include "P11ObjectSearchBase.h"
#include "P11Token.h"
#include "certcodec/X509Certificate.h"
#include "cryptoapi/SecureRandom.h"
#include "hubclient/iso24727.h"
#include "qv/Log.h"

namespace pkcs11
{

namespace
{

// Callers dereference the result without a test, so a null allocation goes to check with
// OUT_OF_MEMORY, which is relied on to throw. They also fill in just the members they need and
// count on the memory coming back zeroed: an optional field left alone must read as null, which
// means absent. The memory belongs to the context, and nothing here frees it piece by piece.
template <class T> T *allocated(ISO24727_ASN1::OSSC &context)
{
    T *value = context.allocate<T>();
    if (value == nullptr)
        ISO24727_ASN1::check(ISO24727_ASN1::OUT_OF_MEMORY, context);
    return value;
}

// Makes the optional field present and fills it. With a null pointer and length 0 the field is
// present but empty, which the record keeps apart from a target left null, meaning no such
// attribute.
void setOctets(ISO24727_ASN1::OSSC &context, OCTET_STRING_t *&target, const CK_BYTE *bytes, CK_ULONG length)
{
    target = allocated<OCTET_STRING_t>(context);
    ISO24727_ASN1::check(context.setOctetString(*target, bytes, length), context);
}

// The flag is a pointer in the record, so there are three states: null for not given, 0 for FALSE
// and 1 for TRUE. Calling this with false is therefore not the same as leaving the call out.
void setBoolean(ISO24727_ASN1::OSSC &context, BOOLEAN_t *&target, bool value)
{
    target = allocated<BOOLEAN_t>(context);
    *target = value ? 1 : 0;
}

// The length is tested first, so the byte is read only when there is one. The value 00 matches; 00
// 00 and the digit 30 do not, and neither does a value with no bytes.
bool isOneZeroByte(const P11Attribute &attribute)
{
    return attribute.getLength() == 1 && attribute.getValue()[0] == 0;
}

// A text attribute for the record. The object holds an empty text as one
// zero byte; the record gets an empty string for it.
void setText(ISO24727_ASN1::OSSC &context, const P11Object &object, CK_ATTRIBUTE_TYPE type, OCTET_STRING_t *&target)
{
    // An object without the attribute leaves the field null, so that addText later gives no
    // attribute back. Absent and empty texts stay apart on the way out and on the way in.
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
    // The short form: a length below 128 is its own single octet, so 20 becomes 14 in hex.
    if (length < 0x80) {
        out.push_back(static_cast<CK_BYTE>(length));
        return;
    }
    std::vector<CK_BYTE> digits;
    // The low byte is taken off in each pass and put in front, which leaves the digits with the
    // highest first and no leading zero. For 300, which is 012C in hex, the first pass gives 2C
    // and the second 01 2C.
    for (std::size_t n = length; n != 0; n >>= 8)
        digits.insert(digits.begin(), static_cast<CK_BYTE>(n & 0xFF));
    // The first octet of the long form has its top bit set and counts the digits that follow, so
    // 300 is written as 82 01 2C. The length is at least 128 here, so there is at least one digit.
    out.push_back(static_cast<CK_BYTE>(0x80 | digits.size()));
    out.insert(out.end(), digits.begin(), digits.end());
}

// Attribute entries collected in order and set on an object at once.
class Entries
{
public:
    // Order is kept and a type added twice stays in the list twice. The key readers depend on
    // this: they add a default such as CKA_LOCAL first and let the access flags give the same type
    // again, so the later entry has to win when the list is set.
    void add(CK_ATTRIBUTE_TYPE type, std::vector<CK_BYTE> bytes) { values_.emplace_back(type, std::move(bytes)); }
    // The bytes are copied, so the list may outlive the decoded record or string they came from.
    void add(CK_ATTRIBUTE_TYPE type, const unsigned char *bytes, std::size_t length)
    {
        add(type, std::vector<CK_BYTE>(bytes, bytes + length));
    }
    void addULong(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
    {
        // The value is stored in the host's own byte order and at the width of CK_ULONG, the form
        // in which PKCS#11 passes such attributes in memory. It is not a form for the card.
        const auto *bytes = reinterpret_cast<const CK_BYTE *>(&value);
        add(type, bytes, sizeof value);
    }
    void addBool(CK_ATTRIBUTE_TYPE type, bool value) { add(type, {static_cast<CK_BYTE>(value ? CK_TRUE : CK_FALSE)}); }
    void setOn(P11Object &object)
    {
        // These entries point into the byte vectors of values_, so nothing may be added to the
        // list until setAttributes has returned. A value with no bytes is passed as a null pointer
        // with length 0, not as whatever data() gives for an empty vector.
        std::vector<CK_ATTRIBUTE> entries;
        for (auto &value : values_)
            entries.push_back({value.first, value.second.empty() ? nullptr : value.second.data(),
                               static_cast<CK_ULONG>(value.second.size())});
        object.setAttributes(entries.data(), static_cast<CK_ULONG>(entries.size()), false);
    }

private:
    // Owns the attribute bytes; the CK_ATTRIBUTE array made in setOn merely borrows them.
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::vector<CK_BYTE>>> values_;
};

// A DER INTEGER of the content octets.
std::vector<CK_BYTE> derInteger(const CK_BYTE *content, std::size_t length)
{
    // Puts the tag and length in front of content that is taken as it stands: 01 00 01 becomes 02
    // 03 01 00 01. No sign octet is added or removed, so the caller must pass octets that are
    // already valid INTEGER content.
    std::vector<CK_BYTE> der{0x02};
    appendLength(der, length);
    der.insert(der.end(), content, content + length);
    return der;
}

// A record's OCTET STRING with bytes, or none.
bool hasBytes(const OCTET_STRING_t *field)
{
    // The size is a signed int in the codec's structure, and a field can be present without
    // content. Callers rely on this test before they cast the size to an unsigned type and read
    // the buffer.
    return field != nullptr && field->size > 0 && field->buf != nullptr;
}

// One field of a parsed certificate, asked for its length first.
using CertificateGetter = unsigned int (X509Certificate::*)(unsigned char *, unsigned int *);
// The first call passes no buffer and just learns the length; the second fills a buffer of that
// size. A failing getter and a field of length 0 both give an empty vector, so callers treat the
// two alike, as a field the certificate does not have.
std::vector<CK_BYTE> certificateField(X509Certificate &certificate, CertificateGetter getter)
{
    unsigned int length = 0;
    if ((certificate.*getter)(nullptr, &length) != 0 || length == 0)
        return {};
    std::vector<CK_BYTE> bytes(length);
    if ((certificate.*getter)(bytes.data(), &length) != 0)
        return {};
    // The second call reports the length again and may write fewer bytes than were reserved, so
    // the vector is cut to what was really filled.
    bytes.resize(length);
    return bytes;
}

void setBytes(ISO24727_ASN1::OSSC &context, OCTET_STRING_t *&target, const std::vector<CK_BYTE> &bytes)
{
    setOctets(context, target, bytes.data(), static_cast<CK_ULONG>(bytes.size()));
}

// A text of a record read back: an empty one is one zero byte, as the
// object that stored it holds it.
void addText(Entries &entries, CK_ATTRIBUTE_TYPE type, const OCTET_STRING_t *field)
{
    // A null field means the record never had the text, and the object then gets no attribute at
    // all. This is the counterpart of the early return in setText.
    if (field == nullptr)
        return;
    if (field->size > 0 && field->buf != nullptr)
        entries.add(type, field->buf, static_cast<std::size_t>(field->size));
    else
        entries.add(type, {0});
}

} // namespace

// Picks the name by rank: a usable CKA_ID, then a card name the object has already, then a drawn
// one. The set of listed names matters for the drawn name alone; the first two are returned
// without looking at it. A change to this ranking must be made in needsGeneratedName as well.
std::string IsoObjectAttributes::createObjectName(const P11Object &object, const std::set<std::string> &listed)
{
    const auto id = object.getAttribute(CKA_ID);
    // The ID's bytes become the name unchanged, with the length given, so zero bytes inside a
    // longer ID survive. A single zero byte counts as no ID and falls through to the next choice.
    if (id && id->hasValue() && !isOneZeroByte(*id))
        return std::string(reinterpret_cast<const char *>(id->getValue()), id->getLength());
    if (!object.getCardName().empty())
        return object.getCardName();
    cryptoapi::SecureRandom random;
    std::string name;
    // Draws again for as long as the name is taken. With an empty set the first draw is accepted,
    // so a caller that wants a check must pass the names from the card.
    do {
        unsigned char r[6];
        random.nextBytes(r, sizeof r);
        // Room for the five characters of the prefix, eight hex digits and the terminating zero.
        char text[14];
        // Four of the six random bytes go into the name, in the order 4, 5, 2, 3. If r held 01 02
        // 03 04 05 06, the name would be tarv_05060304.
        std::snprintf(text, sizeof text, "tarv_%02X%02X%02X%02X", r[4], r[5], r[2], r[3]);
        name = text;
    } while (listed.count(name) != 0);
    return name;
}

// Fills a record from the object's own attributes. Class, token, private and modifiable are
// written in every case; the other fields stay null when the object lacks the attribute. The
// inverse is setDataObjectTemplate, so a field added here needs its reading there, and its type in
// keptOnCard.
void IsoObjectAttributes::setDataP11Attribs(const P11Object &object, ISO24727_ASN1::OSSC &context,
                                            asn1_PKCS11_ATTRIBUTES_t &record)
{
    record.Class = allocated<long>(context);
    *record.Class = static_cast<long>(CKO_DATA);
    // Written as true whatever the object says about CKA_TOKEN, since a record on the card
    // describes a token object. An object without CKA_PRIVATE is recorded as not private in the
    // next line.
    setBoolean(context, record.token, true);
    setBoolean(context, record.Private, object.isAttributeTrue(CKA_PRIVATE));
    // PKCS#11's default when the object has none: the card entry's
    // modifiable flag follows the record.
    setBoolean(context, record.modifiable, !object.isAttributeFalse(CKA_MODIFIABLE));
    setText(context, object, CKA_APPLICATION, record.application);
    if (const auto oid = object.getAttribute(CKA_OBJECT_ID)) {
        // The record holds an OBJECT IDENTIFIER: the content octets of a
        // DER value, any other bytes as given.
        std::size_t offset = 0, size = oid->getLength();
        // Offset and size start out as the whole value, which is what remains when the bytes are
        // not a DER value with tag 06. For 06 03 2A 03 04 the offset becomes 2 and the size 3, so
        // the record gets 2A 03 04.
        derContent(oid->getValue(), oid->getLength(), 0x06, offset, size);
        record.objectId = allocated<OBJECT_IDENTIFIER_t>(context);
        // The content is copied into the context so that the record does not point into the
        // object's attribute. An empty value skips the copy, leaving a present field of size 0,
        // which the reader takes as no identifier.
        if (size != 0) {
            record.objectId->buf = context.copy(oid->getValue() + offset, size);
            if (record.objectId->buf == nullptr)
                ISO24727_ASN1::check(ISO24727_ASN1::OUT_OF_MEMORY, context);
        }
        record.objectId->size = static_cast<int>(size);
    }
    setText(context, object, CKA_LABEL, record.label);
    // The subject goes through setOctets and not setText, so a single zero byte is kept as that
    // byte and not turned into an empty string.
    if (const auto subject = object.getAttribute(CKA_SUBJECT))
        setOctets(context, record.subject, subject->getValue(), subject->getLength());
    // Without a CKA_ID the card name stands in for it. If that is empty too, the field stays null,
    // and the reader then uses the name of the DSI.
    if (const auto id = object.getAttribute(CKA_ID))
        setOctets(context, record.id, id->getValue(), id->getLength());
    else if (!object.getCardName().empty())
        setOctets(context, record.id, reinterpret_cast<const CK_BYTE *>(object.getCardName().data()),
                  object.getCardName().size());
}

// Attributes the object holds itself take precedence, and the parsed certificate fills the gaps
// for subject, issuer and serial number. An object with neither a CKA_ID nor a card name is
// refused at the end, where a data object would simply get no id field. The inverse is
// setCertObjectTemplate.
void IsoObjectAttributes::setCertP11Attribs(const P11Object &object, ISO24727_ASN1::OSSC &context,
                                            asn1_PKCS11_ATTRIBUTES_t &record)
{
    const auto value = object.getValidValue();
    X509Certificate certificate;
    // The value is parsed even when the object holds all three names itself, so bytes that do not
    // parse as a certificate end in CKR_GENERAL_ERROR and no record is written for them.
    if (certificate.SetBuffer(value->getValue(), static_cast<unsigned int>(value->getLength()), 2) != 0)
        P11_THROW(CKR_GENERAL_ERROR);
    // An empty vector here means the certificate gave no such field. These vectors must live until
    // the table further down has been worked through, as it holds references to two of them.
    const std::vector<CK_BYTE> issuer = certificateField(certificate, &X509Certificate::GetIssuer);
    const std::vector<CK_BYTE> serial = certificateField(certificate, &X509Certificate::GetSerialBuffer);
    const std::vector<CK_BYTE> subject = certificateField(certificate, &X509Certificate::GetSubject);

    record.Class = allocated<long>(context);
    *record.Class = static_cast<long>(CKO_CERTIFICATE);
    setBoolean(context, record.token, true);
    record.certificateType = allocated<long>(context);
    // A missing CKA_CERTIFICATE_TYPE shows up as kNoValue and is recorded as X.509; another type
    // goes into the record as it is.
    const CK_CERTIFICATE_TYPE type = object.getCertificateType();
    *record.certificateType =
        type == P11Object::kNoValue ? ISO24727_ASN1::certificateType_CKC_X_509 : static_cast<long>(type);
    // Only a one-byte CK_BBOOL of either value is written.
    for (const auto &flag :
         {std::make_pair(CKA_PRIVATE, &record.Private), std::make_pair(CKA_MODIFIABLE, &record.modifiable)})
        if (object.isAttributeTrue(flag.first) || object.isAttributeFalse(flag.first))
            setBoolean(context, *flag.second, object.isAttributeTrue(flag.first));
    setText(context, object, CKA_LABEL, record.label);

    // Pairs the attribute type with the certificate's own bytes and the record field to fill. The
    // field is a reference to the record's pointer, so setOctets puts its new string straight into
    // the record.
    const struct {
        CK_ATTRIBUTE_TYPE type;
        const std::vector<CK_BYTE> &fromCertificate;
        OCTET_STRING_t *&field;
    } names[] = {{CKA_SUBJECT, subject, record.subject}, {CKA_ISSUER, issuer, record.issuer}};
    for (const auto &name : names) {
        // An attribute the object has wins even when it is empty. The certificate's field is used
        // when the attribute is missing, and if that is empty as well the record field stays null.
        if (const auto own = object.getAttribute(name.type))
            setOctets(context, name.field, own->getValue(), own->getLength());
        else if (!name.fromCertificate.empty())
            setBytes(context, name.field, name.fromCertificate);
    }
    if (const auto own = object.getAttribute(CKA_SERIAL_NUMBER)) {
        // The record holds the INTEGER's content octets.
        std::size_t offset = 0, size = own->getLength();
        // A DER value 02 02 12 34 leads to the content 12 34; bytes that are not DER with tag 02
        // go in whole. Reading back puts the tag and length on again with derInteger, so the
        // object shows 02 02 12 34.
        derContent(own->getValue(), own->getLength(), 0x02, offset, size);
        setOctets(context, record.serialNumber, own->getValue() + offset, static_cast<CK_ULONG>(size));
    } else if (!serial.empty()) {
        // The certificate's serial bytes are used as content octets directly, without a search for
        // a DER header. The reader treats the same getter's result in the same way.
        setBytes(context, record.serialNumber, serial);
    }

    // The reader lists a certificate under this id, so the chain ends in an error and not in a
    // record without one. The card name is set before the record is written, so new certificates
    // have at least that.
    if (const auto id = object.getAttribute(CKA_ID))
        setOctets(context, record.id, id->getValue(), id->getLength());
    else if (!object.getCardName().empty())
        setOctets(context, record.id, reinterpret_cast<const CK_BYTE *>(object.getCardName().data()),
                  object.getCardName().size());
    else
        P11_THROW(CKR_GENERAL_ERROR);
}

// Builds the attributes from the record and the value read separately; the record itself holds no
// value. The entries are set on the object in one call at the end.
void IsoObjectAttributes::setDataObjectTemplate(P11Object &object, const std::string &dsiName, const qv::Buffer &value,
                                                const asn1_PKCS11_ATTRIBUTES_t &record)
{
    Entries entries;
    entries.addULong(CKA_CLASS, CKO_DATA);
    // An empty value DSI gives no CKA_VALUE: an attribute holds bytes.
    if (!value.empty())
        entries.add(CKA_VALUE, value.data(), value.size());
    entries.addBool(CKA_TOKEN, true);
    // A flag missing from the record adds no attribute, which a caller can tell from an explicit
    // FALSE.
    if (record.Private != nullptr)
        entries.addBool(CKA_PRIVATE, *record.Private != 0);
    if (record.modifiable != nullptr)
        entries.addBool(CKA_MODIFIABLE, *record.modifiable != 0);
    // An id that is missing or empty gives way to the DSI's name, so CKA_ID is part of the list in
    // either case.
    if (hasBytes(record.id))
        entries.add(CKA_ID, record.id->buf, static_cast<std::size_t>(record.id->size));
    else
        entries.add(CKA_ID, reinterpret_cast<const unsigned char *>(dsiName.data()), dsiName.size());
    addText(entries, CKA_LABEL, record.label);
    if (hasBytes(record.subject))
        entries.add(CKA_SUBJECT, record.subject->buf, static_cast<std::size_t>(record.subject->size));
    addText(entries, CKA_APPLICATION, record.application);
    // CKA_OBJECT_ID as the identifier's content octets: the form OpenSC's
    // clients (pkcs11-tool --application-id) give and read, so their value
    // comes back as given.
    if (record.objectId != nullptr && record.objectId->size > 0 && record.objectId->buf != nullptr)
        entries.add(CKA_OBJECT_ID, record.objectId->buf, static_cast<std::size_t>(record.objectId->size));
    entries.setOn(object);
}

// Builds the attributes of a certificate from its record, and from the certificate itself where
// the record falls short. Besides filling the object it writes to ids, which parseDIDObject
// consults later, so certificates must be parsed before the DIDs that are to share their IDs.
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

    // The ID the record names, or the DSI's name without one. The key lookup, CKA_ID and the ID
    // table below all use this one text, so the three cannot drift apart.
    const std::string idText = hasBytes(record.id) ? std::string(reinterpret_cast<const char *>(record.id->buf),
                                                                 static_cast<std::size_t>(record.id->size))
                                                   : dsiName;
    // Filled when a public key is found under the certificate's ID and carries CKA_TARVO_TEXT.
    // Otherwise the entry is still added, with no bytes.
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
    // Maps the certificate's card name to its ID. A DID of the same name then gives its keys this
    // ID, which is how a client matches a key to its certificate.
    ids[dsiName] = idText;

    addText(entries, CKA_LABEL, record.label);
    // Settled once, as the answers are needed twice: to copy what the record has, and then to
    // decide what must come from the certificate.
    const bool subject = hasBytes(record.subject), serial = hasBytes(record.serialNumber),
               issuer = hasBytes(record.issuer);
    if (subject)
        entries.add(CKA_SUBJECT, record.subject->buf, static_cast<std::size_t>(record.subject->size));
    // The record holds bare content octets while PKCS#11 wants a DER INTEGER, so 12 34 is given
    // out as 02 02 12 34.
    if (serial)
        entries.add(CKA_SERIAL_NUMBER,
                    derInteger(record.serialNumber->buf, static_cast<std::size_t>(record.serialNumber->size)));
    if (issuer)
        entries.add(CKA_ISSUER, record.issuer->buf, static_cast<std::size_t>(record.issuer->size));
    // The certificate is parsed just when the record lacks one of the three fields. A complete
    // record therefore gives an object without its value being looked at, while an incomplete one
    // with a value that does not parse raises CKR_FUNCTION_FAILED.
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

// Makes one object from a record and its value. The result is null for a data set that holds no
// values of this kind and for a record that cannot be decoded, so a caller reading a list has to
// test it and can go on with the next entry.
std::shared_ptr<P11Object> IsoObjectAttributes::parseDSIObject(const P11ObjectSearchBase &objects,
                                                               const std::string &dsiName,
                                                               const qv::Buffer &recordBytes, const qv::Buffer &value,
                                                               const std::string &valueDataSet, IdTable &ids)
{
    // The name of the value data set decides the kind of object; the class stored in the record is
    // not consulted.
    const bool certificate = valueDataSet == kCertificates;
    if (!certificate && valueDataSet != kPublicData && valueDataSet != kPrivateData)
        return nullptr;
    try {
        // The decoded record lives in this context. The templates below copy its bytes into the
        // entries they set, so the object can be returned after the context is gone.
        ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
        asn1_PKCS11_ATTRIBUTES_t *record = nullptr;
        // Decoding can report failure by its return code, by leaving the record null or by an
        // exception. The three lead to the same null result.
        if (context.decode(ISO24727_ASN1::pkcs11Attributes_PDU, recordBytes.data(), recordBytes.size(), record) != 0 ||
            record == nullptr)
            return nullptr;
        auto object = std::make_shared<P11Object>();
        // Later stores depend on these two: the card name addresses the DSI, and the container
        // tells valueDataSetOf which data set it is in.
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

// A recorded container comes first, so a stored object is still found where it was put even if its
// CKA_PRIVATE reads differently now. Class and privacy decide just for an object that has no
// container yet.
std::string IsoObjectAttributes::valueDataSetOf(const P11Object &object)
{
    const std::string &container = object.getCardContainer();
    if (!container.empty())
        return container;
    if (object.getObjectClass() == CKO_CERTIFICATE)
        return kCertificates;
    return object.isAttributeTrue(CKA_PRIVATE) ? kPrivateData : kPublicData;
}

// Maps a value data set to the one holding its records. Null is the answer for another name, so
// the result must be tested before it becomes a string, as recordSetOf does.
const char *IsoObjectAttributes::recordDataSetOf(const std::string &valueDataSet)
{
    if (valueDataSet == kPrivateData)
        return kPrivateDataAttributes;
    if (valueDataSet == kPublicData)
        return kPublicDataAttributes;
    if (valueDataSet == kCertificates)
        return kCertificateAttributes;
    return nullptr;
}

namespace
{

// A failing card call: the token's mapping, or the plain table when the
// object belongs to no token any more.
[[noreturn]] void raiseCardFailure(iso24727ReturnCode code, P11Token *token)
{
    P11_THROW(token != nullptr ? token->convertReturnCode(code) : P11Token::translateReturnCode(code));
}

// A failing call that stores on the card, right after the call: too few
// resources are the card's memory or the host's, as the service said.
[[noreturn]] void raiseStoreFailure(iso24727ReturnCode code, P11Token *token)
{
    if (code == API_INSUFFICIENT_RESOURCES)
        P11_THROW(P11Token::storeMemoryCode());
    raiseCardFailure(code, token);
}

// Turns the object's weak reference into an owning one. Callers keep the result in a local
// variable while they hand out its raw pointer, so that the token stays alive through the card
// calls. Null means that the object has no token now.
std::shared_ptr<P11Token> tokenOf(const P11Object &object)
{
    return object.getOwningToken().lock();
}

void selectDataSet(unsigned long handle, const std::string &dataSet, P11Token *token)
{
    // DataSetSelect takes a writable character pointer, hence the copy. The DSI calls name no data
    // set and act on the one selected on the handle, so no other selection may come between this
    // call and the DSI call it is meant for.
    std::string name = dataSet;
    const iso24727ReturnCode rc = DataSetSelect(handle, &name[0]);
    if (rc != API_OK)
        raiseCardFailure(rc, token);
}

bool isPrivate(const P11Object &object)
{
    return object.isAttributeTrue(CKA_PRIVATE);
}

// Where a new data object goes.
const char *newValueDataSetOf(const P11Object &object)
{
    // Goes by CKA_PRIVATE alone, unlike valueDataSetOf, which would give way to a container
    // already set.
    return isPrivate(object) ? IsoObjectAttributes::kPrivateData : IsoObjectAttributes::kPublicData;
}

// The record data set of a stored data object or certificate.
std::string recordSetOf(const P11Object &object)
{
    // Turns the null for an unknown container into an error before a string is built from it.
    const char *recordSet = IsoObjectAttributes::recordDataSetOf(IsoObjectAttributes::valueDataSetOf(object));
    if (recordSet == nullptr)
        P11_THROW(CKR_GENERAL_ERROR);
    return recordSet;
}

// Whether createObjectName will draw a name.
bool needsGeneratedName(const P11Object &object)
{
    const auto id = object.getAttribute(CKA_ID);
    // Repeats the first two choices of createObjectName and must stay in step with them. If this
    // said false where that function draws a name, the name would be checked against an empty list
    // and could meet an existing DSI.
    return !(id && id->hasValue() && !isOneZeroByte(*id)) && object.getCardName().empty();
}

// The card name of a new object; a drawn name is checked against the DSIs
// the value data set lists.
std::string newCardName(const P11Object &object, unsigned long handle, const std::string &dataSet, P11Token *token)
{
    // Stays empty when the object brings its own name, which spares two card calls;
    // createObjectName does not look at it in that case.
    std::set<std::string> listed;
    if (needsGeneratedName(object)) {
        // DSIList_dnt lists the selected data set, so the selection has to come first.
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
    // This runs inside the handler of the first failure, which is rethrown afterwards. An
    // exception leaving here would replace it, so whatever removeObject throws is dropped. Without
    // a token there is nobody to remove the object, and nothing is done.
    if (const auto token = tokenOf(*object)) {
        try {
            token->removeObject(object);
        } catch (...) {
        }
    }
}

// The attributes a data object or a certificate keeps on the card; any
// other would be gone at the next reading of the card. A certificate's
// CKA_TARVO_TEXT comes from its keys and is taken anew.
bool keptOnCard(CK_OBJECT_CLASS objectClass, CK_ATTRIBUTE_TYPE type)
{
    // The list must agree with what the record writers store and the templates read back.
    // CKA_VALUE is accepted although it is not in the record, because it has its own DSI.
    // CKA_SUBJECT passes for certificates and is refused for data objects.
    switch (type) {
    case CKA_CLASS:
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_MODIFIABLE:
    case CKA_LABEL:
    case CKA_ID:
    case CKA_VALUE:
        return true;
    case CKA_APPLICATION:
    case CKA_OBJECT_ID:
        return objectClass == CKO_DATA;
    case CKA_CERTIFICATE_TYPE:
    case CKA_SUBJECT:
    case CKA_ISSUER:
    case CKA_SERIAL_NUMBER:
    case CKA_TARVO_TEXT:
        return objectClass == CKO_CERTIFICATE;
    default:
        return false;
    }
}

// CKR_ATTRIBUTE_TYPE_INVALID, before any card call, for an attribute the
// card cannot keep: accepted, it would read in this process only.
void checkKept(CK_OBJECT_CLASS objectClass, const P11Object::AttributeList &attributes)
{
    // Stops at the first attribute that does not fit. It gets the full list of a new object, and
    // for a change just the attributes in the template.
    for (const auto &attribute : attributes)
        if (!keptOnCard(objectClass, attribute->getType()))
            P11_THROW(CKR_ATTRIBUTE_TYPE_INVALID);
}

// A change the card cannot carry out: a data object's CKA_ID is its card
// name, which stays, and a certificate's value DSI is never rewritten.
// A token certificate is listed under its CKA_ID: none, or the one zero
// byte the card keeps as none, would read as another name at the next
// reading of the card (and two such certificates as one).
void checkCertificateId(const P11Object &object)
{
    // An object without the attribute passes: a new certificate then takes its card name or a
    // drawn one, and a change that does not mention CKA_ID leaves the ID alone.
    const auto id = object.getAttribute(CKA_ID);
    if (id && (!id->hasValue() || isOneZeroByte(*id)))
        P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
}

// Runs before the first card call of a change, so a refused change leaves the card as it was. The
// first argument gives the class and the card name, the second just the attributes being changed.
void checkChange(const P11Object &object, const P11Object &change)
{
    const CK_OBJECT_CLASS objectClass = object.getObjectClass();
    checkKept(objectClass, change.getAttributeList());
    if (objectClass == CKO_DATA) {
        // A template may repeat the present ID. With the card name "abc" the bytes 61 62 63 pass,
        // since they change nothing, and other bytes are read-only.
        const auto id = change.getAttribute(CKA_ID);
        if (id && std::string(reinterpret_cast<const char *>(id->getValue()), id->getLength()) != object.getCardName())
            P11_THROW(CKR_ATTRIBUTE_READ_ONLY);
    } else if (objectClass == CKO_CERTIFICATE) {
        if (change.getAttribute(CKA_VALUE))
            P11_THROW(CKR_ATTRIBUTE_READ_ONLY);
        checkCertificateId(change);
    }
}

// Compares whole texts: the length must match, and a null pointer matches nothing. With sevenBits
// set the top bit of each given byte is ignored, so C1 compares as 41.
bool isReservedText(const CK_BYTE *bytes, CK_ULONG length, bool sevenBits)
{
    const std::string reserved = IsoObjectAttributes::kReservedLabel;
    if (bytes == nullptr || length != reserved.size())
        return false;
    for (CK_ULONG i = 0; i < length; ++i)
        if ((sevenBits ? bytes[i] & 0x7F : bytes[i]) != static_cast<unsigned char>(reserved[i]))
            return false;
    return true;
}

bool hasReservedLabel(const P11Object &object)
{
    const auto label = object.getAttribute(CKA_LABEL);
    return label && isReservedText(label->getValue(), label->getLength(), false);
}

// A new data object of the reserved label, or of a card name the service
// labels it with at first (each byte's top bit cleared), is refused before
// any card call.
void checkNewLabel(const P11Object &object)
{
    // The label is compared byte for byte, while the names below are compared without their top
    // bits.
    if (hasReservedLabel(object))
        P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
    const auto id = object.getAttribute(CKA_ID);
    if (id && isReservedText(id->getValue(), id->getLength(), true))
        P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
    const std::string &cardName = object.getCardName();
    if (!id && isReservedText(reinterpret_cast<const CK_BYTE *>(cardName.data()), cardName.size(), true))
        P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
}

void takeRecord(P11Object &object, const P11Token &token, const qv::Buffer &recordBytes);

// The object takes the attributes every later reading of the card gives
// it: its record as the service answers it now, with the value it holds.
// Without a token there is nothing to read.
void takeStoredAttributes(P11Object &object, unsigned long handle)
{
    // Holds the token for the whole function, since the error mapping and the record's key lookup
    // both need it.
    const auto token = tokenOf(object);
    if (!token)
        return;
    // The record is in another data set than the value, so the selection left by an earlier store
    // cannot be relied on.
    selectDataSet(handle, recordSetOf(object), token.get());
    tagOctetString answer{nullptr, 0};
    const iso24727ReturnCode rc = DSIRead_dnt(handle, object.getCardName(), &answer);
    // The service owns the answer, so its bytes go into the buffer first and are then given back.
    // The memory is freed before the return code is looked at, so a failing read does not leave it
    // behind.
    const qv::Buffer recordBytes = answer.data != nullptr ? qv::Buffer(answer.data, answer.length) : qv::Buffer();
    iso24727Free(answer.data);
    if (rc != API_OK)
        raiseCardFailure(rc, token.get());
    takeRecord(object, *token, recordBytes);
}

// The object takes the attributes its record gives, with the value it holds.
void takeRecord(P11Object &object, const P11Token &token, const qv::Buffer &recordBytes)
{
    // The new attributes are built on a separate object and taken over in the last step. A record
    // that fails to decode thus throws while the real object still has its old attributes.
    const bool certificate = object.getObjectClass() == CKO_CERTIFICATE;
    // The record has no value in it, so the one in memory is carried over to the rebuilt object.
    const auto value = object.getValidValue();
    P11Object stored{P11Object::WithoutHandle{}};
    try {
        ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
        asn1_PKCS11_ATTRIBUTES_t *record = nullptr;
        if (context.decode(ISO24727_ASN1::pkcs11Attributes_PDU, recordBytes.data(), recordBytes.size(), record) != 0 ||
            record == nullptr)
            P11_THROW(CKR_GENERAL_ERROR);
        const qv::Buffer bytes(value->getValue(), value->getLength());
        // The template for certificates needs a table to write to, but no DIDs are parsed here, so
        // this one is thrown away.
        IsoObjectAttributes::IdTable ids;
        // The token is passed as the collection to search, so a certificate's CKA_TARVO_TEXT is
        // looked up among the keys the token knows now.
        if (certificate)
            IsoObjectAttributes::setCertObjectTemplate(token, stored, object.getCardName(), bytes, *record, ids);
        else
            IsoObjectAttributes::setDataObjectTemplate(stored, object.getCardName(), bytes, *record);
    } catch (const ISO24727_ASN1::OSSException &) {
        P11_THROW(CKR_GENERAL_ERROR);
    }
    object.takeAttributesOf(stored);
}

// The record as written for the object, encoded.
qv::Buffer writtenRecord(const P11Object &object)
{
    // Encodes the same fields that storeRecord writes, but keeps the result in memory. The bytes
    // are put into the returned buffer while the context that produced them still exists.
    ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
    auto *record = allocated<asn1_PKCS11_ATTRIBUTES_t>(context);
    if (object.getObjectClass() == CKO_CERTIFICATE)
        IsoObjectAttributes::setCertP11Attribs(object, context, *record);
    else
        IsoObjectAttributes::setDataP11Attribs(object, context, *record);
    ISO24727_ASN1::Encoded encoded;
    ISO24727_ASN1::check(context.encode(ISO24727_ASN1::pkcs11Attributes_PDU, record, encoded), context);
    return qv::Buffer(encoded.value, encoded.length);
}

// The record read back once the card has it. A failed reading does not
// undo the store: the object takes the record as written, which the card
// holds, and the token reads its objects again at the next search.
void readBackStored(P11Object &object, unsigned long handle)
{
    // The store has succeeded by this point, so a failure to read is logged and goes no further;
    // the caller would otherwise report a store that did happen as failed.
    try {
        takeStoredAttributes(object, handle);
    } catch (...) {
        qv::Log log(std::string("IsoObjectAttributes"), __PRETTY_FUNCTION__);
        log.error("stored \"" + object.getCardName() + "\" but could not read it back; kept as written");
        const auto token = tokenOf(object);
        if (!token)
            return;
        // Marked before the fallback is tried, so that the next search reads the card again even
        // if the fallback fails as well.
        token->markObjectsStale();
        try {
            // Sends the object's own record through encoding and decoding without the card. This
            // gives the attributes the same form a real reading would, for instance a text or
            // serial number in its read-back shape. If it fails too, the object stays as it is.
            takeRecord(object, *token, writtenRecord(object));
        } catch (...) {
        }
    }
}

// Encodes a record filled by `fill` and writes it under the card name.
template <class Fill> void storeRecord(P11Object &object, unsigned long handle, const std::string &dataSet, Fill &&fill)
{
    // The context must outlive the store, because the encoded bytes are handed on by pointer. The
    // caller's fill function is given this context and has to take the record's memory from it.
    ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
    auto *record = allocated<asn1_PKCS11_ATTRIBUTES_t>(context);
    fill(context, *record);
    ISO24727_ASN1::Encoded encoded;
    ISO24727_ASN1::check(context.encode(ISO24727_ASN1::pkcs11Attributes_PDU, record, encoded), context);
    // The record goes in with create set to false, for a new object too. Its value DSI must
    // therefore have been created under the same card name before this is called.
    const auto token = tokenOf(object);
    IsoObjectAttributes::storeDSItoToken(encoded.value, static_cast<CK_ULONG>(encoded.length), handle, dataSet,
                                         object.getCardName(), false, token.get());
}

} // namespace

void IsoObjectAttributes::storeDSItoToken(const CK_BYTE *data, CK_ULONG length, unsigned long handle,
                                          const std::string &dataSet, const std::string &dsiName, bool create,
                                          P11Token *token)
{
    // Writes one DSI, either a value or an encoded record. The selection is made here, so callers
    // need not do it, but they also find another data set selected afterwards.
    selectDataSet(handle, dataSet, token);
    // In the record sets of data objects a DSI is written and never created, whatever the caller
    // asks for.
    if (dataSet == kPublicDataAttributes || dataSet == kPrivateDataAttributes)
        create = false;
    const tagOctetString content{const_cast<CK_BYTE *>(data), static_cast<uint32_t>(length)};
    // DSICreate_dnt is for a value that is new on the card, DSIWrite_dnt for one that is replaced
    // and for records.
    const iso24727ReturnCode rc =
        create ? DSICreate_dnt(handle, dsiName, &content) : DSIWrite_dnt(handle, dsiName, &content);
    if (rc != API_OK)
        raiseStoreFailure(rc, token);
}

void IsoObjectAttributes::storeDataP11Attribs(P11Object &object, unsigned long handle, bool)
{
    // The record of a data object is always written (see storeDSItoToken).
    storeRecord(object, handle, recordSetOf(object),
                [&](ISO24727_ASN1::OSSC &context, asn1_PKCS11_ATTRIBUTES_t &record) {
                    setDataP11Attribs(object, context, record);
                });
    // From now on the object shows its identifier as every later reading of
    // the card will: a DER value given is held by its content octets.
    if (const auto oid = object.getAttribute(CKA_OBJECT_ID)) {
        // Here the result of derContent is tested, since bytes that are not DER must stay
        // untouched. The value 06 03 2A 03 04 is replaced by 2A 03 04, and an object that already
        // holds 2A 03 04 keeps it.
        std::size_t offset = 0, size = 0;
        if (derContent(oid->getValue(), oid->getLength(), 0x06, offset, size) && size != 0) {
            // This points into the bytes of the attribute about to be replaced. The local oid
            // keeps that attribute alive until addAttribute is done.
            const CK_ATTRIBUTE content{CKA_OBJECT_ID, const_cast<CK_BYTE *>(oid->getValue() + offset),
                                       static_cast<CK_ULONG>(size)};
            object.addAttribute(&content);
        }
    }
}

// The order matters: checks that need no card, then the name, the value, the record and the
// reading back. A failure before the value is stored leaves nothing on the card, one while the
// record is written removes the new object again, and one in reading back does not undo anything.
void IsoObjectAttributes::storeNewDataObject(const std::shared_ptr<P11Object> &object, unsigned long handle)
{
    const auto token = tokenOf(*object);
    const std::string dataSet = newValueDataSetOf(*object);
    // No card call for an object that cannot be stored.
    const auto value = object->getValidValue();
    checkKept(CKO_DATA, object->getAttributeList());
    checkNewLabel(*object);
    // The creating session shows what every later reading of the record
    // gives.
    if (!object->getAttribute(CKA_MODIFIABLE)) {
        // The record would say TRUE for a missing CKA_MODIFIABLE anyway; setting it here makes the
        // object in memory agree.
        CK_BBOOL modifiable = CK_TRUE;
        CK_ATTRIBUTE attribute{CKA_MODIFIABLE, &modifiable, sizeof modifiable};
        object->addAttribute(&attribute);
    }
    // Name and container are set before the first store, since the record store and the removal
    // after a failure both find the entry through them.
    object->setCardName(newCardName(*object, handle, dataSet, token.get()));
    object->setCardContainer(dataSet);
    // Outside the try block on purpose: if the value cannot be created, there is no new entry to
    // take away.
    storeDSItoToken(value->getValue(), value->getLength(), handle, dataSet, object->getCardName(), true, token.get());
    try {
        // The value is on the card from here on. If its record cannot be written, the value is
        // removed and the caller gets the failure of the record, not that of the removal.
        storeDataP11Attribs(*object, handle, true);
    } catch (...) {
        undoNewObject(object);
        throw;
    }
    readBackStored(*object, handle);
}

// Works on the raw template, for a caller that wants to refuse a label before it changes anything.
// Other classes, session objects and an object that already has the reserved label are let
// through, so an object with that label can be given it again.
void IsoObjectAttributes::checkLabelChange(const P11Object &object, const CK_ATTRIBUTE *pTemplate, CK_ULONG count)
{
    if (object.getObjectClass() != CKO_DATA || !object.isAttributeTrue(CKA_TOKEN) || hasReservedLabel(object))
        return;
    for (CK_ULONG i = 0; i < count; ++i)
        if (pTemplate[i].type == CKA_LABEL &&
            isReservedText(static_cast<const CK_BYTE *>(pTemplate[i].pValue), pTemplate[i].ulValueLen, false))
            P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
}

// Writes the value when the template has one; a template without CKA_VALUE causes no card call.
// Certificates return at once, as checkChange refuses a new value for them.
void IsoObjectAttributes::storeValue(P11Object &object, unsigned long handle, const CK_ATTRIBUTE *pTemplate,
                                     CK_ULONG count)
{
    if (object.getObjectClass() == CKO_CERTIFICATE)
        return;
    const auto token = tokenOf(object);
    for (CK_ULONG i = 0; i < count; ++i) {
        if (pTemplate[i].type != CKA_VALUE)
            continue;
        // The data set is worked out before it is recorded. For an object without a container this
        // fixes its place, so that the record store that follows picks the matching record set.
        const std::string dataSet = valueDataSetOf(object);
        object.setCardContainer(dataSet);
        storeDSItoToken(static_cast<const CK_BYTE *>(pTemplate[i].pValue), pTemplate[i].ulValueLen, handle, dataSet,
                        object.getCardName(), false, token.get());
    }
}

// Carries a change of attributes to the card. For data objects and certificates the record is
// built from object and not from the template, so object must hold the new attributes by the time
// of the call. Keys work the other way: the template says what to send, and the object supplies
// the flags it does not mention.
void IsoObjectAttributes::storeAttributesToToken(P11Object &object, unsigned long handle, const CK_ATTRIBUTE *pTemplate,
                                                 CK_ULONG count)
{
    switch (object.getObjectClass()) {
    case CKO_DATA:
    case CKO_CERTIFICATE: {
        // Holds the template as an object so that the checks can look attributes up by type. It
        // takes no handle and ends with this block.
        P11Object change{P11Object::WithoutHandle{}};
        change.setAttributes(pTemplate, count, false);
        checkChange(object, change);
        // The value goes first and the record second, so a failure in between means a new value
        // beside the old record. The handler below reports that state for data objects.
        storeValue(object, handle, pTemplate, count);
        try {
            if (object.getObjectClass() == CKO_DATA)
                storeDataP11Attribs(object, handle, false);
            else
                storeCertP11Attribs(object, handle);
        } catch (...) {
            // The card holds the new value already.
            if (object.getObjectClass() != CKO_DATA || !change.getAttribute(CKA_VALUE))
                throw;
            // Thrown again to sort the failure by type. A P11Exception keeps its own code inside
            // P11PartlyStored, and another exception is reported as CKR_FUNCTION_FAILED. The list
            // names CKA_VALUE as the attribute that did reach the card, so the caller can keep it
            // and take back the others.
            try {
                throw;
            } catch (const P11Exception &failure) {
                throw P11PartlyStored(failure, {CKA_VALUE});
            } catch (...) {
                throw P11PartlyStored(P11Exception(__FILE__, __PRETTY_FUNCTION__, __LINE__, CKR_FUNCTION_FAILED, ""),
                                      {CKA_VALUE});
            }
        }
        readBackStored(object, handle);
        return;
    }
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY: {
        // Keys keep their attributes in their DID's marker.
        P11Object templateObject{P11Object::WithoutHandle{}};
        // Holds just the attributes being changed, which the key functions compare with the object
        // to find out what to send.
        templateObject.setAttributes(pTemplate, count, false);
        if (object.getObjectClass() == CKO_PUBLIC_KEY)
            storePublicKeyAttribs(object, templateObject, handle);
        else
            storePrivateKeyAttribs(object, templateObject, handle);
        return;
    }
    default:
        P11_THROW(CKR_TOKEN_WRITE_PROTECTED);
    }
}

// Takes the certificates' record set directly, without asking for the object's container as the
// store for data objects does.
void IsoObjectAttributes::storeCertP11Attribs(P11Object &object, unsigned long handle)
{
    storeRecord(object, handle, kCertificateAttributes,
                [&](ISO24727_ASN1::OSSC &context, asn1_PKCS11_ATTRIBUTES_t &record) {
                    setCertP11Attribs(object, context, record);
                });
}

// Follows the same order as storeNewDataObject, with the same undoing of a value whose record
// could not be written. The data set is fixed, as certificates are not split into public and
// private ones.
void IsoObjectAttributes::storeNewCertificate(const std::shared_ptr<P11Object> &object, unsigned long handle)
{
    const auto token = tokenOf(*object);
    const auto value = object->getValidValue();
    checkKept(CKO_CERTIFICATE, object->getAttributeList());
    // An ID that is given but empty is refused here, while a missing one is fine: newCardName then
    // finds or draws a name, and the record takes that as its id.
    checkCertificateId(*object);
    object->setCardName(newCardName(*object, handle, kCertificates, token.get()));
    object->setCardContainer(kCertificates);
    // Outside the try block, since a value that was not created needs no removal.
    storeDSItoToken(value->getValue(), value->getLength(), handle, kCertificates, object->getCardName(), true,
                    token.get());
    try {
        storeCertP11Attribs(*object, handle);
    } catch (...) {
        undoNewObject(object);
        throw;
    }
    readBackStored(*object, handle);
}

// --- Keys --------------------------------------------------------------------

namespace
{

// One flag of a key: its place in the ASN.1 BIT STRING, where bit 0 is the top bit of the first
// byte, and the attribute it stands for.
struct KeyBit {
    unsigned bit;
    CK_ATTRIBUTE_TYPE type;
};

// keyUsage: 10 bits, bit 9 unused by the module.
constexpr KeyBit kUsageBits[] = {{0, CKA_ENCRYPT},      {1, CKA_DECRYPT},        {2, CKA_SIGN},
                                 {3, CKA_SIGN_RECOVER}, {4, CKA_WRAP},           {5, CKA_UNWRAP},
                                 {6, CKA_VERIFY},       {7, CKA_VERIFY_RECOVER}, {8, CKA_DERIVE}};
// Ten bits take two bytes with six bits unused.
constexpr unsigned kUsageLength = 10;

// keyAccessFlags: 9 bits; bits 5 and 6 are never set (the service refuses
// them).
constexpr KeyBit kAccessBits[] = {{0, CKA_SENSITIVE},         {1, CKA_EXTRACTABLE}, {2, CKA_ALWAYS_SENSITIVE},
                                  {3, CKA_NEVER_EXTRACTABLE}, {4, CKA_LOCAL},       {7, CKA_PRIVATE},
                                  {8, CKA_MODIFIABLE}};
// Nine bits take two bytes with seven bits unused, so bit 8 is the only one in the second byte.
constexpr unsigned kAccessLength = 9;
// Must match the place of CKA_LOCAL in the table above.
constexpr unsigned kLocalBit = 4;
// Used for reading alone; kAccessBits has no entry for it, so the stores leave the bit at 0.
constexpr unsigned kAlwaysAuthenticateBit = 5;

// The order in which a key read back gets its access attributes.
constexpr KeyBit kAccessReadOrder[] = {{8, CKA_MODIFIABLE},       {4, CKA_LOCAL},       {0, CKA_SENSITIVE},
                                       {2, CKA_ALWAYS_SENSITIVE}, {1, CKA_EXTRACTABLE}, {3, CKA_NEVER_EXTRACTABLE},
                                       {7, CKA_PRIVATE}};

// Makes a BIT STRING of the given length with no bit set. For a length of 10, (10 + 7) / 8 gives 2
// bytes and 16 - 10 gives 6 unused bits.
BIT_STRING_t *emptyBits(ISO24727_ASN1::OSSC &context, unsigned length)
{
    auto *bits = allocated<BIT_STRING_t>(context);
    bits->size = static_cast<int>((length + 7) / 8);
    // setBit only ever switches bits on, so the buffer has to come from the context filled with
    // zeros.
    bits->buf = static_cast<uint8_t *>(context.allocate(static_cast<std::size_t>(bits->size)));
    if (bits->buf == nullptr)
        ISO24727_ASN1::check(ISO24727_ASN1::OUT_OF_MEMORY, context);
    bits->bits_unused = static_cast<int>(static_cast<unsigned>(bits->size) * 8 - length);
    return bits;
}

// Bits count from the top of each byte: bit 0 is 80 in the first byte, bit 7 is 01, and bit 8 is
// 80 in the second. There is no range check, so the bit must be below the length given to
// emptyBits.
void setBit(BIT_STRING_t &bits, unsigned bit)
{
    bits.buf[bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));
}

// A bit of a decoded string; a bit beyond its length is 0.
bool bitOf(const BIT_STRING_t &bits, unsigned bit)
{
    // Turns away strings whose size or unused count makes no sense. With at least one byte and at
    // most seven unused bits the subtraction below cannot go under zero.
    if (bits.buf == nullptr || bits.size <= 0 || bits.bits_unused < 0 || bits.bits_unused > 7)
        return false;
    // With 2 bytes and 7 unused bits the total is 9, so bit 8 is read and bit 9 is taken as 0. A
    // string written shorter than the tables expect can be read in this way without passing its
    // end.
    const std::size_t total = static_cast<std::size_t>(bits.size) * 8 - static_cast<std::size_t>(bits.bits_unused);
    if (bit >= total)
        return false;
    return (bits.buf[bit / 8] & (0x80u >> (bit % 8))) != 0;
}

// The bytes before the first zero byte.
std::size_t textLength(const P11Attribute &attribute)
{
    // For 41 42 00 43 the result is 2, and a value without a zero byte counts in full. The bytes
    // need no terminator, since the search is bounded by the attribute's length.
    const CK_BYTE *value = attribute.getValue();
    const std::size_t length = attribute.getLength();
    if (value == nullptr)
        return 0;
    const void *zero = std::memchr(value, 0, length);
    return zero == nullptr ? length : static_cast<std::size_t>(static_cast<const CK_BYTE *>(zero) - value);
}

// An 8-byte CK_DATE as GeneralizedTime text; other lengths stay out.
bool setDate(ISO24727_ASN1::OSSC &context, GeneralizedTime_t *&target, const P11Attribute &date)
{
    // A CK_DATE is eight characters, four for the year and two each for month and day, with no
    // terminator. The length test makes the fixed offsets below valid.
    if (date.getLength() != 8 || date.getValue() == nullptr)
        return false;
    const char *d = reinterpret_cast<const char *>(date.getValue());
    char text[16];
    // The precisions in the format stop each read at its part of the date, which has no zero byte
    // to end it. The date 20240131 becomes 20240131000000Z, which is 15 characters and fits the
    // 16-byte buffer.
    std::snprintf(text, sizeof text, "%4.4s%2.2s%2.2s000000Z", d, d + 4, d + 6);
    target = allocated<GeneralizedTime_t>(context);
    ISO24727_ASN1::check(context.setOctetString(*target, text, 15), context);
    // Tells the caller that the field was set, so that it can count the record as changed.
    return true;
}

void setTextOf(ISO24727_ASN1::OSSC &context, OCTET_STRING_t *&target, const P11Attribute &attribute)
{
    // Used for a key's subject, which is cut at its first zero byte; labels go in with their full
    // length.
    setOctets(context, target, attribute.getValue(), static_cast<CK_ULONG>(textLength(attribute)));
}

void setAttributeOctets(ISO24727_ASN1::OSSC &context, OCTET_STRING_t &target, const P11Attribute &attribute)
{
    // For fields that are part of their structure and not optional pointers, such as the values of
    // a key. Nothing has to be allocated for the field itself.
    ISO24727_ASN1::check(context.setOctetString(target, attribute.getValue(), attribute.getLength()), context);
}

// Three forms count as no ID: no attribute, an attribute without a value, and the single zero
// byte. The key stores use this before they take CKA_ID as the name of a DID.
bool isEmptyId(const std::shared_ptr<P11Attribute> &id)
{
    return !id || !id->hasValue() || isOneZeroByte(*id);
}

// The key attributes of a new key: label, subject, dates and every TRUE bit
// of the object. Null when nothing is set.
asn1_KeyAttributes_t *newKeyAttributes(const P11Object &object, ISO24727_ASN1::OSSC &context)
{
    // Built in full first and dropped at the end if nothing was set, so the caller can attach the
    // result directly: a null leaves the attributes out of the marker.
    auto *record = allocated<asn1_KeyAttributes_t>(context);
    bool any = false;
    if (const auto label = object.findAttributeSave(CKA_LABEL, 0)) {
        setOctets(context, record->label, label->getValue(), label->getLength());
        any = true;
    }
    if (const auto subject = object.findAttributeSave(CKA_SUBJECT, 0)) {
        setTextOf(context, record->subject, *subject);
        any = true;
    }
    // A date that is not eight bytes long is skipped and does not make the record count as filled.
    if (const auto start = object.findAttributeSave(CKA_START_DATE, 0))
        any |= setDate(context, record->startDate, *start);
    if (const auto end = object.findAttributeSave(CKA_END_DATE, 0))
        any |= setDate(context, record->endDate, *end);
    // Both bit strings are present in a record that is returned, even with no bit set. They do not
    // count as content by themselves, so a key with no TRUE flag, label, subject or date gives
    // null.
    record->usage = emptyBits(context, kUsageLength);
    for (const auto &bit : kUsageBits)
        if (object.isAttributeTrue(bit.type)) {
            setBit(*record->usage, bit.bit);
            any = true;
        }
    record->accessFlags = emptyBits(context, kAccessLength);
    for (const auto &bit : kAccessBits)
        if (object.isAttributeTrue(bit.type)) {
            setBit(*record->accessFlags, bit.bit);
            any = true;
        }
    return any ? record : nullptr;
}

// A key value of a new key: CKR_TEMPLATE_INCONSISTENT when missing.
std::shared_ptr<P11Attribute> keyValue(const P11Object &object, CK_ATTRIBUTE_TYPE type)
{
    // A missing component is reported before storeNewKey makes its first card call.
    auto value = object.findAttributeSave(type, 0);
    if (!value)
        P11_THROW(CKR_TEMPLATE_INCONSISTENT);
    return value;
}

using asn1_Marker = asn1_CryptoMarker_t;
using asn1_KeyContent =
    asn1_CryptoMarker::asn1_CryptoMarker__keyInfo::asn1_CryptoMarker__keyInfo_u::asn1_CryptoMarker__keyInfo__keyContent;

// A marker with the key-pair alternative of an asymmetric RSA key.
asn1_Marker *keyPairMarker(ISO24727_ASN1::OSSC &context, asn1_KeyPair_t *&pair, asn1_KeyContent *&content)
{
    // Sets the selectors of the nested choices from the outside in, which is what the encoder goes
    // by and what parseDIDObject tests when it reads. The pointers handed back lead into the
    // marker itself and are valid as long as the context. The caller must still set the DID name
    // and one half of the pair.
    auto *marker = allocated<asn1_Marker>(context);
    marker->keyInfo = allocated<asn1_CryptoMarker::asn1_CryptoMarker__keyInfo>(context);
    marker->keyInfo->present = asn1_CryptoMarker__keyInfo_PR_keyContent;
    content = &marker->keyInfo->choice.keyContent;
    content->keys.present = asn1_CryptoMarker__keyInfo__keyContent__keys_PR_asymmetricKey;
    auto &asymmetric = content->keys.choice.asymmetricKey;
    asymmetric.present = asn1_CryptoMarker__keyInfo__keyContent__keys__asymmetricKey_PR_keyPair;
    pair = &asymmetric.choice.keyPair;
    return marker;
}

// The marker list of DIDCreate and DIDUpdate: the marker, then the end.
struct MarkerList {
    // The second entry is the end mark of the list, with type FFFFFFFF. The first points at the
    // encoded marker without copying it, so the codec context must live until the card call has
    // returned.
    tagMarker entries[2];
    explicit MarkerList(const ISO24727_ASN1::Encoded &marker)
        : entries{{0, {const_cast<unsigned char *>(marker.value), static_cast<uint32_t>(marker.length)}},
                  {0xFFFFFFFFu, {nullptr, 0}}}
    {
    }
};

void setNameOctets(ISO24727_ASN1::OSSC &context, OCTET_STRING_t &target, const std::string &name)
{
    ISO24727_ASN1::check(context.setOctetString(target, name.data(), name.size()), context);
}

enum class KeyKind { Public, Private };

// Stores one half of a key pair as a DID of its own or as an addition to one that exists. The key
// values are gathered first, then the card's DIDs are listed, the name is settled, the marker is
// built, and one create or update call is made.
void storeNewKey(P11Object &object, unsigned long handle, KeyKind kind)
{
    const auto token = tokenOf(object);
    const bool isPrivateKey = kind == KeyKind::Private;
    // Every key value is there before the card hears of the key.
    static const CK_ATTRIBUTE_TYPE kPublicValues[] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT};
    // The order here is tied to the array of field pointers below, which is filled by index: entry
    // 3, CKA_PRIME_1, goes to the fourth field, prime1. A change to one needs the same change to
    // the other.
    static const CK_ATTRIBUTE_TYPE kPrivateValues[] = {CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                                       CKA_PRIME_1,    CKA_PRIME_2,         CKA_EXPONENT_1,
                                                       CKA_EXPONENT_2, CKA_COEFFICIENT};
    std::vector<std::shared_ptr<P11Attribute>> values;
    if (isPrivateKey)
        for (const auto type : kPrivateValues)
            values.push_back(keyValue(object, type));
    else
        for (const auto type : kPublicValues)
            values.push_back(keyValue(object, type));
    const auto id = object.findAttributeSave(CKA_ID, 0);

    std::vector<std::string> listed;
    // A writable copy, because the service's structures take plain character pointers. It is used
    // again below for the data that creates the DID.
    std::string protocol = IsoObjectAttributes::kKeyProtocol;
    // The list serves two ends: a drawn name must not be in it, and a name that is in it calls for
    // an update and not a create.
    const iso24727ReturnCode listed_rc = DIDList_dnt(handle, &protocol[0], &listed);
    if (listed_rc != API_OK)
        raiseCardFailure(listed_rc, token.get());

    // An empty CKA_ID (one zero byte) names nothing: such keys get a drawn
    // name, never one shared DID of a zero byte.
    if (!isEmptyId(id))
        object.setCardName(std::string(reinterpret_cast<const char *>(id->getValue()), id->getLength()));
    else
        object.setCardName(IsoObjectAttributes::createObjectName(object, {listed.begin(), listed.end()}));
    const std::string name = object.getCardName();

    iso24727ReturnCode rc = API_OK;
    try {
        ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
        asn1_KeyPair_t *pair = nullptr;
        asn1_KeyContent *content = nullptr;
        auto *marker = keyPairMarker(context, pair, content);
        setNameOctets(context, marker->didName, name);
        if (isPrivateKey) {
            // The container name ends at the first zero byte of the name, while the DID name keeps
            // all its bytes. An ID of 41 42 00 43 gives the container name AB and a DID name of
            // four bytes.
            content->containerName = allocated<asn1_VisibleString256_t>(context);
            setNameOctets(context, *content->containerName, std::string(name.c_str()));
        }
        // May be null, in which case the marker carries the key values without attributes.
        asn1_KeyAttributes_t *attributes = newKeyAttributes(object, context);
        if (isPrivateKey) {
            pair->privateKey = allocated<IsoObjectAttributes::PrivateKeyEntry>(context);
            auto *v = allocated<IsoObjectAttributes::PrivateKeyValues>(context);
            // Pointers to the fields in the order of kPrivateValues, so that one loop can fill
            // them.
            OCTET_STRING_t *fields[] = {&v->modulus, &v->publicExponent, &v->privateExponent, &v->prime1,
                                        &v->prime2,  &v->exponent1,      &v->exponent2,       &v->coefficient};
            for (std::size_t i = 0; i < values.size(); ++i)
                setAttributeOctets(context, *fields[i], *values[i]);
            pair->privateKey->privateKeyValue = v;
            pair->privateKey->privateKeyAttributes = attributes;
        } else {
            pair->publicKey = allocated<IsoObjectAttributes::PublicKeyEntry>(context);
            auto *v = allocated<IsoObjectAttributes::PublicKeyValues>(context);
            setAttributeOctets(context, v->modulus, *values[0]);
            setAttributeOctets(context, v->publicExponent, *values[1]);
            pair->publicKey->publicKeyValue = v;
            pair->publicKey->publicKeyAttributes = attributes;
        }
        // The algorithm is given when a key is stored; a later change of attributes sends a marker
        // without it.
        marker->algorithm = allocated<asn1_CryptoMarker::asn1_CryptoMarker__algorithm>(context);
        const ISO24727_ASN1::Encoded oid =
            IsoObjectAttributes::toEncodedOid(context, IsoObjectAttributes::kRsaEncryption);
        marker->algorithm->algorithmId.buf = const_cast<uint8_t *>(oid.value);
        marker->algorithm->algorithmId.size = static_cast<int>(oid.length);

        ISO24727_ASN1::Encoded encoded;
        ISO24727_ASN1::check(context.encode(ISO24727_ASN1::cryptoMarker_PDU, marker, encoded), context);
        MarkerList list(encoded);
        // When the other half of the pair was stored before under the same ID, its DID is in the
        // list and this half is added by an update. Storing a public and then a private key with
        // the ID 01 thus creates one DID and updates it.
        bool exists = false;
        for (const auto &did : listed)
            exists |= did == name;
        if (exists) {
            rc = DIDUpdate_dnt(handle, name, list.entries, nullptr);
        } else {
            // Protocol, marker list and encoded bytes are all borrowed here, so the call is made
            // inside the block where they live. The return code is kept outside and looked at
            // after the context is gone.
            tagDIDCreationData creation{&protocol[0], list.entries, &protocol[0]};
            const tagOctetString noRules{nullptr, 0};
            rc = DIDCreate_dnt(handle, name, &creation, &noRules, nullptr);
        }
    } catch (const ISO24727_ASN1::OSSException &) {
        // The codec turned down something the object supplied, so the failure is put down to the
        // template.
        P11_THROW(CKR_TEMPLATE_INCONSISTENT);
    }
    if (rc != API_OK)
        raiseStoreFailure(rc, token.get());
    // Set after the card has accepted the key. A container the object has already is left alone.
    if (object.getCardContainer().empty())
        object.setCardContainer(IsoObjectAttributes::kKeyProtocol);
}

// Sends the changed part of one key half to its DID, and renames the DID when the template brings
// a new CKA_ID. The object takes the new name before the card call, so each path that ends in an
// error has to put the old one back.
void storeKeyAttribs(P11Object &object, const P11Object &templateObject, unsigned long handle, KeyKind kind)
{
    const bool isPrivateKey = kind == KeyKind::Private;
    const CK_RV codecFailure = isPrivateKey ? CKR_ARGUMENTS_BAD : CKR_GENERAL_ERROR;
    // The name the card knows the DID by. It addresses the update and is the name to return to
    // after a failure.
    const std::string oldName = object.getCardName();
    try {
        ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
        if (object.isNotOfClass(isPrivateKey ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY) || object.getKeyType() != CKK_RSA)
            P11_THROW(CKR_ARGUMENTS_BAD);
        if (object.isAttributeFalse(CKA_TOKEN))
            P11_THROW(CKR_TEMPLATE_INCONSISTENT);

        asn1_KeyPair_t *pair = nullptr;
        asn1_KeyContent *content = nullptr;
        auto *marker = keyPairMarker(context, pair, content);
        auto *attributes = allocated<asn1_KeyAttributes_t>(context);
        // These decide which parts go into the marker: an unchanged part is passed as null and so
        // is absent, not sent as an empty one.
        bool valuesChanged = false, attributesChanged = false;
        if (isPrivateKey) {
            auto *values = allocated<IsoObjectAttributes::PrivateKeyValues>(context);
            IsoObjectAttributes::setChangedPrivateKeyAttributes(object, templateObject, *values, valuesChanged,
                                                                *attributes, attributesChanged, context);
            pair->privateKey = allocated<IsoObjectAttributes::PrivateKeyEntry>(context);
            pair->privateKey->privateKeyValue = valuesChanged ? values : nullptr;
            pair->privateKey->privateKeyAttributes = attributesChanged ? attributes : nullptr;
        } else {
            auto *values = allocated<IsoObjectAttributes::PublicKeyValues>(context);
            IsoObjectAttributes::setChangedPublicKeyAttributes(object, templateObject, *values, valuesChanged,
                                                               *attributes, attributesChanged, context);
            pair->publicKey = allocated<IsoObjectAttributes::PublicKeyEntry>(context);
            pair->publicKey->publicKeyValue = valuesChanged ? values : nullptr;
            pair->publicKey->publicKeyAttributes = attributesChanged ? attributes : nullptr;
        }

        // Stays empty when the template has no usable ID, which means that there is no renaming.
        std::string newId;
        const auto id = templateObject.findAttributeSave(CKA_ID, 0);
        if (!isEmptyId(id)) {
            newId.assign(reinterpret_cast<const char *>(id->getValue()), id->getLength());
            object.setCardName(newId);
        }
        // The call addresses the DID by its old name while the marker carries the new one. That
        // difference is the renaming; without a new ID both are the same.
        setNameOctets(context, marker->didName, newId.empty() ? oldName : newId);
        ISO24727_ASN1::Encoded encoded;
        ISO24727_ASN1::check(context.encode(ISO24727_ASN1::cryptoMarker_PDU, marker, encoded), context);
        MarkerList list(encoded);
        const iso24727ReturnCode rc = DIDUpdate_dnt(handle, oldName, list.entries, nullptr);
        if (rc == API_OK) {
            // The card renamed the pair's DID, so the partner's ID changed
            // too: the next search reads the objects again rather than
            // waiting for the service to report the change.
            if (!newId.empty() && newId != oldName)
                if (const auto token = tokenOf(object))
                    token->markObjectsStale();
            return;
        }
        // Both halves share one DID, so a client that changes the ID of both renames it once. Say
        // the public key went from 01 to 02: the private key's change still asks for 01, which is
        // gone, but its partner already has 02, so this counts as done. The object keeps the new
        // card name set above.
        if (rc == API_NAMED_ENTITY_NOT_FOUND && !newId.empty()) {
            // The partner's change renamed the pair's DID already.
            if (const auto partner = object.getPartnerKey().lock())
                if (const auto partnerId = partner->getAttribute(CKA_ID))
                    if (partnerId->getLength() == newId.size() &&
                        std::memcmp(partnerId->getValue(), newId.data(), newId.size()) == 0)
                        return;
        }
        // The rename did not happen, and the object must go on naming the DID that exists.
        if (object.getCardName() != oldName)
            object.setCardName(oldName);
        raiseStoreFailure(rc, tokenOf(object).get());
    } catch (const ISO24727_ASN1::OSSException &) {
        // No half-renamed key stays behind.
        object.setCardName(oldName);
        P11_THROW(codecFailure);
    }
}

} // namespace

// Gives the content octets without tag and length, so 1.2.3 is 2A 03: the first two numbers share
// the octet 1 * 40 + 2 = 42. The copy belongs to the context, as the marker that points to it
// does.
ISO24727_ASN1::Encoded IsoObjectAttributes::toEncodedOid(ISO24727_ASN1::OSSC &context, const char *dotted)
{
    ISO24727_ASN1::Encoded content;
    ISO24727_ASN1::check(context.objectIdentifierContent(dotted, content), context);
    unsigned char *copy = context.copy(content.value, content.length);
    // A null copy is a failure just when there was something to copy.
    if (copy == nullptr && content.length != 0)
        ISO24727_ASN1::check(ISO24727_ASN1::OUT_OF_MEMORY, context);
    return {content.length, copy};
}

// Fills the attribute part shared by both key halves. The flags are sent as whole bit strings and
// so cover more than the template, while label, subject and dates go in just when the template has
// them. The changed flag is raised here and never lowered, so the caller must clear it first.
void IsoObjectAttributes::setChangedKeyAttributes(const P11Object &object, const P11Object &templateObject,
                                                  asn1_KeyAttributes_t &record, bool &changed,
                                                  ISO24727_ASN1::OSSC &context)
{
    // The bits describe the object as it is after the change.
    const auto isTrue = [&](CK_ATTRIBUTE_TYPE type) {
        // The template decides for a type it names, even with FALSE; the object answers for the
        // rest. If the key has CKA_SIGN and CKA_DECRYPT and the template sets CKA_SIGN to FALSE,
        // the usage string has the bit for CKA_DECRYPT alone.
        return templateObject.getAttribute(type) ? templateObject.isAttributeTrue(type) : object.isAttributeTrue(type);
    };
    // Lets one loop handle both strings. The field is a reference to the record's pointer, so the
    // assignment below lands in the record.
    const struct {
        const KeyBit *bits;
        std::size_t count;
        unsigned length;
        BIT_STRING_t *&field;
    } strings[] = {{kUsageBits, sizeof kUsageBits / sizeof *kUsageBits, kUsageLength, record.usage},
                   {kAccessBits, sizeof kAccessBits / sizeof *kAccessBits, kAccessLength, record.accessFlags}};
    for (const auto &string : strings) {
        // Made when the first TRUE flag turns up. A string without one stays null in the record
        // and does not raise the changed flag.
        BIT_STRING_t *bits = nullptr;
        for (std::size_t i = 0; i < string.count; ++i) {
            if (!isTrue(string.bits[i].type))
                continue;
            if (bits == nullptr)
                bits = emptyBits(context, string.length);
            setBit(*bits, string.bits[i].bit);
        }
        if (bits != nullptr) {
            string.field = bits;
            changed = true;
        }
    }
    if (const auto label = templateObject.getAttribute(CKA_LABEL)) {
        setOctets(context, record.label, label->getValue(), label->getLength());
        changed = true;
    }
    if (const auto subject = templateObject.getAttribute(CKA_SUBJECT)) {
        setTextOf(context, record.subject, *subject);
        changed = true;
    }
    // A date of another length than eight bytes is skipped and leaves the changed flag as it was.
    if (const auto start = templateObject.getAttribute(CKA_START_DATE))
        changed |= setDate(context, record.startDate, *start);
    if (const auto end = templateObject.getAttribute(CKA_END_DATE))
        changed |= setDate(context, record.endDate, *end);
}

void IsoObjectAttributes::setChangedPublicKeyAttributes(const P11Object &object, const P11Object &templateObject,
                                                        PublicKeyValues &values, bool &valuesChanged,
                                                        asn1_KeyAttributes_t &record, bool &attributesChanged,
                                                        ISO24727_ASN1::OSSC &context)
{
    // The output arguments are cleared first, so a caller may pass structures and flags that were
    // used before. What they pointed to still belongs to the context.
    valuesChanged = attributesChanged = false;
    values = PublicKeyValues{};
    record = asn1_KeyAttributes_t{};
    setChangedKeyAttributes(object, templateObject, record, attributesChanged, context);
    if (const auto modulus = templateObject.findAttributeSave(CKA_MODULUS, 0)) {
        setAttributeOctets(context, values.modulus, *modulus);
        valuesChanged = true;
    }
    if (const auto exponent = templateObject.findAttributeSave(CKA_PUBLIC_EXPONENT, 0))
        setAttributeOctets(context, values.publicExponent, *exponent);
}

void IsoObjectAttributes::setChangedPrivateKeyAttributes(const P11Object &object, const P11Object &templateObject,
                                                         PrivateKeyValues &values, bool &valuesChanged,
                                                         asn1_KeyAttributes_t &record, bool &attributesChanged,
                                                         ISO24727_ASN1::OSSC &context)
{
    // Cleared for the same reason as in the public key's version; setChangedKeyAttributes only
    // raises its flag.
    valuesChanged = attributesChanged = false;
    values = PrivateKeyValues{};
    record = asn1_KeyAttributes_t{};
    setChangedKeyAttributes(object, templateObject, record, attributesChanged, context);
    // Ties the attribute type to the field of the values structure it fills. The references lead
    // into the caller's structure, so the table must be made after it has been cleared.
    const struct {
        CK_ATTRIBUTE_TYPE type;
        OCTET_STRING_t &field;
    } components[] = {{CKA_MODULUS, values.modulus},
                      {CKA_PUBLIC_EXPONENT, values.publicExponent},
                      {CKA_PRIVATE_EXPONENT, values.privateExponent},
                      {CKA_PRIME_1, values.prime1},
                      {CKA_PRIME_2, values.prime2},
                      {CKA_EXPONENT_1, values.exponent1},
                      {CKA_EXPONENT_2, values.exponent2},
                      {CKA_COEFFICIENT, values.coefficient}};
    // One component in the template is enough to send the values. The fields of those not given
    // stay empty in the structure.
    for (const auto &component : components)
        if (const auto value = templateObject.findAttributeSave(component.type, 0)) {
            setAttributeOctets(context, component.field, *value);
            valuesChanged = true;
        }
}

void IsoObjectAttributes::storeNewPublicKey(P11Object &object, unsigned long handle)
{
    storeNewKey(object, handle, KeyKind::Public);
}

void IsoObjectAttributes::storeNewPrivateKey(P11Object &object, unsigned long handle)
{
    storeNewKey(object, handle, KeyKind::Private);
}

void IsoObjectAttributes::storePublicKeyAttribs(P11Object &object, const P11Object &templateObject,
                                                unsigned long handle)
{
    storeKeyAttribs(object, templateObject, handle, KeyKind::Public);
}

void IsoObjectAttributes::storePrivateKeyAttribs(P11Object &object, const P11Object &templateObject,
                                                 unsigned long handle)
{
    storeKeyAttribs(object, templateObject, handle, KeyKind::Private);
}

// --- Key objects read back ----------------------------------------------------

namespace
{

std::string octetText(const OCTET_STRING_t &value)
{
    // Keeps zero bytes inside the text, as the length is passed along. A field without bytes gives
    // an empty string, which the caller takes as no name.
    if (value.buf == nullptr || value.size <= 0)
        return {};
    return std::string(reinterpret_cast<const char *>(value.buf), static_cast<std::size_t>(value.size));
}

// Access flags, usage, subject, label and dates of a key read back.
void addKeyAttributes(Entries &entries, const asn1_KeyAttributes_t *record, ISO24727_ASN1::OSSC &context)
{
    // A key stored without attributes has no such part. It then keeps just the defaults that were
    // added before this call.
    if (record == nullptr)
        return;
    // When the marker has the flags, each attribute of the table is given as TRUE or FALSE. When
    // it has none the attributes are left out, so a client can tell FALSE from not known.
    if (record->accessFlags != nullptr)
        for (const auto &bit : kAccessReadOrder)
            entries.addBool(bit.type, bitOf(*record->accessFlags, bit.bit));
    if (record->usage != nullptr)
        for (const auto &bit : kUsageBits)
            entries.addBool(bit.type, bitOf(*record->usage, bit.bit));
    // The subject is read as visible text, and one that comes out empty gives no attribute.
    if (record->subject != nullptr) {
        const std::string subject = ISO24727_ASN1::OSSC::visibleText(*record->subject);
        if (!subject.empty())
            entries.add(CKA_SUBJECT, reinterpret_cast<const unsigned char *>(subject.data()), subject.size());
    }
    if (hasBytes(record->label))
        entries.add(CKA_LABEL, record->label->buf, static_cast<std::size_t>(record->label->size));
    const struct {
        CK_ATTRIBUTE_TYPE type;
        const GeneralizedTime_t *value;
    } dates[] = {{CKA_START_DATE, record->startDate}, {CKA_END_DATE, record->endDate}};
    for (const auto &date : dates) {
        if (date.value == nullptr)
            continue;
        // A time the codec cannot convert gives no date.
        const ISO24727_ASN1::Date *when = context.getGeneralizedTime(*date.value);
        // The limits keep the text below at exactly eight digits. A year of five digits or a
        // negative month would need more room than the buffer has, so such a date is passed over.
        if (when == nullptr || when->year < 0 || when->year > 9999 || when->month < 0 || when->month > 99 ||
            when->day < 0 || when->day > 99)
            continue;
        char text[9];
        // The time of day is dropped, which undoes setDate: 20240131000000Z is read as year 2024,
        // month 1 and day 31 and becomes 20240131.
        std::snprintf(text, sizeof text, "%04d%02d%02d", when->year, when->month, when->day);
        entries.add(date.type, reinterpret_cast<const unsigned char *>(text), 8);
    }
}

// CKA_LOCAL of a key read back, and CKA_ALWAYS_AUTHENTICATE of a private
// one: the access flags' bits when the marker has them. Without them the
// origin was not recorded (FALSE: not known to be made on the card), and
// no rule asks for the PIN at every use. Set before the key attributes,
// whose access flags give CKA_LOCAL once more.
void addOriginAndAuthentication(Entries &entries, const asn1_KeyAttributes_t *record, bool privateKey)
{
    // Null when the key has no attributes or no access flags; both attributes are then FALSE.
    const BIT_STRING_t *access = record != nullptr ? record->accessFlags : nullptr;
    entries.addBool(CKA_LOCAL, access != nullptr && bitOf(*access, kLocalBit));
    // A public key gets no such attribute at all.
    if (privateKey)
        entries.addBool(CKA_ALWAYS_AUTHENTICATE, access != nullptr && bitOf(*access, kAlwaysAuthenticateBit));
}

// A decoded OCTET STRING that can become an attribute.
bool usable(const OCTET_STRING_t &value)
{
    // The same test as hasBytes, for fields that are part of their structure and cannot be null
    // themselves.
    return value.buf != nullptr && value.size > 0;
}

} // namespace

// Builds the public half from its entry in a decoded marker. The entry may lack its values, its
// attributes or both, and the object then has just its class, type, ID and defaults.
void IsoObjectAttributes::setPublicKeyObjectTemplate(P11Object &object, const std::string &id,
                                                     const PublicKeyEntry &entry, ISO24727_ASN1::OSSC &context)
{
    Entries entries;
    entries.addULong(CKA_CLASS, CKO_PUBLIC_KEY);
    entries.addBool(CKA_TOKEN, true);
    entries.addULong(CKA_KEY_TYPE, CKK_RSA);
    if (const auto *values = entry.publicKeyValue) {
        if (usable(values->modulus))
            entries.add(CKA_MODULUS, values->modulus.buf, static_cast<std::size_t>(values->modulus.size));
        if (usable(values->publicExponent))
            entries.add(CKA_PUBLIC_EXPONENT, values->publicExponent.buf,
                        static_cast<std::size_t>(values->publicExponent.size));
        // Counted from the stored bytes, so a modulus of 256 bytes is given as 2048 bits.
        if (usable(values->modulus))
            entries.addULong(CKA_MODULUS_BITS, static_cast<CK_ULONG>(values->modulus.size) * 8);
    }
    entries.add(CKA_ID, reinterpret_cast<const unsigned char *>(id.data()), id.size());
    addOriginAndAuthentication(entries, entry.publicKeyAttributes, false);
    addKeyAttributes(entries, entry.publicKeyAttributes, context);
    entries.setOn(object);
}

// Builds the private half. Of the values in the marker just the modulus and the public exponent
// are taken over; the private exponent, the primes and the other secret parts do not become
// attributes, even when the entry has them.
void IsoObjectAttributes::setPrivateKeyObjectTemplate(P11Object &object, const std::string &id,
                                                      const PrivateKeyEntry &entry, const std::string &containerName,
                                                      ISO24727_ASN1::OSSC &context)
{
    Entries entries;
    entries.addULong(CKA_CLASS, CKO_PRIVATE_KEY);
    entries.addBool(CKA_TOKEN, true);
    entries.addULong(CKA_KEY_TYPE, CKK_RSA);
    // Access flags that bring bit 7 set CKA_PRIVATE again below.
    entries.addBool(CKA_PRIVATE, true);
    if (const auto *values = entry.privateKeyValue) {
        if (usable(values->modulus))
            entries.add(CKA_MODULUS, values->modulus.buf, static_cast<std::size_t>(values->modulus.size));
        if (usable(values->publicExponent))
            entries.add(CKA_PUBLIC_EXPONENT, values->publicExponent.buf,
                        static_cast<std::size_t>(values->publicExponent.size));
        if (usable(values->modulus))
            entries.addULong(CKA_MODULUS_BITS, static_cast<CK_ULONG>(values->modulus.size) * 8);
    }
    entries.add(CKA_ID, reinterpret_cast<const unsigned char *>(id.data()), id.size());
    // Added even when no container name was found, and then without bytes.
    entries.add(CKA_TARVO_TEXT, reinterpret_cast<const unsigned char *>(containerName.data()), containerName.size());
    addOriginAndAuthentication(entries, entry.privateKeyAttributes, true);
    addKeyAttributes(entries, entry.privateKeyAttributes, context);
    entries.setOn(object);
}

// Looks a container name up from the wrong end: the name of a DSI is the container, and its
// content is the DID it belongs to. The whole data set is read at the first call and kept, so one
// instance shared by several keys costs one reading. No match and a failed reading both give an
// empty name.
std::string IsoObjectAttributes::ContainerNames::find(unsigned long handle, const std::string &didName)
{
    if (!loaded_) {
        // Set before the card is asked, so a failed reading is not tried again for each further
        // key; this instance then finds nothing.
        loaded_ = true;
        ++reads_;
        std::string dataSet = kContainerNames;
        std::vector<std::string> names;
        // The selection and the list depend on each other, so the second call is made only after
        // the first has succeeded. A failure leaves the entries empty and is not reported.
        if (DataSetSelect(handle, &dataSet[0]) == API_OK && DSIList_dnt(handle, &names) == API_OK) {
            for (const auto &name : names) {
                if (known_.count(name) != 0)
                    continue;
                tagOctetString content{nullptr, 0};
                // A DSI that cannot be read is left out and the rest still count. The answer is
                // freed on this path as well, since a failing call may have filled it.
                if (DSIRead_dnt(handle, name, &content) != API_OK) {
                    iso24727Free(content.data);
                    continue;
                }
                std::string text;
                if (content.data != nullptr)
                    text.assign(reinterpret_cast<const char *>(content.data), content.length);
                iso24727Free(content.data);
                // Contents written as zero-terminated texts match too.
                while (!text.empty() && text.back() == '\0')
                    text.pop_back();
                entries_.emplace_back(name, std::move(text));
            }
        }
    }
    // Without this an empty DID name would match a DSI whose content is empty.
    if (didName.empty())
        return {};
    // If two containers name the same DID, the one the card listed first is returned.
    for (const auto &entry : entries_)
        if (entry.second == didName)
            return entry.first;
    return {};
}

// Makes the key objects of one DID. A DID of another protocol, or one without an ID, gives an
// empty result and can be skipped, while a marker that is missing, unreadable or not a key pair
// throws. Either half of the result may be null.
IsoObjectAttributes::KeyObjects IsoObjectAttributes::parseDIDObject(const std::string &didName,
                                                                    const tagDIDDiscoveryData &discovery,
                                                                    const tagOctetString *, unsigned long handle,
                                                                    const IdTable &ids, ContainerNames *names)
{
    // Just the first marker of the list is looked at. An end mark in its place means that the DID
    // has none.
    const tagMarker *first = discovery.Markers;
    if (first == nullptr || first->Type == 0xFFFFFFFFu || first->Value.data == nullptr || first->Value.length == 0)
        P11_THROW(CKR_ARGUMENTS_BAD);
    if (discovery.Protocol == nullptr || std::strcmp(discovery.Protocol, kKeyProtocol) != 0)
        return {};

    // Everything read from the marker below points into this context, so it lives to the end of
    // the function; the templates copy what the objects keep.
    ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
    asn1_CryptoMarker_t *marker = nullptr;
    try {
        if (context.decode(ISO24727_ASN1::cryptoMarker_PDU, first->Value.data, first->Value.length, marker) != 0 ||
            marker == nullptr)
            P11_THROW(CKR_GENERAL_ERROR);
    } catch (const ISO24727_ASN1::OSSException &) {
        P11_THROW(CKR_GENERAL_ERROR);
    }

    // The selectors are tested from the outside in, because each choice is a union whose members
    // may be read only after its own selector has been checked. The order of the conditions is
    // therefore not free.
    const auto *info = marker->keyInfo;
    const bool keyPair =
        info != nullptr && info->present == asn1_CryptoMarker__keyInfo_PR_keyContent &&
        info->choice.keyContent.keys.present == asn1_CryptoMarker__keyInfo__keyContent__keys_PR_asymmetricKey &&
        info->choice.keyContent.keys.choice.asymmetricKey.present ==
            asn1_CryptoMarker__keyInfo__keyContent__keys__asymmetricKey_PR_keyPair;
    if (!keyPair)
        P11_THROW(CKR_ARGUMENTS_BAD);
    const auto &content = info->choice.keyContent;
    const auto &pair = content.keys.choice.asymmetricKey.choice.keyPair;
    if (pair.publicKey == nullptr && pair.privateKey == nullptr)
        P11_THROW(CKR_ARGUMENTS_BAD);

    // An ID taken from a certificate of the same card name comes before the marker's own name. If
    // the certificate in DSI K1 has the ID 01, the keys of DID K1 get CKA_ID 01 too, and their
    // card name stays K1.
    std::string id;
    const auto entry = ids.find(didName);
    if (entry != ids.end() && !entry->second.empty())
        id = entry->second;
    else
        id = octetText(marker->didName);
    if (id.empty()) {
        qv::Log log(std::string("IsoObjectAttributes"), __PRETTY_FUNCTION__);
        // The DID's name is logged in hex, as it can be the raw bytes of a CKA_ID and need not be
        // printable.
        log.trace("key DID without didName or ID: " +
                  qv::Buffer(reinterpret_cast<const unsigned char *>(didName.data()), didName.size()).toHex("", true));
        return {};
    }

    KeyObjects objects;
    if (pair.publicKey != nullptr) {
        objects.publicKey = std::make_shared<P11Object>();
        // The card name is the DID's name and not the ID, since later updates address the DID by
        // it.
        objects.publicKey->setCardName(didName);
        objects.publicKey->setCardContainer(kKeyProtocol);
        setPublicKeyObjectTemplate(*objects.publicKey, id, *pair.publicKey, context);
    }
    if (pair.privateKey != nullptr) {
        std::string containerName;
        // A container name in the marker is used even if it is empty. The card is searched just
        // when the field is missing.
        if (content.containerName != nullptr) {
            containerName = ISO24727_ASN1::OSSC::visibleText(*content.containerName);
        } else {
            // A caller that parses several DIDs should pass its own instance; without one the data
            // set of container names is read again for this key.
            ContainerNames own;
            containerName = (names != nullptr ? *names : own).find(handle, didName);
        }
        objects.privateKey = std::make_shared<P11Object>();
        objects.privateKey->setCardName(didName);
        objects.privateKey->setCardContainer(kKeyProtocol);
        setPrivateKeyObjectTemplate(*objects.privateKey, id, *pair.privateKey, containerName, context);
    }
    // The link goes both ways and lets storeKeyAttribs see a renaming made through the other half.
    // It is a weak reference on each side, so the two objects do not keep each other alive.
    if (objects.publicKey && objects.privateKey) {
        objects.publicKey->setPartnerKey(objects.privateKey);
        objects.privateKey->setPartnerKey(objects.publicKey);
    }
    return objects;
}

} // namespace pkcs11
