/*
 * Presents an RSA private key, a public key or both as one DID and exchanges them with clients as
 * an ASN.1 CryptoMarker. Creating or updating from a marker changes only the key objects in memory
 * and notes in m_keyKind what is pending; write then carries it out on the card together with the
 * container name and sets the kind back to KEYS_READ. describe goes the other way, from keys to
 * marker. The cryptographic operations read a key from the card once and pass it to an engine of
 * the application. Rules and security conditions follow the pending kind, so their answers differ
 * before and after write.
 */
#include "iso24727/application/protocol/GenericCryptography.h"

#include <new>
#include <typeinfo>

#include <boost/exception/diagnostic_information.hpp>
#include <cryptopp/integer.h>
#include <cryptopp/misc.h>

#include "ISO24727_ASN1/OSSC.h"
#include "app/ApplicationException.h"
#include "app/crypto/Engines.h"
#include "app/object/ICardObjectRepository.h"
#include "app/object/IPin.h"
#include "card/CardException.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/Iso24727Types.h"
#include "iso24727/RaiseCode.h"
#include "iso24727/acl/ActionCodes.h"
#include "qv/Log.h"

#if __has_include("iso24727/application/AbstractCardApplication.h")
#include "iso24727/application/AbstractCardApplication.h"
// Selects at compile time how the write and destroy overloads for AbstractCardApplication behave:
// with 1 they forward through an adapter, with 0 they raise API_NOT_IMPLEMENTED.
#define QV_HAVE_CARD_APPLICATION_BASE 1
#else
#define QV_HAVE_CARD_APPLICATION_BASE 0
#endif

