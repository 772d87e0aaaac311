#ifndef ISO24727_ASN1_TEST_SUPPORT_H
#define ISO24727_ASN1_TEST_SUPPORT_H

#include "ISO24727_ASN1/OSSC.h"

#include <string>

namespace asn1test
{

inline std::string hex(const ISO24727_ASN1::Encoded &e)
{
    return qv::Buffer(e.value, e.length).toHex();
}

inline qv::Buffer bytes(const std::string &hexText)
{
    return qv::Buffer::fromHex(hexText);
}

// A container list whose entries the writer visits in the given order.
inline asn1_ContainerList_t *containerList(ISO24727_ASN1::OSSC &c, std::initializer_list<const char *> names)
{
    auto *list = c.allocate<asn1_ContainerList_t>();
    for (const char *name : names) {
        auto *entry = c.allocate<asn1_ContainerEntry_t>();
        ISO24727_ASN1::check(c.setVisibleString(entry->name, name), c);
        const unsigned char content = static_cast<unsigned char>(name[0]);
        ISO24727_ASN1::check(c.setOctetString(entry->content, &content, 1), c);
        ISO24727_ASN1::check(c.prepend(list->list, entry), c);
    }
    return list;
}

} // namespace asn1test

#endif
