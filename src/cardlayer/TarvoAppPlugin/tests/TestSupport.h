#ifndef TARVOAPPPLUGIN_TESTS_TESTSUPPORT_H
#define TARVOAPPPLUGIN_TESTS_TESTSUPPORT_H

#include "qv/Buffer.h"

#include <string>

namespace p15test
{

inline qv::Buffer hex(const std::string &text)
{
    return qv::Buffer::fromHex(text);
}

// A DER TLV with a one-byte tag.
inline qv::Buffer tlv(unsigned char tag, const qv::Buffer &content)
{
    qv::Buffer out;
    out.append(tag);
    const std::size_t n = content.size();
    if (n < 0x80) {
        out.append(static_cast<unsigned char>(n));
    } else if (n < 0x100) {
        out.append(0x81);
        out.append(static_cast<unsigned char>(n));
    } else {
        out.append(0x82);
        out.append(static_cast<unsigned char>(n >> 8));
        out.append(static_cast<unsigned char>(n));
    }
    out.append(content);
    return out;
}

inline qv::Buffer cat(std::initializer_list<qv::Buffer> parts)
{
    qv::Buffer out;
    for (const qv::Buffer &part : parts)
        out.append(part);
    return out;
}

// An opaque data-object entry (PDU 8) whose common attributes hold the
// given access rules (the content of the SEQUENCE OF).
inline qv::Buffer dataEntryWithRules(const qv::Buffer &rules)
{
    return tlv(0x30, cat({tlv(0x30, tlv(0x30, rules)), hex("3000"), hex("A106300404024501")}));
}

} // namespace p15test

#endif