namespace iso24727
{
namespace application
{
namespace protocol
{

// Both constructors hand this to the base class; describe reports protocolId() for both of its
// protocol strings.
const char *const GenericCryptography::PROTOCOL = "1.0.24727.3.0.0.2";

namespace
{

// The PKCS #1 rsaEncryption identifier. It is the initial m_algorithm, which a marker at creation
// may replace, while key generation in write asks for this constant whatever m_algorithm holds.
const char *const rsaAlgorithm = "1.2.840.113549.1.1.1";

using AsymmetricKey = asn1_CryptoMarker::asn1_CryptoMarker__keyInfo::asn1_CryptoMarker__keyInfo_u::
    asn1_CryptoMarker__keyInfo__keyContent::asn1_CryptoMarker__keyInfo__keyContent__keys::
        asn1_CryptoMarker__keyInfo__keyContent__keys_u::asn1_CryptoMarker__keyInfo__keyContent__keys__asymmetricKey;
using PrivateKeyValue = asn1_KeyPair::asn1_KeyPair__privateKey::asn1_KeyPair__privateKey__privateKeyValue;

// Callers dereference the result at once, so they depend on check not returning for OUT_OF_MEMORY.
// They also leave optional members alone when there is nothing to store, which requires the
// allocation to deliver those members as null.
template <class T> T *allocated(ISO24727_ASN1::OSSC &context)
{
    T *value = context.allocate<T>();
    if (!value)
        ISO24727_ASN1::check(ISO24727_ASN1::OUT_OF_MEMORY, context);
    return value;
}

// Takes the length from size, so zero bytes inside the value count as data.
qv::Buffer octets(const OCTET_STRING_t &value)
{
    return qv::Buffer(value.buf, value.size);
}

// The string is a copy and may outlive the decoding context. Its length comes from size, since an
// octet string carries no terminator.
std::string text(const OCTET_STRING_t &value)
{
    return std::string(reinterpret_cast<const char *>(value.buf), value.size);
}

// A key's identifier is the DID name byte for byte, without terminator: the name "ab" gives 61 62
// in hex. nameOf is the inverse, and both must change together or keys found on the card would get
// other names than the ones they were written with.
qv::Buffer identifierOf(const std::string &name)
{
    return qv::Buffer(name.data(), name.size());
}

// Inverse of identifierOf, used when a DID is built from existing keys and has to derive its name
// from them.
std::string nameOf(const qv::Buffer &identifier)
{
    return std::string(reinterpret_cast<const char *>(identifier.data()), identifier.size());
}

// Bit 0 is the highest bit of the first byte, the ASN.1 numbering. Bits beyond the end count as
// clear, so a client may send a shortened string. With size 2 and bits_unused 6 the total is 10: n
// = 9 tests mask 0x40 of the second byte, n = 10 returns false without touching the buffer.
bool bitSet(const BIT_STRING_t &bits, unsigned n)
{
    // An empty string subtracts nothing. Without that test a non-zero bits_unused would wrap the
    // unsigned total to a huge value, and buf would be read although it holds no bytes.
    const std::size_t total = bits.size * 8 - (bits.size ? (bits.bits_unused & 7) : 0);
    if (n >= total)
        return false;
    return (bits.buf[n / 8] & (0x80 >> (n % 8))) != 0;
}

// Same numbering as bitSet, but without a range check: n must be below the count given to
// allocateBits. It only ORs bits in, so the buffer has to start out zeroed.
void setBit(BIT_STRING_t &bits, unsigned n)
{
    bits.buf[n / 8] |= static_cast<std::uint8_t>(0x80 >> (n % 8));
}

// Rounds up to whole bytes and records the surplus as unused: the 10 usage bits take 2 bytes with
// 6 unused, the 9 access-flag bits 2 bytes with 7 unused. Failure comes back as a status for the
// caller to pass to check.
int allocateBits(ISO24727_ASN1::OSSC &context, BIT_STRING_t &bits, unsigned count)
{
    const std::size_t bytes = (count + 7) / 8;
    bits.buf = static_cast<std::uint8_t *>(context.allocate(bytes));
    if (!bits.buf)
        return ISO24727_ASN1::OUT_OF_MEMORY;
    bits.size = bytes;
    bits.bits_unused = static_cast<int>(bytes * 8 - count);
    return ISO24727_ASN1::OK;
}

// Access-flag bits 0 to 4 of the record are these values of the key's
// access-flag byte.
const unsigned char accessFlagValues[5] = {0x10, 0x08, 0x04, 0x02, 0x01};

// Keeps year, month and day and drops the time of day. A value that cannot be read as a time goes
// to check as BAD_TIME.
app::object::Date dateOf(ISO24727_ASN1::OSSC &context, const GeneralizedTime_t &value)
{
    const ISO24727_ASN1::Date *date = context.getGeneralizedTime(value);
    if (!date)
        ISO24727_ASN1::check(ISO24727_ASN1::BAD_TIME, context);
    app::object::Date result;
    result.year = static_cast<unsigned short>(date->year);
    result.month = static_cast<unsigned short>(date->month);
    result.day = static_cast<unsigned short>(date->day);
    return result;
}

// Copies onto the key just the attributes the record carries; an absent one leaves the key's value
// as it was, which lets an update change a single attribute. A null record changes nothing. The
// refusal of access flags comes after label, subject, dates and usage have been set, so an update
// that fails here depends on the snapshot to undo them.
void setKeyAttributes(ISO24727_ASN1::OSSC &context, const asn1_KeyAttributes_t *record, app::object::IKey &key)
{
    if (!record)
        return;
    if (record->label)
        key.setLabel(text(*record->label));
    // The subject setter is reached through the two RSA key interfaces, hence the casts. A key
    // that is neither of them is passed over.
    if (record->subject) {
        if (auto *privateKey = dynamic_cast<app::object::IPrivateRSAKey *>(&key))
            privateKey->setSubjectName(octets(*record->subject));
        else if (auto *publicKey = dynamic_cast<app::object::IPublicRSAKey *>(&key))
            publicKey->setSubjectName(octets(*record->subject));
    }
    if (record->startDate)
        key.setStartDate(dateOf(context, *record->startDate));
    if (record->endDate)
        key.setEndDate(dateOf(context, *record->endDate));
    if (record->usage) {
        // The ten bits are mirrored: record bit 0 becomes 0x200 and bit 9 becomes 0x001, so a
        // record with bits 0 and 2 set gives 0x280. attributesOf applies the same mapping
        // backwards.
        unsigned short usage = 0;
        for (unsigned n = 0; n < 10; ++n)
            if (bitSet(*record->usage, n))
                usage = static_cast<unsigned short>(usage | (1u << (9 - n)));
        key.setUsage(usage);
    }
    if (record->accessFlags) {
        const BIT_STRING_t &bits = *record->accessFlags;
        // These two bits have no counterpart in accessFlagValues, so they are refused instead of
        // being lost without notice.
        if (bitSet(bits, 5) || bitSet(bits, 6))
            ISO24727_RAISE_CAUSE(
                API_NOT_IMPLEMENTED,
                "key access flags alwaysAuthenticate and wrapWithTrusted are not supported by this version");
        // Both bytes are built from zero and stored whole: once a record carries access flags, a
        // bit it leaves clear is cleared on the key too. Record bits 0 and 3 give access 0x12;
        // bits 7 and 8 go to the separate flags byte.
        unsigned char access = 0;
        for (unsigned n = 0; n < 5; ++n)
            if (bitSet(bits, n))
                access = static_cast<unsigned char>(access | accessFlagValues[n]);
        unsigned char flags = 0;
        if (bitSet(bits, 7))
            flags = static_cast<unsigned char>(flags | app::object::ICardObject::FLAG_PRIVATE);
        if (bitSet(bits, 8))
            flags = static_cast<unsigned char>(flags | app::object::ICardObject::FLAG_MODIFIABLE);
        key.setAccessFlags(access);
        key.setFlags(flags);
    }
}

// An absent date and one with all parts zero both count as not set. One non-zero part, such as a
// year alone, is enough to count as set.
bool dateSet(const boost::optional<app::object::Date> &date)
{
    return date && (date->year || date->month || date->day);
}

// target is the optional member of the record itself, so filling the pointer is what marks the
// date as present in the marker.
void setDate(ISO24727_ASN1::OSSC &context, GeneralizedTime_t *&target, const app::object::Date &date)
{
    target = allocated<GeneralizedTime_t>(context);
    ISO24727_ASN1::Date value;
    value.year = date.year;
    value.month = date.month;
    value.day = date.day;
    ISO24727_ASN1::check(context.setGeneralizedTime(*target, value), context);
}

// Counterpart of setKeyAttributes, building the record in the context's memory. Usage is written
// even when all ten bits are clear, the other attributes only when the key has them. The subject
// is a parameter because the callers ask the RSA key classes for it, while `key` is the common
// base here.
asn1_KeyAttributes_t *attributesOf(ISO24727_ASN1::OSSC &context, const app::object::IKey &key,
                                   const boost::optional<qv::Buffer> &subject)
{
    auto *record = allocated<asn1_KeyAttributes_t>(context);
    const auto &label = key.getLabel();
    if (label && !label->empty()) {
        record->label = allocated<OCTET_STRING_t>(context);
        ISO24727_ASN1::check(context.setOctetString(*record->label, label->data(), label->size()), context);
    }
    // Unlike the label, a subject that is present but empty is still written, with length zero.
    if (subject) {
        record->subject = allocated<asn1_VisibleString256_t>(context);
        ISO24727_ASN1::check(context.setOctetString(*record->subject, subject->data(), subject->size()), context);
    }
    if (dateSet(key.getStartDate()))
        setDate(context, record->startDate, *key.getStartDate());
    if (dateSet(key.getEndDate()))
        setDate(context, record->endDate, *key.getEndDate());
    record->usage = allocated<BIT_STRING_t>(context);
    ISO24727_ASN1::check(allocateBits(context, *record->usage, 10), context);
    for (unsigned n = 0; n < 10; ++n)
        if (key.getUsage() & (1u << (9 - n)))
            setBit(*record->usage, n);
    const auto &access = key.getAccessFlags();
    const auto &flags = key.getFlags();
    // Either byte alone is enough to write the nine bits. Bits 5 and 6 are not set here, which
    // keeps the attributes acceptable to setKeyAttributes, where those bits are refused.
    if (access || flags) {
        record->accessFlags = allocated<BIT_STRING_t>(context);
        ISO24727_ASN1::check(allocateBits(context, *record->accessFlags, 9), context);
        for (unsigned n = 0; n < 5; ++n)
            if (access && (*access & accessFlagValues[n]))
                setBit(*record->accessFlags, n);
        if (flags && (*flags & app::object::ICardObject::FLAG_PRIVATE))
            setBit(*record->accessFlags, 7);
        if (flags && (*flags & app::object::ICardObject::FLAG_MODIFIABLE))
            setBit(*record->accessFlags, 8);
    }
    return record;
}

// Big-endian and unsigned in the fewest bytes: 255 takes one byte, 256 takes two. Leading zeros
// are not kept, so the result may be shorter than the prime it was computed from.
qv::Buffer encoded(const CryptoPP::Integer &value)
{
    qv::Buffer out(value.MinEncodedSize());
    value.Encode(out.data(), out.size());
    return out;
}

// Reads the bytes as an unsigned big-endian number, so a first byte of 0x80 or more does not make
// the value negative.
CryptoPP::Integer integerOf(const OCTET_STRING_t &value)
{
    return CryptoPP::Integer(value.buf, value.size);
}

// The inverse of p modulo q; refuses a q below 2 and p, q that share a
// factor.
qv::Buffer inverseOfPModQ(const PrivateKeyValue &value)
{
    const CryptoPP::Integer p = integerOf(value.prime1);
    const CryptoPP::Integer q = integerOf(value.prime2);
    // The lower bound is tested before any modular arithmetic, as a modulus of 0 or 1 has no
    // useful inverse.
    if (q < CryptoPP::Integer::Two())
        ISO24727_RAISE_CAUSE(API_INCORRECT_PARAMETER, "error in marker: prime2 must be at least 2");
    if (CryptoPP::Integer::Gcd(p, q) != CryptoPP::Integer::One())
        ISO24727_RAISE_CAUSE(API_INCORRECT_PARAMETER, "error in marker: prime1 has no inverse modulo prime2");
    // A PKCS #1 coefficient is the inverse of prime2 modulo prime1, the opposite direction, so
    // this value has to be computed. For p = 11 and q = 7 it is 2, since 11 * 2 = 22 = 3 * 7 + 1.
    return encoded(p.InverseMod(q));
}

// Multiplies the primes and counts the bits exactly; the modulus field of the record is not
// consulted. Primes 11 and 13 give 143, which is 8 bits. The 16-bit result can hold lengths up to
// 32767.
std::int16_t bitLengthOfProduct(const PrivateKeyValue &value)
{
    const CryptoPP::Integer n = integerOf(value.prime1) * integerOf(value.prime2);
    return static_cast<std::int16_t>(n.BitCount());
}

// The two rules of a new private key, from the application's PINs.
std::vector<app::AccessControlRule> privateKeyRules(const app::object::ICardObjectRepository &repository,
                                                    card::IChannel &channel)
{
    // PIN flag 0x10 decides which of the two identifiers a PIN fills. If several PINs fall on the
    // same side, the last one listed is used.
    qv::Buffer soId, userId;
    for (const auto &object : repository.getPins(channel)) {
        const auto pin = boost::dynamic_pointer_cast<app::object::IPin>(object);
        if (!pin)
            ISO24727_RAISE_CAUSE(API_INTERNAL_ERROR, "authentication object must always be a pin");
        if (pin->getPinFlags() & 0x10)
            soId = pin->getId();
        else
            userId = pin->getId();
    }
    const app::SecurityConditionPtr so(new app::AuthIdSecurityCondition(soId));
    const app::SecurityConditionPtr user(new app::AuthIdSecurityCondition(userId));
    const app::SecurityConditionPtr either(new app::OrSecurityCondition({so, user}));
    // In the bits that getAllowedActions reads, 10 is 0x02 + 0x08: create, update and delete, open
    // to either PIN. 4 is 0x04: decipher and sign, for the user PIN alone, so the SO PIN can
    // manage a key but not use it.
    return {app::AccessControlRule(10, either), app::AccessControlRule(4, user)};
}

// The factory's result is narrowed to the RSA interface. A null result and a key of another type
// both raise API_INTERNAL_ERROR, so callers can use the pointer without a test.
boost::shared_ptr<app::object::IPrivateRSAKey> newPrivateKey(const app::object::ICardObjectFactory &factory,
                                                             const std::vector<app::AccessControlRule> &rules)
{
    auto key = boost::dynamic_pointer_cast<app::object::IPrivateRSAKey>(factory.createPrivateKey(0, rules));
    if (!key)
        ISO24727_RAISE_CAUSE(API_INTERNAL_ERROR, "unexpected object");
    return key;
}

// Same contract as newPrivateKey, but the key is created with {} in place of rules made from the
// PINs.
boost::shared_ptr<app::object::IPublicRSAKey> newPublicKey(const app::object::ICardObjectFactory &factory)
{
    auto key = boost::dynamic_pointer_cast<app::object::IPublicRSAKey>(factory.createPublicKey(0, {}));
    if (!key)
        ISO24727_RAISE_CAUSE(API_INTERNAL_ERROR, "unexpected object");
    return key;
}

// The CRT components in the order the plug-in takes them; the private
// values stay in wiping buffers.
void setPrivateValues(app::object::IPrivateRSAKey &key, const PrivateKeyValue &value)
{
    // Computed before the first setter runs, so primes that are refused here leave the key without
    // half of its values.
    const qv::Buffer pInv = inverseOfPModQ(value);
    key.setCrtComponents(octets(value.prime1), octets(value.prime2), octets(value.exponent1), octets(value.exponent2),
                         pInv, octets(value.coefficient));
    key.setPublicExponent(octets(value.publicExponent));
}

// Tells whether a pending kind already makes write send the public key. It is asked after a rename
// of a DID that has only this key. The numbers are values of m_keyKind and must be kept in step
// with its constants.
bool writesPublic(int kind)
{
    return kind == 3 || kind == 5 || kind == 7 || kind == 9;
}

// The same question for the private key; 5 and 9 appear in both lists because those kinds send
// both keys.
bool writesPrivate(int kind)
{
    return kind == 4 || kind == 5 || kind == 8 || kind == 9;
}

} // namespace

// What an update may change, taken before it runs.
struct GenericCryptography::Snapshot {
    // Holds what setId and setKeyAttributes can change on a key that existed before. Modulus,
    // exponents and CRT parts are missing on purpose: an update refuses to replace them on an
    // existing key, and a key it creates is dropped by restoring the pointers.
    struct KeyValues {
        qv::Buffer id;
        boost::optional<std::string> label;
        boost::optional<unsigned char> flags, accessFlags;
        unsigned short usage = 0;
        boost::optional<app::object::Date> startDate, endDate;
        boost::optional<qv::Buffer> subject;
    };

