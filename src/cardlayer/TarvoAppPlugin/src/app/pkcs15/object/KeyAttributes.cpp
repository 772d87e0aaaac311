#include "app/pkcs15/object/KeyAttributes.h"

#include <cstdio>
#include <cstring>

#include "app/ApplicationException.h"
#include "app/pkcs15/Raise.h"

namespace app
{
namespace pkcs15
{
namespace object
{

using namespace app::pkcs15::oss;

namespace
{

void setDate(::oss::codec &codec, OCTET_STRING_t &out, const app::object::Date &date)
{
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%04u%02u%02u000000Z", date.year, date.month, date.day);
    setOctetString(codec, out, text, static_cast<std::size_t>(n));
}

// Year, month and day of a GeneralizedTime; the time of day is dropped.
app::object::Date dateOf(const OCTET_STRING_t &in)
{
    if (in.size < 8)
        APP_RAISE(InvalidDataException, "invalid key date");
    unsigned int digits[8];
    for (int i = 0; i < 8; ++i) {
        if (in.buf[i] < '0' || in.buf[i] > '9')
            APP_RAISE(InvalidDataException, "invalid key date");
        digits[i] = in.buf[i] - '0';
    }
    app::object::Date date;
    date.year = static_cast<unsigned short>(digits[0] * 1000 + digits[1] * 100 + digits[2] * 10 + digits[3]);
    date.month = static_cast<unsigned short>(digits[4] * 10 + digits[5]);
    date.day = static_cast<unsigned short>(digits[6] * 10 + digits[7]);
    return date;
}

std::size_t bitCount(const BIT_STRING_t &bits)
{
    return bits.size <= 0 ? 0 : static_cast<std::size_t>(bits.size) * 8 - static_cast<std::size_t>(bits.bits_unused);
}

} // namespace

void encodeCommonKeyAttributes(::oss::codec &codec, const app::object::AbstractKey &key,
                               const card::service::KeyRef &keyRef, const KeyTexts &texts, CommonKeyAttributes &out)
{
    if (key.getAccessFlags() && *key.getAccessFlags() > 31)
        APP_RAISE_DATA(InvalidDataException, texts.accessFlagsEncode, *key.getAccessFlags());
    if (key.getUsage() > 1023)
        APP_RAISE_DATA(InvalidDataException, texts.usageEncode, key.getUsage());
    const qv::Buffer &id = key.getId();
    setOctetString(codec, out.iD, id.data(), id.size());
    const unsigned short usage = key.getUsage();
    const unsigned char usageBytes[2] = {static_cast<unsigned char>(usage >> 2),
                                         static_cast<unsigned char>((usage & 3) << 6)};
    setBitString(codec, out.usage, usageBytes, 10);
    // TRUE is the default and stays out of the encoding.
    if (!key.isNative()) {
        auto *native = allocate<BOOLEAN_t>(codec);
        *native = 0;
        out.native = native;
    }
    if (const auto &flags = key.getAccessFlags()) {
        auto *bits = allocate<BIT_STRING_t>(codec);
        const unsigned char byte = static_cast<unsigned char>(*flags << 3);
        setBitString(codec, *bits, &byte, 5);
        out.accessFlags = bits;
    }
    if (keyRef.keyNumber != 0) {
        auto *reference = allocate<long>(codec);
        *reference = keyRef.keyNumber;
        out.keyReference = reference;
    }
    if (const auto &date = key.getStartDate()) {
        auto *time = allocate<OCTET_STRING_t>(codec);
        setDate(codec, *time, *date);
        out.startDate = time;
    }
    if (const auto &date = key.getEndDate()) {
        auto *time = allocate<OCTET_STRING_t>(codec);
        setDate(codec, *time, *date);
        out.endDate = time;
    }
}

DecodedKeyAttributes decodeCommonKeyAttributes(const CommonKeyAttributes &in, const KeyTexts &texts)
{
    DecodedKeyAttributes out;
    out.id = qv::Buffer(in.iD.buf, static_cast<std::size_t>(in.iD.size));
    const std::size_t usageBits = bitCount(in.usage);
    if (usageBits > 10)
        APP_RAISE(InvalidDataException, texts.usageDecode);
    if (usageBits >= 9)
        out.usage = static_cast<unsigned short>(in.usage.buf[0] * 4 + (in.usage.buf[1] >> 6));
    else if (usageBits >= 1)
        out.usage = static_cast<unsigned short>(in.usage.buf[0] * 4);
    if (in.native)
        out.native = *in.native != 0;
    if (in.accessFlags) {
        const std::size_t flagBits = bitCount(*in.accessFlags);
        if (flagBits > 5)
            APP_RAISE(InvalidDataException, texts.accessFlagsDecode);
        out.accessFlags = static_cast<unsigned char>(flagBits == 0 ? 0 : in.accessFlags->buf[0] >> 3);
    }
    if (in.keyReference) {
        // The reference is one byte of the entry key.
        if (*in.keyReference < 0 || *in.keyReference > 0xFF)
            APP_RAISE(InvalidDataException, "key reference out of range");
        out.keyReference = static_cast<unsigned short>(*in.keyReference);
    }
    if (in.startDate)
        out.startDate = dateOf(*in.startDate);
    if (in.endDate)
        out.endDate = dateOf(*in.endDate);
    return out;
}

void loadCommonKeyAttributes(const DecodedKeyAttributes &in, app::object::AbstractKey &key)
{
    key.idAttribute().load(in.id);
    key.usageAttribute().load(in.usage);
    key.nativeAttribute().load(in.native);
    if (in.accessFlags)
        key.accessFlagsAttribute().load(*in.accessFlags);
    if (in.startDate)
        key.startDateAttribute().load(*in.startDate);
    if (in.endDate)
        key.endDateAttribute().load(*in.endDate);
}

void decodeRsaValue(const KeyObjectValue &value, long modulusLength, const KeyTexts &texts, RsaEntry &out)
{
    if (modulusLength < 0 || modulusLength > 0xFFFF)
        APP_RAISE_DATA(InvalidDataException, texts.modulusDecode, modulusLength);
    if (value.present == P15_ObjectValue_PR_indirect && value.choice.indirect.present == P15_ReferencedValue_PR_path)
        decodeValuePath(value.choice.indirect.choice.path, out.path, out.index, out.length);
    out.modulusLength = static_cast<unsigned short>(modulusLength);
}

} // namespace object
} // namespace pkcs15
} // namespace app
