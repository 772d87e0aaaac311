/*
 * Builds the encoded form of a crypto marker from a plain Marker and reads encoded markers back
 * into a Described for tests to compare. encode grows one record tree out of an OSSC context,
 * setting a pointer for each optional part it wants and a `present` tag for each choice, then
 * encodes the tree in one go. decode walks the key-pair branch of the same tree and copies what it
 * finds into strings and bit lists. Both lean on small helpers that mirror each other: setText and
 * text, bits and setBits, attributes and readAttributes.
 */
#include "MarkerBuilder.h"

#include "ISO24727_ASN1/OSSC.h"

namespace keypairtest
{
namespace
{

using ISO24727_ASN1::check;
using ISO24727_ASN1::OSSC;

// The length is passed explicitly, so binary numbers with zero bytes inside go in whole. Times and
// visible strings take the same route, as their fields are octet strings underneath.
void setText(OSSC &context, OCTET_STRING_t &target, const std::string &value)
{
    check(context.setOctetString(target, value.data(), value.size()), context);
}

// Callers set just the members they want encoded and leave the rest alone, so they count on new
// objects starting with null pointers and zeroed numbers. Nothing in here frees the result.
template <class T> T *made(OSSC &context)
{
    return context.allocate<T>();
}

// Bit 0 is the top bit of the first byte. With count 10 the value takes 2 bytes with 6 unused
// bits; bit 0 becomes 80 in byte 0 and bit 9 becomes 40 in byte 1.
BIT_STRING_t *bits(OSSC &context, const std::vector<unsigned> &set, unsigned count)
{
    auto *value = made<BIT_STRING_t>(context);
    value->size = (count + 7) / 8;
    value->buf = static_cast<std::uint8_t *>(context.allocate(value->size));
    value->bits_unused = static_cast<int>(value->size * 8 - count);
    // Bits are ORed in, so repeated numbers do no harm, but the buffer has to start zeroed and
    // each number has to stay below count, which is not checked.
    for (unsigned n : set)
        value->buf[n / 8] |= static_cast<std::uint8_t>(0x80 >> (n % 8));
    return value;
}

// No source gives a null pointer, which leaves the whole attribute record out of the marker.
asn1_KeyAttributes_t *attributes(OSSC &context, const boost::optional<Attributes> &source)
{
    if (!source)
        return nullptr;
    auto *record = made<asn1_KeyAttributes_t>(context);
    // An empty usage list omits the field, whereas an access list that is set but empty still
    // yields a field with no bits set.
    if (!source->usage.empty())
        record->usage = bits(context, source->usage, 10);
    if (source->label) {
        record->label = made<OCTET_STRING_t>(context);
        setText(context, *record->label, *source->label);
    }
    if (source->access)
        record->accessFlags = bits(context, *source->access, 9);
    if (source->startDate) {
        record->startDate = made<GeneralizedTime_t>(context);
        setText(context, *record->startDate, *source->startDate);
    }
    if (source->endDate) {
        record->endDate = made<GeneralizedTime_t>(context);
        setText(context, *record->endDate, *source->endDate);
    }
    if (source->subject) {
        record->subject = made<asn1_VisibleString256_t>(context);
        setText(context, *record->subject, *source->subject);
    }
    return record;
}

// Copies the bytes, so the result stays valid after the decoded record is gone.
std::string text(const OCTET_STRING_t &value)
{
    return std::string(reinterpret_cast<const char *>(value.buf), value.size);
}

// Inverse of bits: 2 bytes with 6 unused bits give 10 bits to test. The numbers come out ascending
// and without duplicates, whatever order they were given in.
std::vector<unsigned> setBits(const BIT_STRING_t &value)
{
    std::vector<unsigned> set;
    const std::size_t total = value.size * 8 - static_cast<std::size_t>(value.bits_unused);
    for (unsigned n = 0; n < total; ++n)
        if (value.buf[n / 8] & (0x80 >> (n % 8)))
            set.push_back(n);
    return set;
}

// Absent fields leave the defaults of `out` untouched. hasAccess tells missing access flags from
// flags with no bit set; usage has no such mark, so there the two look alike.
void readAttributes(const asn1_KeyAttributes_t *record, Described::Attr &out)
{
    if (!record)
        return;
    if (record->usage)
        out.usage = setBits(*record->usage);
    if (record->accessFlags) {
        out.hasAccess = true;
        out.access = setBits(*record->accessFlags);
    }
    if (record->label)
        out.label = text(*record->label);
    if (record->startDate)
        out.startDate = text(*record->startDate);
    if (record->endDate)
        out.endDate = text(*record->endDate);
    if (record->subject)
        out.subject = text(*record->subject);
}

} // namespace

qv::Buffer Marker::encode() const
{
    OSSC context(ISO24727_ASN1::module(), true, 1024);
    auto *record = made<asn1_CryptoMarker_t>(context);
    setText(context, record->didName, didName);
    if (algorithm) {
        record->algorithm = made<asn1_CryptoMarker::asn1_CryptoMarker__algorithm>(context);
        check(context.setObjectIdentifier(record->algorithm->algorithmId, algorithm->c_str()), context);
    }
    // NO_INFO leaves keyInfo null, so the optional part is missing from the encoding.
    if (info != NO_INFO) {
        record->keyInfo = made<asn1_CryptoMarker::asn1_CryptoMarker__keyInfo>(context);
        // This branch takes neither container name nor keys; a containerName in the Marker is
        // ignored here.
        if (info == OTHER_INFO) {
            record->keyInfo->present = asn1_CryptoMarker__keyInfo_PR_otherInfo;
            setText(context, record->keyInfo->choice.otherInfo.data, "x");
        } else {
            record->keyInfo->present = asn1_CryptoMarker__keyInfo_PR_keyContent;
            auto &content = record->keyInfo->choice.keyContent;
            // The container name sits beside the keys choice, so it is written for every
            // alternative below, OTHER_KEY and the two NULL ones included.
            if (containerName) {
                content.containerName = made<asn1_VisibleString256_t>(context);
                setText(context, *content.containerName, *containerName);
            }
            if (info == OTHER_KEY) {
                content.keys.present = asn1_CryptoMarker__keyInfo__keyContent__keys_PR_otherKey;
                setText(context, content.keys.choice.otherKey.data, "x");
            } else {
                content.keys.present = asn1_CryptoMarker__keyInfo__keyContent__keys_PR_asymmetricKey;
                auto &asymmetric = content.keys.choice.asymmetricKey;
                // Generation takes modulusBits and the two attribute sets; the publicKey and
                // privateKey flags play no part, so attributes are written even when both flags
                // are false.
                if (info == GENERATE) {
                    asymmetric.present = asn1_CryptoMarker__keyInfo__keyContent__keys__asymmetricKey_PR_generateKey;
                    asymmetric.choice.generateKey.modulusBits = modulusBits;
                    asymmetric.choice.generateKey.parameter = 0;
                    asymmetric.choice.generateKey.privateKeyAttributes = attributes(context, privateAttributes);
                    asymmetric.choice.generateKey.publicKeyAttributes = attributes(context, publicAttributes);
                } else if (info == NULL_2) {
                    // Setting the tag is enough, as this alternative gets no content.
                    asymmetric.present = asn1_CryptoMarker__keyInfo__keyContent__keys__asymmetricKey_PR_choice2;
                } else if (info == NULL_3) {
                    asymmetric.present = asn1_CryptoMarker__keyInfo__keyContent__keys__asymmetricKey_PR_choice3;
                } else {
                    asymmetric.present = asn1_CryptoMarker__keyInfo__keyContent__keys__asymmetricKey_PR_keyPair;
                    auto &pair = asymmetric.choice.keyPair;
                    // publicKey gates everything inside: publicValue and publicAttributes have no
                    // effect without it. With both key flags false the pair is encoded with
                    // neither part.
                    if (publicKey) {
                        pair.publicKey = made<asn1_KeyPair::asn1_KeyPair__publicKey>(context);
                        if (publicValue) {
                            pair.publicKey->publicKeyValue =
                                made<asn1_KeyPair::asn1_KeyPair__publicKey::asn1_KeyPair__publicKey__publicKeyValue>(
                                    context);
                            setText(context, pair.publicKey->publicKeyValue->modulus, modulus);
                            setText(context, pair.publicKey->publicKeyValue->publicExponent, exponent);
                        }
                        pair.publicKey->publicKeyAttributes = attributes(context, publicAttributes);
                    }
                    if (privateKey) {
                        pair.privateKey = made<asn1_KeyPair::asn1_KeyPair__privateKey>(context);
                        if (privateValue) {
                            auto *value =
                                made<asn1_KeyPair::asn1_KeyPair__privateKey::asn1_KeyPair__privateKey__privateKeyValue>(
                                    context);
                            // Modulus and exponent come from the same members as the public value,
                            // so both halves describe one key.
                            setText(context, value->modulus, modulus);
                            setText(context, value->publicExponent, exponent);
                            setText(context, value->privateExponent, d);
                            setText(context, value->prime1, p);
                            setText(context, value->prime2, q);
                            setText(context, value->exponent1, dp);
                            setText(context, value->exponent2, dq);
                            setText(context, value->coefficient, coefficient);
                            pair.privateKey->privateKeyValue = value;
                        }
                        pair.privateKey->privateKeyAttributes = attributes(context, privateAttributes);
                    }
                }
            }
        }
    }
    ISO24727_ASN1::Encoded encoded;
    check(context.encode(ISO24727_ASN1::cryptoMarker_PDU, record, encoded), context);
    return qv::Buffer(encoded.value, encoded.length);
}

// Expects a marker whose keyInfo is present and holds a key pair, as the PAIR setting of encode
// produces.
Described decode(const qv::Buffer &marker)
{
    OSSC context(ISO24727_ASN1::module(), true, 1024);
    asn1_CryptoMarker_t *record = nullptr;
    check(context.decode(ISO24727_ASN1::cryptoMarker_PDU, marker.data(), marker.size(), record), context);
    Described out;
    out.didName = text(record->didName);
    if (record->algorithm)
        out.algorithm = OSSC::objectIdentifierText(record->algorithm->algorithmId);
    // The choices are entered without a look at their `present` tags, so the key-pair precondition
    // matters from here on.
    const auto &content = record->keyInfo->choice.keyContent;
    if (content.containerName)
        out.containerName = text(*content.containerName);
    const auto &pair = content.keys.choice.asymmetricKey.choice.keyPair;
    if (pair.publicKey) {
        out.publicKey = true;
        if (pair.publicKey->publicKeyValue) {
            out.publicValue = true;
            out.modulus = text(pair.publicKey->publicKeyValue->modulus);
            out.exponent = text(pair.publicKey->publicKeyValue->publicExponent);
        }
        readAttributes(pair.publicKey->publicKeyAttributes, out.publicAttributes);
    }
    if (pair.privateKey) {
        out.privateKey = true;
        if (const auto *value = pair.privateKey->privateKeyValue) {
            out.privateValue = true;
            out.privateModulus = text(value->modulus);
            // Reports the six secret numbers as a single word and copies none of them. Their sizes
            // are summed, so "empty" needs all six to be empty and one byte in any of them gives
            // "set". Without a private value the string stays blank.
            out.privateExponentsEmpty = value->privateExponent.size + value->prime1.size + value->prime2.size +
                                                    value->exponent1.size + value->exponent2.size +
                                                    value->coefficient.size ==
                                                0
                                            ? "empty"
                                            : "set";
        }
        readAttributes(pair.privateKey->privateKeyAttributes, out.privateAttributes);
    }
    return out;
}

} // namespace keypairtest