    // The DID's own pending state, put back member by member in discardUpdate. A new member that
    // updateFromMarker changes has to be added here and in both copying places.
    int keyKind;
    std::string name, previousName, containerName;
    bool nameChanged;
    std::int16_t modulusBits;
    // These point to the same objects the DID uses, not to copies, so restoring the pointer alone
    // does not undo attribute changes. That is what the two value sets are for.
    boost::shared_ptr<app::object::IPrivateRSAKey> privateKey;
    boost::shared_ptr<app::object::IPublicRSAKey> publicKey;
    KeyValues privateValues, publicValues;

    // The subject is handed in separately, since callers get it from the RSA key classes while
    // `key` is the common base.
    static KeyValues take(const app::object::IKey &key, const boost::optional<qv::Buffer> &subject)
    {
        KeyValues values;
        values.id = key.getId();
        values.label = key.getLabel();
        values.flags = key.getFlags();
        values.accessFlags = key.getAccessFlags();
        values.usage = key.getUsage();
        values.startDate = key.getStartDate();
        values.endDate = key.getEndDate();
        values.subject = subject;
        return values;
    }

    // A value that was absent stays as the update left it: the key's
    // setters cannot remove one.
    template <class Key> static void give(Key &key, const KeyValues &values)
    {
        // Identifier and usage are restored without a test, as their getters have no absent state.
        // The function is a template because setSubjectName is called on the concrete key type.
        key.setId(values.id);
        if (values.label)
            key.setLabel(*values.label);
        if (values.flags)
            key.setFlags(*values.flags);
        if (values.accessFlags)
            key.setAccessFlags(*values.accessFlags);
        key.setUsage(values.usage);
        if (values.startDate)
            key.setStartDate(*values.startDate);
        if (values.endDate)
            key.setEndDate(*values.endDate);
        if (values.subject)
            key.setSubjectName(*values.subject);
    }
};

// Wraps keys that already exist; either pointer may be null. Two keys must carry the same
// identifier, because the DID has one name and it is taken from there. With no key at all the name
// is not set, and describe refuses.
GenericCryptography::GenericCryptography(const boost::shared_ptr<app::IApplication> &application,
                                         const boost::shared_ptr<app::object::IPrivateRSAKey> &privateKey,
                                         const boost::shared_ptr<app::object::IPublicRSAKey> &publicKey)
    : AbstractDifferentialIdentity(PROTOCOL), m_application(application), m_algorithm(rsaAlgorithm),
      m_privateKey(privateKey), m_publicKey(publicKey)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    if (m_privateKey && m_publicKey) {
        const qv::Buffer &a = m_privateKey->getId();
        const qv::Buffer &b = m_publicKey->getId();
        // The sizes are compared first because this form of std::equal reads as many bytes from b
        // as a holds.
        if (a.size() != b.size() || !std::equal(a.begin(), a.end(), b.begin()))
            ISO24727_RAISE_CAUSE(API_INCORRECT_PARAMETER,
                                 "cannot create DID: IDs of private and public key are different");
    }
    if (m_privateKey)
        m_name = nameOf(m_privateKey->getId());
    else if (m_publicKey)
        m_name = nameOf(m_publicKey->getId());
}

// Prepares a new DID: decodes the marker, builds the key objects and leaves in m_keyKind what
// write has to do. No key is written here. The unnamed buffer is ignored. Decoding errors and
// errors of the application surface as API_INCORRECT_PARAMETER.
GenericCryptography::GenericCryptography(const boost::shared_ptr<app::IApplication> &application,
                                         const std::string &name, const qv::Buffer &marker, const qv::Buffer &,
                                         card::IChannel &channel)
    : AbstractDifferentialIdentity(PROTOCOL), m_application(application), m_name(name), m_algorithm(rsaAlgorithm)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    try {
        ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
        asn1_CryptoMarker_t *record = nullptr;
        ISO24727_ASN1::check(context.decode(ISO24727_ASN1::cryptoMarker_PDU, marker.data(), marker.size(), record),
                             context);
        if (!record)
            ISO24727_ASN1::check(ISO24727_ASN1::DECODE_FAILED, context);
        // An empty name in the marker is accepted and leaves the given one in force; a different
        // name is refused, as the keys below get their identifier from m_name.
        if (record->didName.size && text(record->didName) != m_name)
            ISO24727_RAISE_CAUSE(API_INCORRECT_PARAMETER, "marker didname differs from DID's name");
        // Kept for describe and for a later update, which refuses a marker naming another
        // algorithm.
        if (record->algorithm) {
            m_algorithm = ISO24727_ASN1::OSSC::objectIdentifierText(record->algorithm->algorithmId);
            log.addParamIn("EncryptionAlgorithm", m_algorithm);
        }
        if (!record->keyInfo)
            ISO24727_RAISE_CAUSE(API_INCORRECT_PARAMETER, "no key information provided");
        // choice is a union, so present has to be tested before a member of it is read. The same
        // holds for keys and asymmetric below.
        if (record->keyInfo->present != asn1_CryptoMarker__keyInfo_PR_keyContent)
            ISO24727_RAISE_CAUSE(API_INCORRECT_PARAMETER, "symmetric key on token not supported by this version");
        const auto &content = record->keyInfo->choice.keyContent;
        if (content.containerName) {
            m_containerName = text(*content.containerName);
            log.addParamIn("containerName", m_containerName);
        }
        if (content.keys.present != asn1_CryptoMarker__keyInfo__keyContent__keys_PR_asymmetricKey)
            ISO24727_RAISE_CAUSE(API_INCORRECT_PARAMETER, "dsa key on token not supported by this version");
        const AsymmetricKey &asymmetric = content.keys.choice.asymmetricKey;
        const qv::Buffer identifier = identifierOf(m_name);
        if (asymmetric.present == asn1_CryptoMarker__keyInfo__keyContent__keys__asymmetricKey_PR_generateKey) {
            log.addParamIn("generateKey", true);
            const auto &generate = asymmetric.choice.generateKey;
            m_modulusBits = static_cast<std::int16_t>(generate.modulusBits);
            // These objects carry length, identifier, attributes and rules but no key values;
            // write hands both to the generator, which makes the pair.
            auto privateKey = newPrivateKey(factory(), privateKeyRules(repository(), channel));
            privateKey->setId(identifier);
            privateKey->setModulusLength(static_cast<unsigned short>(m_modulusBits));
            setKeyAttributes(context, generate.privateKeyAttributes, *privateKey);
            auto publicKey = newPublicKey(factory());
            publicKey->setModulusLength(static_cast<unsigned short>(m_modulusBits));
            publicKey->setId(identifier);
            setKeyAttributes(context, generate.publicKeyAttributes, *publicKey);
            m_privateKey = privateKey;
            m_publicKey = publicKey;
            m_keyKind = GENERATE;
        } else if (asymmetric.present == asn1_CryptoMarker__keyInfo__keyContent__keys__asymmetricKey_PR_keyPair) {
            log.addParamIn("generateKey", false);
            const asn1_KeyPair_t &pair = asymmetric.choice.keyPair;
            // A marker may bring either half or both; with neither there would be nothing for
            // write to do.
            if (!pair.publicKey && !pair.privateKey)
                ISO24727_RAISE_CAUSE(API_INCORRECT_PARAMETER, "error in marker: no keys to be created");
            if (pair.privateKey) {
                // Creation needs the key values. Attributes without a value are accepted in an
                // update alone, where the key already exists.
                if (!pair.privateKey->privateKeyValue)
                    ISO24727_RAISE_CAUSE(API_INCORRECT_PARAMETER, "error in marker: no private key value provided");
                auto privateKey = newPrivateKey(factory(), privateKeyRules(repository(), channel));
                setPrivateValues(*privateKey, *pair.privateKey->privateKeyValue);
                privateKey->setId(identifier);
                setKeyAttributes(context, pair.privateKey->privateKeyAttributes, *privateKey);
                m_privateKey = privateKey;
                m_keyKind = IMPORTED_PRIVATE;
            }
            if (pair.publicKey) {
                if (!pair.publicKey->publicKeyValue)
                    ISO24727_RAISE_CAUSE(API_INCORRECT_PARAMETER, "error in marker: no public key value provided");
                auto publicKey = newPublicKey(factory());
                publicKey->setModulus(octets(pair.publicKey->publicKeyValue->modulus));
                publicKey->setPublicExponent(octets(pair.publicKey->publicKeyValue->publicExponent));
                publicKey->setId(identifier);
                setKeyAttributes(context, pair.publicKey->publicKeyAttributes, *publicKey);
                m_publicKey = publicKey;
                // The private half is handled first, so IMPORTED_PRIVATE at this point means that
                // both came in the same marker: private and public give IMPORTED_PAIR, public
                // alone gives IMPORTED_PUBLIC.
                m_keyKind = m_keyKind == IMPORTED_PRIVATE ? IMPORTED_PAIR : IMPORTED_PUBLIC;
            }
        } else {
            ISO24727_RAISE_CAUSE(API_INCORRECT_PARAMETER, "error in marker: incorrect paramter for create");
        }
    } catch (const ISO24727_ASN1::OSSException &e) {
        ISO24727_RAISE_CAUSE(API_INCORRECT_PARAMETER, e.what());
    } catch (const app::ApplicationException &e) {
        ISO24727_RAISE_CAUSE(API_INCORRECT_PARAMETER, boost::diagnostic_information(e));
    }
}

GenericCryptography::~GenericCryptography() = default;

// The repository is another interface of the application object, reached by a cross-cast from
// app::IApplication. A null application gives a null cast and ends in the same error. The
// reference is good only while m_application keeps the object alive.
app::object::ICardObjectRepository &GenericCryptography::repository() const
{
    auto *repository = dynamic_cast<app::object::ICardObjectRepository *>(m_application.get());
    if (!repository)
        ISO24727_RAISE_CAUSE(API_INTERNAL_ERROR, "application has no object repository");
    return *repository;
}

// As repository(), for the interface that creates key objects; the constructor and
// updateFromMarker get their new keys through it.
app::object::ICardObjectFactory &GenericCryptography::factory() const
{
    auto *factory = dynamic_cast<app::object::ICardObjectFactory *>(m_application.get());
    if (!factory)
        ISO24727_RAISE_CAUSE(API_INTERNAL_ERROR, "application has no object factory");
    return *factory;
}

// After an update this is already the new name, although the card still has the old one until
// write runs.
const std::string &GenericCryptography::getName() const
{
    return m_name;
}

// Builds a marker from the keys, reading each from the card at its first use, so a call may reach
// the card although the method is const. Both protocol strings get the same value and the last
// buffer is left untouched. Two keys with different identifiers are refused, because the marker
// has room for one DID name.
void GenericCryptography::describe(card::IChannel &channel, std::string &protocol, qv::Buffer &marker,
                                   std::string &secondProtocol, qv::Buffer &) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    if (!m_privateKey && !m_publicKey)
        ISO24727_RAISE_CAUSE(API_INCORRECT_PARAMETER, "both the private and the public key are NULL");
    protocol = protocolId();
    secondProtocol = protocolId();
    try {
        ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
        auto *record = allocated<asn1_CryptoMarker_t>(context);
        record->keyInfo = allocated<asn1_CryptoMarker::asn1_CryptoMarker__keyInfo>(context);
        record->keyInfo->present = asn1_CryptoMarker__keyInfo_PR_keyContent;
        auto &content = record->keyInfo->choice.keyContent;
        content.keys.present = asn1_CryptoMarker__keyInfo__keyContent__keys_PR_asymmetricKey;
        AsymmetricKey &asymmetric = content.keys.choice.asymmetricKey;
        asymmetric.present = asn1_CryptoMarker__keyInfo__keyContent__keys__asymmetricKey_PR_keyPair;
        asn1_KeyPair_t &pair = asymmetric.choice.keyPair;

        qv::Buffer didName;
        if (m_publicKey) {
            // The flag is set after the read has returned, so a failed read is tried again at the
            // next use. The cryptographic operations share it, and a key read there is not read
            // again here.
            if (!m_publicKeyRead) {
                repository().readCardObject(channel, *m_publicKey);
                m_publicKeyRead = true;
            }
            pair.publicKey = allocated<asn1_KeyPair::asn1_KeyPair__publicKey>(context);
            pair.publicKey->publicKeyAttributes = attributesOf(context, *m_publicKey, m_publicKey->getSubjectName());
            didName = m_publicKey->getId();
            auto *value =
                allocated<asn1_KeyPair::asn1_KeyPair__publicKey::asn1_KeyPair__publicKey__publicKeyValue>(context);
            const qv::Buffer &modulus = m_publicKey->getModulus();
            const qv::Buffer &exponent = m_publicKey->getPublicExponent();
            ISO24727_ASN1::check(context.setOctetString(value->modulus, modulus.data(), modulus.size()), context);
            ISO24727_ASN1::check(context.setOctetString(value->publicExponent, exponent.data(), exponent.size()),
                                 context);
            pair.publicKey->publicKeyValue = value;
            log.addParamOut("Modulus", modulus);
            log.addParamOut("PublicExponent", exponent);
        }
        if (m_privateKey) {
            if (!m_privateKeyRead) {
                try {
                    repository().readCardObject(channel, *m_privateKey);
                } catch (const card::OperationNotSupportedException &) {
                    // Cards that keep private-key attributes from the host
                    // are described with what the directory gave.
                } catch (const app::OperationNotSupportedException &) {
                    // So are application plug-ins that refuse to read them.
                }
                // Set after a refusal as well, so a card that does not give out the attributes is
                // asked once and not at every description.
                m_privateKeyRead = true;
            }
            pair.privateKey = allocated<asn1_KeyPair::asn1_KeyPair__privateKey>(context);
            pair.privateKey->privateKeyAttributes =
                attributesOf(context, *m_privateKey, m_privateKey->getSubjectName());
            const qv::Buffer &privateId = m_privateKey->getId();
            // The public key's identifier has precedence. A private key with an empty identifier
            // is tolerated beside it; one that has an identifier must match in length and content.
            if (didName.empty())
                didName = privateId;
            else if (!privateId.empty() && (privateId.size() != didName.size() ||
                                            !std::equal(privateId.begin(), privateId.end(), didName.begin())))
                ISO24727_RAISE_CAUSE(API_INCORRECT_PARAMETER, "public and private key have different didnames");
            // The private value section repeats the modulus and exponent of the public key;
            // primes, CRT exponents and coefficient are not filled in. Without a public key the
            // private part consists of its attributes.
            if (m_publicKey) {
                auto *value = allocated<PrivateKeyValue>(context);
                value->version = 0;
                const qv::Buffer &modulus = m_publicKey->getModulus();
                const qv::Buffer &exponent = m_publicKey->getPublicExponent();
                ISO24727_ASN1::check(context.setOctetString(value->modulus, modulus.data(), modulus.size()), context);
                ISO24727_ASN1::check(context.setOctetString(value->publicExponent, exponent.data(), exponent.size()),
                                     context);
                pair.privateKey->privateKeyValue = value;
            }
        }
        ISO24727_ASN1::check(context.setOctetString(record->didName, didName.data(), didName.size()), context);
        record->algorithm = allocated<asn1_CryptoMarker::asn1_CryptoMarker__algorithm>(context);
        ISO24727_ASN1::check(context.setObjectIdentifier(record->algorithm->algorithmId, m_algorithm.c_str()), context);
        // An empty container name is left out of the marker, so a client sees no difference
        // between an empty name and none.
        if (!m_containerName.empty()) {
            content.containerName = allocated<asn1_VisibleString256_t>(context);
            ISO24727_ASN1::check(
                context.setOctetString(*content.containerName, m_containerName.data(), m_containerName.size()),
                context);
        }
        ISO24727_ASN1::Encoded bytes;
        ISO24727_ASN1::check(context.encode(ISO24727_ASN1::cryptoMarker_PDU, record, bytes), context);
        marker = qv::Buffer(bytes.value, bytes.length);
        log.addParamOut("CryptoMarker", marker);
    } catch (const ISO24727_ASN1::OSSException &e) {
        ISO24727_RAISE_CAUSE(API_INCORRECT_PARAMETER, e.what());
    }
}

