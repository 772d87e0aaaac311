/*
 * Translates between an X.509 certificate object and its entry in EF.CDF, and supplies the
 * value-file base class with what belongs to certificates. encode() packs the attributes into an
 * entry that refers to the certificate by path, index and length; decode() unpacks such an entry
 * again. The certificate itself is fetched by read(), which insists on having that reference
 * first. The changed flags of the entry's attributes are asked and cleared as one group, and free
 * file identifiers come from the shared CDF object.
 */
#include "app/pkcs15/object/P15X509Certificate.h"

#include <type_traits>

#include "app/ApplicationException.h"
#include "app/pkcs15/P15Application.h"
#include "app/pkcs15/Raise.h"
#include "app/pkcs15/fs/DirectoryFiles.h"
#include "app/pkcs15/object/CommonAttributes.h"
#include "app/pkcs15/object/EntryCodec.h"
#include "app/pkcs15/object/ValueFiles.h"
#include "card/service/IFileAccessService.h"

namespace app
{
namespace pkcs15
{
namespace object
{

using namespace app::pkcs15::oss;

namespace
{
const char FULL_TEXT[] = "EF(CDF) out of memory";
const char TOO_LARGE_TEXT[] = "certificate value size exceeds 65535 bytes";
} // namespace

P15X509Certificate::P15X509Certificate(const boost::shared_ptr<fs::CDF> &cdf,
                                       const std::vector<app::AccessControlRule> &rules)
    : AbstractValueFileObject(qv::Buffer(), cdf, true, TOO_LARGE_TEXT, FULL_TEXT), m_cdf(cdf)
{
    // The rules go into the entry's common attributes, and whether there are any decides which
    // kind of file identifier freeFileId() asks for.
    m_accessControlRules = rules;
}

// The bytes are only handed on here; the attributes are filled when decode() runs.
P15X509Certificate::P15X509Certificate(const qv::Buffer &bytes, const boost::shared_ptr<fs::CDF> &cdf)
    : AbstractValueFileObject(bytes, cdf, false, TOO_LARGE_TEXT, FULL_TEXT), m_cdf(cdf)
{
}

std::size_t P15X509Certificate::decode()
{
    return decodeEntry<oss::CertificateType>(
        CertificateType_PDU, m_encodedEntry,
        [this](const oss::CertificateType &record) { decodeCertificateType(record); });
}

qv::Buffer P15X509Certificate::encode() const
{
    return encodeEntry<oss::CertificateType>(CertificateType_PDU, "encoded certificate size exceeds 65535 bytes",
                                             [this](::oss::codec &c) { return encodeCertificateType(c); });
}

namespace
{

// Optional booleans are pointers in the record, where null means absent, so a value needs storage
// of its own, taken here through the codec.
BOOLEAN_t *newBoolean(::oss::codec &c, bool value)
{
    auto *b = allocate<BOOLEAN_t>(c);
    *b = value ? 1 : 0;
    return b;
}

} // namespace

oss::CertificateType *P15X509Certificate::encodeCertificateType(::oss::codec &c) const
{
    auto *record = allocate<oss::CertificateType>(c);
    record->present = P15_CertificateType_PR_x509Certificate;
    X509CertificateObject &object = record->choice.x509Certificate;
    encodeCommonObjectAttributes(c, *this, &m_accessControlRules, object.commonObjectAttributes);
    CommonCertificateAttributes &common = object.classAttributes;
    const qv::Buffer &id = m_id.get();
    setOctetString(c, common.iD, id.data(), id.size());
    // Written even when false, while implicitTrust below is left out unless it has a value. On
    // decoding, an absent authority reads as false, but an absent implicitTrust is not loaded at
    // all.
    common.authority = newBoolean(c, m_authority.get());
    if (const auto &usage = m_trustedUsage.get()) {
        auto *out = allocate<oss::Usage>(c);
        if (usage->keyUsage) {
            // The value 0x181 becomes the bytes 0xC0 and 0x80: its upper eight bits fill the first
            // byte and bit 0 moves to the top of the second. The length of nine leaves the last
            // seven bits unused.
            const unsigned short value = *usage->keyUsage;
            // Nine flags fit below 512. A higher bit has no place in the string and is refused
            // rather than dropped.
            if (value >= 512)
                APP_RAISE(InvalidDataException, "Certificate key usage flags not PKCS#15 conform.");
            // digitalSignature, the value's bit 8, is the string's first bit.
            const unsigned char bits[2] = {static_cast<unsigned char>(value >> 1),
                                           static_cast<unsigned char>((value << 7) & 0xFF)};
            out->keyUsage = allocate<BIT_STRING_t>(c);
            setBitString(c, *out->keyUsage, bits, 9);
        }
        if (usage->extKeyUsage) {
            // The list's type is taken from the field itself by stripping the pointer, so it need
            // not be named here.
            out->extKeyUsage = allocate<std::remove_pointer<decltype(out->extKeyUsage)>::type>(c);
            for (const std::string &oid : *usage->extKeyUsage) {
                auto *element = allocate<OBJECT_IDENTIFIER_t>(c);
                setObjectIdentifier(c, *element, oid);
                c.check(c.append(out->extKeyUsage->list, element));
            }
        }
        common.trustedUsage = out;
    }
    if (const auto &trust = m_implicitTrust.get())
        common.implicitTrust = newBoolean(c, *trust);
    X509CertificateAttributes &type = object.typeAttributes;
    // The value is written as a path reference, the one form from which decodeCertificateType()
    // loads path, index and length.
    type.value.present = P15_ObjectValue_PR_indirect;
    type.value.choice.indirect.present = P15_ReferencedValue_PR_path;
    encodeValuePath(c, type.value.choice.indirect.choice.path, m_path.get(), m_index.get(), m_length.get());
    if (const auto &subject = m_subject.get()) {
        type.subject = allocate<Name>(c);
        setName(c, *type.subject, *subject);
    }
    if (const auto &issuer = m_issuer.get()) {
        type.issuer = allocate<Name>(c);
        setName(c, *type.issuer, *issuer);
    }
    if (const auto &serial = m_serialNumber.get()) {
        type.serialNumber = allocate<INTEGER_t>(c);
        setInteger(c, *type.serialNumber, *serial);
    }
    return record;
}

void P15X509Certificate::decodeCertificateType(const oss::CertificateType &record)
{
    if (record.present != P15_CertificateType_PR_x509Certificate)
        APP_RAISE(InvalidDataException, "PKCS#15 Certificate of unknown type found");
    const X509CertificateObject &object = record.choice.x509Certificate;
    const CommonCertificateAttributes &common = object.classAttributes;
    // Everything is checked before the object changes.
    boost::optional<ICertificate::Usage> usage;
    if (const oss::Usage *in = common.trustedUsage) {
        unsigned short keyUsage = 0;
        if (in->keyUsage) {
            // Two bytes with seven unused bits give 16 - 7 = 9, the longest string accepted. Two
            // full bytes give 16 and are refused, even if the extra bits are zero.
            const long bits = static_cast<long>(in->keyUsage->size) * 8 - in->keyUsage->bits_unused;
            if (bits > 9)
                APP_RAISE(InvalidDataException, "Certificate::KeyUsageFlags not PKCS#15 conform");
            // Reverses the packing of the encoder: 0xC0 shifts to 0x180, and the top bit of a
            // second byte 0x80 adds 1, which gives 0x181 again. The second byte is touched only
            // when there are nine bits, and an empty string leaves 0.
            if (bits > 0)
                keyUsage = static_cast<unsigned short>(in->keyUsage->buf[0] << 1);
            if (bits == 9)
                keyUsage = static_cast<unsigned short>(keyUsage | (in->keyUsage->buf[1] >> 7));
        }
        std::vector<std::string> ext;
        if (in->extKeyUsage)
            for (int i = 0; i < in->extKeyUsage->list.count; ++i)
                if (in->extKeyUsage->list.array[i])
                    ext.push_back(objectIdentifierText(*in->extKeyUsage->list.array[i]));
        // A usage block without a flag or an identifier is treated like no block. Where only one
        // half has content, the other stays unset, so encoding again does not write it.
        if (keyUsage != 0 || !ext.empty()) {
            usage = ICertificate::Usage();
            if (keyUsage != 0)
                usage->keyUsage = keyUsage;
            if (!ext.empty())
                usage->extKeyUsage = ext;
        }
    }
    const X509CertificateAttributes &type = object.typeAttributes;
    qv::Buffer path;
    boost::optional<unsigned short> index, length;
    // Another form of value raises no error, but path, index and length are then not loaded, so
    // the entry gives read() no reference to follow.
    const bool indirect = type.value.present == P15_ObjectValue_PR_indirect &&
                          type.value.choice.indirect.present == P15_ReferencedValue_PR_path;
    if (indirect)
        decodeValuePath(type.value.choice.indirect.choice.path, path, index, length);
    std::vector<app::AccessControlRule> rules;
    // This call is handed the object itself, so it comes after the checks above. The rules are
    // gathered in a local list and replace the old ones only once it has returned.
    decodeCommonObjectAttributes(object.commonObjectAttributes, *this, &rules);
    m_accessControlRules = std::move(rules);
    m_id.load(qv::Buffer(common.iD.buf, static_cast<std::size_t>(common.iD.size)));
    m_authority.load(common.authority && *common.authority);
    if (usage)
        m_trustedUsage.load(*usage);
    if (common.implicitTrust)
        m_implicitTrust.load(*common.implicitTrust != 0);
    if (indirect) {
        m_path.load(path);
        if (index)
            m_index.load(*index);
        if (length)
            m_length.load(*length);
    }
    if (type.subject)
        m_subject.load(nameBytes(*type.subject));
    if (type.issuer)
        m_issuer.load(nameBytes(*type.issuer));
    if (type.serialNumber)
        m_serialNumber.load(integerContent(*type.serialNumber));
}

bool P15X509Certificate::isEntryChanged() const
{
    // The certificate value is not asked about here, as the entry holds only the reference to it.
    // A new attribute has to be added to clearEntryChanged() as well, or the entry would keep
    // counting as changed.
    return isCommonChanged() || m_id.isChanged() || m_authority.isChanged() || m_trustedUsage.isChanged() ||
           m_implicitTrust.isChanged() || m_subject.isChanged() || m_issuer.isChanged() || m_serialNumber.isChanged() ||
           m_path.isChanged() || m_index.isChanged() || m_length.isChanged();
}

void P15X509Certificate::clearEntryChanged() const
{
    clearCommonChanged();
    m_id.clearChanged();
    m_authority.clearChanged();
    m_trustedUsage.clearChanged();
    m_implicitTrust.clearChanged();
    m_subject.clearChanged();
    m_issuer.clearChanged();
    m_serialNumber.clearChanged();
    m_path.clearChanged();
    m_index.clearChanged();
    m_length.clearChanged();
}

void P15X509Certificate::read(card::IChannel &channel, const P15Application *application) const
{
    // Tested before the value is requested, so an incomplete reference ends in this text and not
    // in a failed access to the card.
    if (!hasValueReference())
        APP_RAISE(InvalidDataException, "path, index and length required but not found");
    readValue(channel, application);
}

AbstractValueFileObject::ValueReference P15X509Certificate::valueReference() const
{
    // The members are matched by position: path, index, length, then the value they lead to.
    return {m_path, m_index, m_length, m_value};
}

void P15X509Certificate::readDirectory(card::IChannel &channel, const card::service::IFileAccessService &files) const
{
    m_cdf->readObjects(channel, files);
}

qv::Buffer P15X509Certificate::freeFileId(card::IChannel &channel, const card::service::IFileAccessService &files) const
{
    // An empty rule list asks for a fs::Certificate identifier, one rule or more for a
    // fs::ProtectedObject one. The rules therefore have to be in place before an identifier is
    // fetched.
    return m_cdf->getFreeFileId(channel, files, m_accessControlRules.empty() ? fs::Certificate : fs::ProtectedObject);
}

} // namespace object
} // namespace pkcs15
} // namespace app
