// Value builders and readers of the context: byte strings, texts, object
// identifiers and GeneralizedTime.
#include "ISO24727_ASN1/OSSC.h"

#include "Pool.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

namespace ISO24727_ASN1
{
namespace
{

using Arc = std::uint64_t;
constexpr Arc kArcMax = std::numeric_limits<Arc>::max();

// Dotted decimal text to arcs: at least two arcs, digits only, no empty arc
// and no leading zero, each arc within 64 bits, the first 0 to 2 and the
// second at most 39 under 0 and 1.
bool parseArcs(const char *dotted, std::vector<Arc> &arcs)
{
    arcs.clear();
    const char *p = dotted;
    for (;;) {
        if (*p < '0' || *p > '9')
            return false;
        if (*p == '0' && p[1] >= '0' && p[1] <= '9')
            return false;
        Arc value = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            const Arc digit = static_cast<Arc>(*p - '0');
            if (value > (kArcMax - digit) / 10)
                return false;
            value = value * 10 + digit;
        }
        arcs.push_back(value);
        if (*p == '\0')
            break;
        if (*p != '.')
            return false;
        ++p;
    }
    if (arcs.size() < 2 || arcs[0] > 2)
        return false;
    if (arcs[0] < 2 && arcs[1] > 39)
        return false;
    return arcs[1] <= kArcMax - 80;
}

void appendSubidentifier(std::vector<unsigned char> &out, Arc value)
{
    unsigned char groups[10];
    int count = 0;
    do {
        groups[count++] = static_cast<unsigned char>(value & 0x7F);
        value >>= 7;
    } while (value);
    while (count > 1)
        out.push_back(static_cast<unsigned char>(groups[--count] | 0x80));
    out.push_back(groups[0]);
}

bool isDigits(const char *p, int n)
{
    for (int i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9')
            return false;
    return true;
}

int number(const char *p, int n)
{
    int value = 0;
    for (int i = 0; i < n; ++i)
        value = value * 10 + (p[i] - '0');
    return value;
}

int daysIn(int month, int year)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

bool valid(const Date &d)
{
    return d.year >= 0 && d.year <= 9999 && d.month >= 1 && d.month <= 12 && d.day >= 1 &&
           d.day <= daysIn(d.month, d.year) && d.hour >= 0 && d.hour <= 23 && d.minute >= 0 && d.minute <= 59 &&
           d.second >= 0 && d.second <= 60;
}

// YYYYMMDDhhmmss, then an optional fraction of a second and an optional Z.
// Minutes and seconds may be left out (X.680 allows it); a time with an
// offset from UTC is refused, since the records carry UTC only.
bool parseTime(const char *text, std::size_t length, Date &date)
{
    if (length < 10 || !isDigits(text, 10))
        return false;
    date = Date();
    date.year = number(text, 4);
    date.month = number(text + 4, 2);
    date.day = number(text + 6, 2);
    date.hour = number(text + 8, 2);
    std::size_t at = 10;
    if (length >= at + 2 && isDigits(text + at, 2)) {
        date.minute = number(text + at, 2);
        at += 2;
        if (length >= at + 2 && isDigits(text + at, 2)) {
            date.second = number(text + at, 2);
            at += 2;
        }
    }
    if (at < length && (text[at] == '.' || text[at] == ',')) {
        ++at;
        if (at == length || !isDigits(text + at, 1))
            return false;
        while (at < length && isDigits(text + at, 1))
            ++at;
    }
    if (at < length && text[at] == 'Z')
        ++at;
    return at == length && valid(date);
}

} // namespace

int OSSC::setOctetString(OCTET_STRING_t &target, const void *bytes, std::size_t length)
{
    if (!bytes && length)
        return fail(BAD_ARGUMENT, "no bytes for the OCTET STRING");
    if (length > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return fail(BAD_ARGUMENT, "byte string too long");
    // One zero byte more, as asn1c keeps its strings: readers may take the
    // value as zero-terminated text.
    auto *block = static_cast<unsigned char *>(allocate(length + 1));
    if (!block)
        return fail(OUT_OF_MEMORY, "out of memory");
    if (length)
        std::memcpy(block, bytes, length);
    target.buf = block;
    target.size = static_cast<int>(length);
    return OK;
}

int OSSC::setVisibleString(OCTET_STRING_t &target, const char *text)
{
    if (!text)
        return fail(BAD_ARGUMENT, "no text for the VisibleString");
    return setOctetString(target, text, std::strlen(text));
}

int OSSC::objectIdentifierContent(const char *dotted, Encoded &content)
{
    content = Encoded();
    std::vector<Arc> arcs;
    if (!dotted || !parseArcs(dotted, arcs))
        return fail(BAD_OBJECT_IDENTIFIER, std::string("not an object identifier: \"") + (dotted ? dotted : "") + "\"");
    std::vector<unsigned char> octets;
    appendSubidentifier(octets, arcs[0] * 40 + arcs[1]);
    for (std::size_t i = 2; i < arcs.size(); ++i)
        appendSubidentifier(octets, arcs[i]);
    unsigned char *block = copy(octets.data(), octets.size());
    if (!block)
        return fail(OUT_OF_MEMORY, "out of memory");
    content.length = octets.size();
    content.value = block;
    return OK;
}

int OSSC::setObjectIdentifier(OBJECT_IDENTIFIER_t &target, const char *dotted)
{
    Encoded content;
    int rc = objectIdentifierContent(dotted, content);
    if (rc != OK)
        return rc;
    target.buf = const_cast<unsigned char *>(content.value);
    target.size = static_cast<int>(content.length);
    return OK;
}

std::string OSSC::objectIdentifierText(const OBJECT_IDENTIFIER_t &value)
{
    if (!value.buf || value.size <= 0)
        return std::string();
    std::string text;
    Arc arc = 0;
    bool first = true;
    bool fresh = true;
    for (int i = 0; i < value.size; ++i) {
        const unsigned char octet = value.buf[i];
        if (fresh && octet == 0x80) // a subidentifier never starts with 80 (X.690 8.19.2)
            return std::string();
        if (arc > (kArcMax >> 7))
            return std::string();
        arc = (arc << 7) | (octet & 0x7F);
        fresh = !(octet & 0x80);
        if (!fresh)
            continue;
        if (first) {
            const Arc top = arc < 40 ? 0 : arc < 80 ? 1 : 2;
            text = std::to_string(top) + "." + std::to_string(arc - top * 40);
            first = false;
        } else {
            text += "." + std::to_string(arc);
        }
        arc = 0;
    }
    return fresh ? text : std::string();
}

std::string OSSC::visibleText(const OCTET_STRING_t &value)
{
    if (!value.buf || value.size <= 0)
        return std::string();
    const char *text = reinterpret_cast<const char *>(value.buf);
    return std::string(text, strnlen(text, static_cast<std::size_t>(value.size)));
}

int OSSC::setGeneralizedTime(GeneralizedTime_t &target, const Date &date)
{
    if (!valid(date))
        return fail(BAD_TIME, "not a date and time of day");
    char text[32];
    std::snprintf(text, sizeof(text), "%04d%02d%02d%02d%02d%02dZ", date.year, date.month, date.day, date.hour,
                  date.minute, date.second);
    return setOctetString(target, text, std::strlen(text));
}

const Date *OSSC::getGeneralizedTime(const GeneralizedTime_t &value)
{
    if (!value.buf || value.size <= 0)
        return nullptr;
    Date date;
    if (!parseTime(reinterpret_cast<const char *>(value.buf), static_cast<std::size_t>(value.size), date))
        return nullptr;
    Date *result = allocate<Date>();
    if (result)
        *result = date;
    return result;
}

const Date *OSSC::parseGeneralizedTime(const char *text)
{
    if (!text)
        return nullptr;
    Date date;
    if (!parseTime(text, std::strlen(text), date))
        return nullptr;
    Date *result = allocate<Date>();
    if (result)
        *result = date;
    return result;
}

} // namespace ISO24727_ASN1