// Applies one marker to the objects in memory; write is the second step. An empty list does
// nothing. Any exception first rolls the DID back and is then translated: a failed verification
// becomes API_INVALID_UAD, decoding and application errors API_INCORRECT_PARAMETER. After success
// the snapshot is kept, so the caller can still withdraw the change with discardUpdate until write
// has run.
void GenericCryptography::update(card::IChannel &channel, const std::vector<qv::Buffer> &markers, const qv::Buffer &)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    if (markers.size() > 1)
        ISO24727_RAISE_CAUSE(API_INCORRECT_PARAMETER, "only one marker supported");
    if (markers.empty())
        return;

    // Has to be complete before updateFromMarker starts, because that sets attributes directly on
    // the keys the DID is using.
    auto before = std::make_shared<Snapshot>();
    before->keyKind = m_keyKind;
    before->name = m_name;
    before->previousName = m_previousName;
    before->containerName = m_containerName;
    before->nameChanged = m_nameChanged;
    before->modulusBits = m_modulusBits;
    before->privateKey = m_privateKey;
    before->publicKey = m_publicKey;
    if (m_privateKey)
        before->privateValues = Snapshot::take(*m_privateKey, m_privateKey->getSubjectName());
    if (m_publicKey)
        before->publicValues = Snapshot::take(*m_publicKey, m_publicKey->getSubjectName());

    // Replaces the snapshot of an earlier update that was not written, so discardUpdate goes back
    // one update, not further.
    m_beforeUpdate = before;
    try {
        updateFromMarker(channel, markers[0]);
    } catch (const card::VerificationException &e) {
        discardUpdate();
        ISO24727_RAISE_CAUSE(API_INVALID_UAD, boost::diagnostic_information(e));
    } catch (const ISO24727_ASN1::OSSException &e) {
        discardUpdate();
        ISO24727_RAISE_CAUSE(API_INCORRECT_PARAMETER, e.what());
    } catch (const app::ApplicationException &e) {
        discardUpdate();
        ISO24727_RAISE_CAUSE(API_INCORRECT_PARAMETER, boost::diagnostic_information(e));
    } catch (...) {
        // Errors not translated above keep their type and code, but the DID is rolled back for
        // them as well.
        discardUpdate();
        throw;
    }
}

// Undoes the last update. Without a snapshot it does nothing, so calling it twice or after write
// is harmless. The pointers go back before the values, because give must act on the keys the DID
// had before; a key created by the update loses its reference here.
void GenericCryptography::discardUpdate()
{
    // Taken out of the member first, so one snapshot is applied at most once, even if a setter
    // below throws.
    const auto before = std::move(m_beforeUpdate);
    m_beforeUpdate.reset();
    if (!before)
        return;
    m_keyKind = before->keyKind;
    m_name = before->name;
    m_previousName = before->previousName;
    m_containerName = before->containerName;
    m_nameChanged = before->nameChanged;
    m_modulusBits = before->modulusBits;
    m_privateKey = before->privateKey;
    m_publicKey = before->publicKey;
    if (m_privateKey)
        Snapshot::give(*m_privateKey, before->privateValues);
    if (m_publicKey)
        Snapshot::give(*m_publicKey, before->publicValues);
}

// Works directly on the members and the live keys and may throw with some of them already changed.
// It therefore has to run inside update, which takes the snapshot and restores it. A marker
// without key information can still rename the DID.
void GenericCryptography::updateFromMarker(card::IChannel &channel, const qv::Buffer &marker)
{
    ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
    asn1_CryptoMarker_t *record = nullptr;
    ISO24727_ASN1::check(context.decode(ISO24727_ASN1::cryptoMarker_PDU, marker.data(), marker.size(), record),
                         context);
    if (!record)
        ISO24727_RAISE_CAUSE(API_INTERNAL_ERROR, "asn1 decoding failed");
    // A marker that leaves the algorithm out keeps the current one; naming the same algorithm
    // again is accepted.
    if (record->algorithm && ISO24727_ASN1::OSSC::objectIdentifierText(record->algorithm->algorithmId) != m_algorithm)
        ISO24727_RAISE_CAUSE(API_INCORRECT_PARAMETER, "algorithm OID cannot be modified");
    const std::string newName = text(record->didName);

    if (record->keyInfo) {
        if (record->keyInfo->present != asn1_CryptoMarker__keyInfo_PR_keyContent)
            ISO24727_RAISE_CAUSE(API_NOT_IMPLEMENTED, "symmetric key on token not supported by this version");
        const auto &content = record->keyInfo->choice.keyContent;
        if (content.containerName) {
            const std::string container = text(*content.containerName);
            // The container name can be set once: an empty one is filled in, the same name may be
            // repeated, and another name is refused.
            if (!m_containerName.empty() && m_containerName != container)
                ISO24727_RAISE_CAUSE(API_INCORRECT_PARAMETER, "containername cannot be modified");
            if (m_containerName.empty())
                m_containerName = container;
        }
        if (content.keys.present != asn1_CryptoMarker__keyInfo__keyContent__keys_PR_asymmetricKey)
            ISO24727_RAISE_CAUSE(API_NOT_IMPLEMENTED, "dsa on token not supported by this version");
        const AsymmetricKey &asymmetric = content.keys.choice.asymmetricKey;
        switch (asymmetric.present) {
        case asn1_CryptoMarker__keyInfo__keyContent__keys__asymmetricKey_PR_generateKey:
            // The raise leaves the function, so control does not run on into the next case.
            ISO24727_RAISE_CAUSE(API_INCORRECT_PARAMETER, "generated keys on token cannot be updated");
        case asn1_CryptoMarker__keyInfo__keyContent__keys__asymmetricKey_PR_choice2:
            // Removes the public key, which is allowed only if a private key remains to represent
            // the DID.
            if (!m_privateKey)
                ISO24727_RAISE_CAUSE(API_INAPPROPRIATE_PROTOCOL_FOR_ACTION, "operation not allowed");
            m_keyKind = REMOVE_PUBLIC;
            break;
        case asn1_CryptoMarker__keyInfo__keyContent__keys__asymmetricKey_PR_choice3:
            // The mirror case: the private key may go only if a public key remains.
            if (!m_publicKey)
                ISO24727_RAISE_CAUSE(API_INAPPROPRIATE_PROTOCOL_FOR_ACTION, "operation not allowed");
            m_keyKind = REMOVE_PRIVATE;
            break;
        case asn1_CryptoMarker__keyInfo__keyContent__keys__asymmetricKey_PR_keyPair: {
            const asn1_KeyPair_t &pair = asymmetric.choice.keyPair;
            // New keys get the new name at once; keys that existed before get it in the rename
            // step at the end.
            const qv::Buffer identifier = identifierOf(newName);
            if (pair.publicKey) {
                if (const auto *value = pair.publicKey->publicKeyValue) {
                    // Length in bits from the byte count, with an odd count rounded down so that a
                    // leading zero byte does not add to it: 257 bytes give 256 * 8 = 2048, the
                    // same as 256 bytes.
                    m_modulusBits = static_cast<std::int16_t>((value->modulus.size & ~std::size_t(1)) * 8);
                    // A public key value is accepted only where the DID has no public key yet.
                    // m_modulusBits has already been overwritten at this point; the rollback in
                    // update puts it back.
                    if (m_publicKey)
                        ISO24727_RAISE_CAUSE(API_INCORRECT_PARAMETER,
                                             "update of modulus and/or public exponent not allowed");
                    auto publicKey = newPublicKey(factory());
                    m_publicKey = publicKey;
                    publicKey->setModulusLength(static_cast<unsigned short>(m_modulusBits));
                    publicKey->setModulus(octets(value->modulus));
                    publicKey->setPublicExponent(octets(value->publicExponent));
                    publicKey->setId(identifier);
                    setKeyAttributes(context, pair.publicKey->publicKeyAttributes, *publicKey);
                    m_keyKind = IMPORTED_PUBLIC;
                } else {
                    // Without a value the marker means new attributes for the existing key, which
                    // is changed in place.
                    if (!m_publicKey)
                        ISO24727_RAISE_CAUSE(API_INCORRECT_PARAMETER, "no public key value provided for update");
                    setKeyAttributes(context, pair.publicKey->publicKeyAttributes, *m_publicKey);
                    m_keyKind = PUBLIC_CHANGED;
                }
            }
            if (pair.privateKey) {
                if (const auto *value = pair.privateKey->privateKeyValue) {
                    // Counts the bits of prime1 * prime2 and replaces the rounded length that a
                    // public value in the same marker may have left.
                    m_modulusBits = bitLengthOfProduct(*value);
                    if (m_privateKey)
                        ISO24727_RAISE_CAUSE(API_INCORRECT_PARAMETER, "update of key parameter not allowed");
                    auto privateKey = newPrivateKey(factory(), privateKeyRules(repository(), channel));
                    m_privateKey = privateKey;
                    setPrivateValues(*privateKey, *value);
                    privateKey->setModulusLength(static_cast<unsigned short>(m_modulusBits));
                    privateKey->setId(identifier);
                    setKeyAttributes(context, pair.privateKey->privateKeyAttributes, *privateKey);
                    // An imported private key together with changed attributes of an existing
                    // public key is refused: no kind stands for an import combined with an
                    // attribute change.
                    if (m_keyKind == PUBLIC_CHANGED)
                        ISO24727_RAISE_CODE(API_INCORRECT_PARAMETER);
                    // IMPORTED_PUBLIC was set by the public half above, so the two imports merge
                    // into IMPORTED_PAIR.
                    m_keyKind = m_keyKind == IMPORTED_PUBLIC ? IMPORTED_PAIR : IMPORTED_PRIVATE;
                } else {
                    if (!m_privateKey)
                        ISO24727_RAISE_CAUSE(API_INCORRECT_PARAMETER, "no private key value provided for update");
                    // A private section with neither value nor attributes changes nothing and
                    // leaves the kind alone.
                    if (pair.privateKey->privateKeyAttributes) {
                        // The reverse of the mixture refused above: a newly imported public key
                        // with new attributes for an existing private key.
                        if (m_keyKind == IMPORTED_PUBLIC)
                            ISO24727_RAISE_CODE(API_INCORRECT_PARAMETER);
                        setKeyAttributes(context, pair.privateKey->privateKeyAttributes, *m_privateKey);
                        // If the public half has already been changed, both keys have to be
                        // written; otherwise the private key alone.
                        m_keyKind = m_keyKind == PUBLIC_CHANGED ? BOTH_CHANGED : PRIVATE_CHANGED;
                    }
                }
            }
            break;
        }
        default:
            ISO24727_RAISE_CAUSE(API_INCORRECT_PARAMETER, "error in marker: incorrect paramter for create");
        }
    }

    m_nameChanged = false;
    // Comes after the key section, so the identifiers are set on whatever keys the DID now has,
    // old and new alike.
    if (newName != getName()) {
        // write needs the old name to find the container entry that it adjusts to the new one.
        m_previousName = m_name;
        m_name = newName;
        m_nameChanged = true;
        const qv::Buffer identifier = identifierOf(newName);
        if (m_privateKey)
            m_privateKey->setId(identifier);
        if (m_publicKey)
            m_publicKey->setId(identifier);
        // The identifier is stored with each key, so with two keys both must be written for their
        // names to stay equal.
        if (m_privateKey && m_publicKey)
            m_keyKind = BOTH_CHANGED;
        // A renamed key reaches the card, or a fresh read would see the
        // old name.
        else if (m_publicKey && !writesPublic(m_keyKind))
            m_keyKind = PUBLIC_CHANGED;
        else if (m_privateKey && !writesPrivate(m_keyKind))
            m_keyKind = PRIVATE_CHANGED;
    }
}

// Marks the DID as having nothing pending. Dropping the snapshot makes the update final:
// discardUpdate has no effect afterwards. The members are changed in a const method because write,
// the caller, is const.
void GenericCryptography::endPendingWork() const
{
    m_keyKind = KEYS_READ;
    m_nameChanged = false;
    m_previousName.clear();
    m_beforeUpdate.reset();
}

// Carries out on the card what m_keyKind records. The pending state ends with this call even if
// the card fails midway, so a second call does not repeat the change. Application and card errors
// become API_INTERNAL_ERROR, exhausted host memory API_INSUFFICIENT_RESOURCES, and a full card has
// a code of its own.
void GenericCryptography::write(card::IChannel &channel, ContainerNames &containers) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    // The destructor runs on return and on an exception alike, which is why no path below resets
    // the pending state itself.
    struct End {
        const GenericCryptography &did;
        ~End() { did.endPendingWork(); }
    } end{*this};

    // An import asks for the container step in its own case, and a rename asks again after the
    // switch; the flag lets only the first request through.
    bool containerStepDone = false;
    auto containerStep = [&]() {
        if (containerStepDone)
            return;
        containerStepDone = true;
        // A recorded old name means an entry exists under it and is adjusted to m_name. Without
        // one, a new entry is created under m_name with the container name from the marker.
        const std::string previous = std::move(m_previousName);
        // A moved-from string has unspecified content, so it is cleared explicitly.
        m_previousName.clear();
        if (!previous.empty())
            containers.adjustContainerName(channel, previous, m_name);
        else
            containers.createContainerName(channel, m_name, m_containerName.c_str());
    };
    const auto &store = repository();
    // This helper and the next skip a key the DID does not have, so the cases can call them
    // without a test.
    auto writePrivate = [&]() {
        if (m_privateKey)
            store.writeCardObject(channel, *m_privateKey);
    };
    auto writePublic = [&]() {
        if (m_publicKey)
            store.writeCardObject(channel, *m_publicKey);
    };

    try {
        switch (m_keyKind) {
        case IMPORTED_PUBLIC:
        case PUBLIC_CHANGED:
            writePublic();
            break;
        // The key is deleted first, then its container name, and the pointer is dropped last; if
        // either step fails, the DID still has its private key object.
        case REMOVE_PRIVATE:
            if (m_privateKey) {
                store.deleteCardObject(channel, *m_privateKey);
                containers.deleteContainerName(channel, m_name);
                m_privateKey.reset();
            }
            break;
        // The container name belongs to the private key, so removing the public key leaves it
        // alone.
        case REMOVE_PUBLIC:
            if (m_publicKey) {
                store.deleteCardObject(channel, *m_publicKey);
                m_publicKey.reset();
            }
            break;
        case IMPORTED_PRIVATE:
            writePrivate();
            containerStep();
            break;
        // The container step runs last, once both keys are on the card.
        case IMPORTED_PAIR:
            writePrivate();
            writePublic();
            containerStep();
            break;
        case GENERATE: {
            // Asks with the RSA constant, not with m_algorithm. An application without a generator
            // for it is reported as an internal error before anything is written.
            const auto generator = m_application->getKeyPairGenerator(rsaAlgorithm);
            if (!generator)
                ISO24727_RAISE_CAUSE(API_INTERNAL_ERROR, "application offers no key-pair generator");
            generator->generate(channel, m_privateKey, m_publicKey);
            containerStep();
            break;
        }
        case PRIVATE_CHANGED:
            writePrivate();
            break;
        case BOTH_CHANGED:
            writePrivate();
            writePublic();
            break;
        // With KEYS_READ no key is written.
        default:
            break;
        }
        // The kinds for changed keys have no container step of their own, so a rename is passed on
        // here, after the keys carry the new identifier.
        if (m_nameChanged)
            containerStep();
    } catch (const std::bad_alloc &e) {
        ISO24727_RAISE_CAUSE(API_INSUFFICIENT_RESOURCES, e.what());
    } catch (const app::OutOfMemoryException &e) {
        // No key reference or directory room left on the card.
        ISO24727_RAISE_CARD_MEMORY(boost::diagnostic_information(e));
    } catch (const app::ApplicationException &e) {
        ISO24727_RAISE_CAUSE(API_INTERNAL_ERROR, boost::diagnostic_information(e));
    } catch (const card::CardException &e) {
        ISO24727_RAISE_CAUSE(API_INTERNAL_ERROR, boost::diagnostic_information(e));
    }
}

// Deletes both keys at once, whatever is pending. Each pointer is dropped when its key is done, so
// a call repeated after a failure on the public key tries that one alone. Card and application
// errors become API_INCORRECT_PARAMETER here, where write reports API_INTERNAL_ERROR.
void GenericCryptography::destroy(card::IChannel &channel, ContainerNames &containers) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    try {
        if (m_privateKey) {
            repository().deleteCardObject(channel, *m_privateKey);
            containers.deleteContainerName(channel, m_name);
            m_privateKey.reset();
        }
        if (m_publicKey) {
            repository().deleteCardObject(channel, *m_publicKey);
            m_publicKey.reset();
        }
    } catch (const card::CardException &e) {
        ISO24727_RAISE_CAUSE(API_INCORRECT_PARAMETER, boost::diagnostic_information(e));
    } catch (const app::ApplicationException &e) {
        ISO24727_RAISE_CAUSE(API_INCORRECT_PARAMETER, boost::diagnostic_information(e));
    }
}

#if QV_HAVE_CARD_APPLICATION_BASE
namespace
{
// Lets the container steps of write and destroy run against a card application. It keeps a plain
// reference and is created on the stack for one call, so the application must outlive only that
// call.
class CardApplicationContainers : public GenericCryptography::ContainerNames
{
public:
    explicit CardApplicationContainers(AbstractCardApplication &application) : m_application(application) {}
    void createContainerName(card::IChannel &channel, const std::string &keyName, const char *containerName) override
    {
        m_application.createContainerName(channel, keyName, containerName);
    }
    void adjustContainerName(card::IChannel &channel, const std::string &oldName, const std::string &newName) override
    {
        m_application.adjustContainerName(channel, oldName, newName);
    }
    void deleteContainerName(card::IChannel &channel, const std::string &keyName) override
    {
        m_application.deleteContainerName(channel, keyName);
    }

private:
    AbstractCardApplication &m_application;
};
} // namespace

// Forwards to the overload for ContainerNames, which does the work; the adapter sends the
// container steps back to the given application.
void GenericCryptography::write(card::IChannel &channel, AbstractCardApplication &application) const
{
    CardApplicationContainers containers(application);
    write(channel, static_cast<ContainerNames &>(containers));
}

// As the write overload above: the adapter passes deleteContainerName on to the application.
void GenericCryptography::destroy(card::IChannel &channel, AbstractCardApplication &application) const
{
    CardApplicationContainers containers(application);
    destroy(channel, static_cast<ContainerNames &>(containers));
}
#else
// Until the card-application base exists no card application can own this
// DID; refuse rather than skip the container step.
void GenericCryptography::write(card::IChannel &, AbstractCardApplication &) const
{
    ISO24727_RAISE_CAUSE(API_NOT_IMPLEMENTED, "card application base not available");
}

void GenericCryptography::destroy(card::IChannel &, AbstractCardApplication &) const
{
    ISO24727_RAISE_CAUSE(API_NOT_IMPLEMENTED, "card application base not available");
}
#endif

namespace
{
// Runs one engine call, turning the card's errors into framework errors.
template <class Operation> auto engineCall(Operation operation, const char *function) -> decltype(operation())
{
    // `function` is the name of the public operation, so an error reports that operation and not
    // this template.
    try {
        return operation();
    } catch (const card::AccessViolationException &e) {
        // A denied access has its own code, so a client can tell a missing authentication from
        // other card errors.
        detail::raiseCode(API_SECURITY_CONDITION_NOT_SATISFIED, boost::diagnostic_information(e), function, __FILE__,
                          __LINE__);
    } catch (const card::CardException &e) {
        detail::raiseCode(API_INTERNAL_ERROR, boost::diagnostic_information(e), function, __FILE__, __LINE__);
    }
}

// `read` is the DID's own flag for this key. It is set after a successful read or a refusal that
// may be ignored; any other failure leaves it clear, and the next use tries again. After an
// ignored refusal the key is used with the attributes it already has.
void readOnce(const app::object::ICardObjectRepository &repository, card::IChannel &channel,
              app::object::ICardObject &key, bool &read, bool ignoreUnsupported)
{
    if (read)
        return;
    try {
        repository.readCardObject(channel, key);
    } catch (const card::OperationNotSupportedException &) {
        if (!ignoreUnsupported)
            throw;
    } catch (const app::OperationNotSupportedException &) {
        // The application plug-in's refusal to read a private key.
        if (!ignoreUnsupported)
            throw;
    }
    read = true;
}

// One engine operation with `key`, read from the card at its first use. No
// key, no engine for the algorithm and the card's errors become framework
// errors, reported as `function`'s. The key is held by value: a concurrent
// update may replace the member meanwhile.
template <class Key, class MakeEngine, class Run>
auto keyOperation(const app::object::ICardObjectRepository &repository, card::IChannel &channel,
                  boost::shared_ptr<Key> key, bool &read, bool ignoreUnsupported, MakeEngine makeEngine, Run run,
                  const char *function) -> decltype(run(*makeEngine(*key), *key))
{
    // A DID may hold only one half of the pair; an operation that needs the other ends here,
    // before the card is touched.
    if (!key)
        detail::raiseCode(API_INAPPROPRIATE_PROTOCOL_FOR_ACTION, function, __FILE__, __LINE__);
    // Reading the key, choosing the engine and running it all happen inside the call, so a card
    // error in any of these steps is translated.
    return engineCall(
        [&]() {
            // The read has to come first: the engine is chosen by the algorithm the key reports,
            // and its init gets the same key object.
            readOnce(repository, channel, *key, read, ignoreUnsupported);
            // An application that refuses the algorithm offers no engine for
            // it, like one that answers with an empty engine.
            decltype(makeEngine(*key)) engine;
            try {
                engine = makeEngine(*key);
            } catch (const app::ApplicationException &) {
            }
            if (!engine)
                detail::raiseCode(API_PROTOCOL_NOT_RECOGNIZED, function, __FILE__, __LINE__);
            // Outside the inner try on purpose: an application error from the operation itself
            // must not be taken for an unsupported algorithm.
            return run(*engine, *key);
        },
        function);
}
} // namespace

// Works with the public key and the cipher for that key's own algorithm. A refused read is not
// ignored (false), since a public key is expected to be readable.
qv::Buffer GenericCryptography::encipher(card::IChannel &channel, const qv::Buffer &plainText) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    return keyOperation(
        repository(), channel, m_publicKey, m_publicKeyRead, false,
        [&](const app::object::IPublicRSAKey &key) { return m_application->getCipher(key.getAlgorithm()); },
        [&](app::crypto::ICipher &cipher, app::object::IPublicRSAKey &key) {
            // init sets direction and key on the engine and must come before the data.
            cipher.init(channel, app::crypto::ICipher::ENCIPHER, key);
            return cipher.encipher(channel, plainText);
        },
        __PRETTY_FUNCTION__);
}

// Works with the private key. true lets the operation go on when the card or the plug-in refuses
// to give out the key's attributes, as some do for private keys.
qv::Buffer GenericCryptography::decipher(card::IChannel &channel, const qv::Buffer &cipherText) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    return keyOperation(
        repository(), channel, m_privateKey, m_privateKeyRead, true,
        [&](const app::object::IPrivateRSAKey &key) { return m_application->getCipher(key.getAlgorithm()); },
        [&](app::crypto::ICipher &cipher, app::object::IPrivateRSAKey &key) {
            cipher.init(channel, app::crypto::ICipher::DECIPHER, key);
            return cipher.decipher(channel, cipherText);
        },
        __PRETTY_FUNCTION__);
}

// An empty algorithm selects the one the key reports. The data goes to the engine unchanged, and a
// refused read of the private key is ignored as in decipher.
qv::Buffer GenericCryptography::sign(card::IChannel &channel, const std::string &algorithm,
                                     const qv::Buffer &data) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    return keyOperation(
        repository(), channel, m_privateKey, m_privateKeyRead, true,
        [&](const app::object::IPrivateRSAKey &key) {
            return m_application->getSignature(algorithm.empty() ? key.getAlgorithm() : algorithm);
        },
        [&](app::crypto::ISignature &engine, app::object::IPrivateRSAKey &key) {
            engine.init(channel, app::crypto::ISignature::SIGN, key);
            return engine.sign(channel, data);
        },
        __PRETTY_FUNCTION__);
}

// The counterpart of sign with the public key and the same rule for an empty algorithm. The result
// is the engine's verdict; a missing public key or an unknown algorithm raises an error and does
// not return false.
bool GenericCryptography::verifySignature(card::IChannel &channel, const std::string &algorithm, const qv::Buffer &data,
                                          const qv::Buffer &signature) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    return keyOperation(
        repository(), channel, m_publicKey, m_publicKeyRead, false,
        [&](const app::object::IPublicRSAKey &key) {
            return m_application->getSignature(algorithm.empty() ? key.getAlgorithm() : algorithm);
        },
        [&](app::crypto::ISignature &engine, app::object::IPublicRSAKey &key) {
            engine.init(channel, app::crypto::ISignature::VERIFY, key);
            return engine.verify(channel, data, signature);
        },
        __PRETTY_FUNCTION__);
}

// The pending change decides whose rules count. Unchanged and changed keys follow the private key
// if there is one, otherwise the public key; PUBLIC_CHANGED follows the public key; a removal
// follows the key to be removed. Imports, generation and kinds without a matching key fall back to
// the application's rules, because a new key's own rules cannot govern its creation.
const std::vector<app::AccessControlRule> &GenericCryptography::getRules() const
{
    const int kind = m_keyKind;
    if (m_privateKey && (kind == KEYS_READ || kind == PRIVATE_CHANGED || kind == BOTH_CHANGED))
        return m_privateKey->getAccessControlRules();
    if (m_publicKey && (kind == KEYS_READ || kind == PUBLIC_CHANGED))
        return m_publicKey->getAccessControlRules();
    if (kind == REMOVE_PRIVATE && m_privateKey)
        return m_privateKey->getAccessControlRules();
    if (kind == REMOVE_PUBLIC && m_publicKey)
        return m_publicKey->getAccessControlRules();
    return m_application->getAccessControlRules();
}

// A mode may combine bits: 10 is 0x02 + 0x08 and yields DIDCreate, DIDUpdate and DIDDelete, while
// 4 yields Decipher and Sign. Other bits add nothing, and enciphering and verifying have no action
// here.
std::vector<int> GenericCryptography::getAllowedActions(const app::AccessControlRule &rule) const
{
    std::vector<int> actions;
    if (rule.accessMode & 0x01)
        actions.push_back(acl::DIDUpdateMarkers);
    if (rule.accessMode & 0x02) {
        actions.push_back(acl::DIDCreate);
        actions.push_back(acl::DIDUpdate);
    }
    if (rule.accessMode & 0x08)
        actions.push_back(acl::DIDDelete);
    if (rule.accessMode & 0x04) {
        actions.push_back(acl::Decipher);
        actions.push_back(acl::Sign);
    }
    return actions;
}

// Translates the action into the number of an access-mode bit and takes the first condition with
// that bit from getRules(). Signing with a key that has the rules of privateKeyRules uses bit 2,
// value 4, and so needs the user PIN. Both the bit and the rules depend on m_keyKind, so for an
// update the marker must be applied before this is asked.
boost::shared_ptr<app::ISecurityCondition> GenericCryptography::getSecurityCondition(int action) const
{
    // -1 marks an action without a bit; 0 would not do, as bit 0 stands for DIDUpdateMarkers.
    int bit = -1;
    switch (action) {
    case acl::Decipher:
    case acl::Sign:
        bit = 2;
        break;
    case acl::DIDCreate:
        // For these kinds getRules returns the application's rules, so bits 7 and 8 are looked up
        // there: 8 for a public key alone, 7 as soon as a private key is involved.
        if (m_keyKind == IMPORTED_PUBLIC)
            bit = 8;
        else if (m_keyKind == IMPORTED_PRIVATE || m_keyKind == IMPORTED_PAIR || m_keyKind == GENERATE)
            bit = 7;
        break;
    case acl::DIDUpdateMarkers:
        bit = 0;
        break;
    case acl::DIDUpdate:
        // An update is judged by what it does: changing attributes or the name needs bit 1,
        // removing a key bit 3 as for DIDDelete, and adding a missing half the same bit as
        // creating it.
        switch (m_keyKind) {
        case KEYS_READ:
        case PUBLIC_CHANGED:
        case PRIVATE_CHANGED:
        case BOTH_CHANGED:
            bit = 1;
            break;
        case REMOVE_PRIVATE:
        case REMOVE_PUBLIC:
            bit = 3;
            break;
        case IMPORTED_PUBLIC:
            bit = 8;
            break;
        case IMPORTED_PRIVATE:
            bit = 7;
            break;
        default:
            break;
        }
        break;
    case acl::DIDDelete:
        bit = 3;
        break;
    default:
        break;
    }
    // No bit means an empty pointer, without a look at the rules.
    if (bit < 0)
        return {};
    return firstConditionWithBit(getRules(), static_cast<unsigned>(bit));
}

} // namespace protocol
} // namespace application
} // namespace iso24727
