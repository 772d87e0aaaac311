#include "app/pkcs15/object/CommonAttributes.h"

#include "app/pkcs15/Raise.h"
#include "app/pkcs15/oss/OssHelper.h"

namespace app
{
namespace pkcs15
{
namespace object
{

using namespace app::pkcs15::oss;

void encodeCommonObjectAttributes(::oss::codec &codec, const app::object::AbstractCardObject &object,
                                  const std::vector<app::AccessControlRule> *rules, CommonObjectAttributes &out)
{
    const boost::optional<unsigned char> &flags = object.getFlags();
    if (flags && *flags > 3)
        APP_RAISE_DATA(app::InvalidDataException, "Common Object flags not PKCS#15 conform", *flags);

    if (const boost::optional<std::string> &label = object.getLabel()) {
        out.label = allocate<OCTET_STRING_t>(codec);
        setOctetString(codec, *out.label, label->data(), label->size());
    }
    if (flags) {
        // private is bit 0, modifiable bit 1: the two low bits of the value
        // at the top of the first octet.
        const unsigned char first = static_cast<unsigned char>(*flags << 6);
        out.flags = allocate<BIT_STRING_t>(codec);
        setBitString(codec, *out.flags, &first, 2);
    }
    if (const boost::optional<qv::Buffer> &authId = object.getAuthId()) {
        out.authId = allocate<OCTET_STRING_t>(codec);
        setOctetString(codec, *out.authId, authId->data(), authId->size());
    }
    if (rules && !rules->empty()) {
        auto *list = allocate<CommonObjectAttributes_accessControlRules>(codec);
        OssHelper().encodeAccessControlRules(codec, *rules, list);
        out.accessControlRules = list;
    }
}

void decodeCommonObjectAttributes(const CommonObjectAttributes &in, app::object::AbstractCardObject &object,
                                  std::vector<app::AccessControlRule> *rules)
{
    std::vector<app::AccessControlRule> decodedRules;
    if (rules && in.accessControlRules) {
        OssHelper().decodeAccessControlRules(in.accessControlRules, decodedRules);
        // PKCS#15 has no delete bit; whoever may update an object may delete it.
        for (app::AccessControlRule &rule : decodedRules)
            if (rule.accessMode & app::AccessControlRule::UPDATE)
                rule.accessMode |= app::AccessControlRule::DELETE;
    }
    boost::optional<unsigned char> flags;
    if (const BIT_STRING_t *bits = in.flags) {
        const std::size_t count =
            bits->size > 0 ? static_cast<std::size_t>(bits->size) * 8 - static_cast<std::size_t>(bits->bits_unused) : 0;
        if (count > 2)
            APP_RAISE(app::InvalidDataException, "CommonObject Flags not PKCS#15 conform");
        flags = count == 0 ? 0 : static_cast<unsigned char>(bits->buf[0] >> 6);
    }

    if (in.label)
        object.labelAttribute().load(in.label->size > 0 ? std::string(reinterpret_cast<const char *>(in.label->buf),
                                                                      static_cast<std::size_t>(in.label->size))
                                                        : std::string());
    if (flags)
        object.flagsAttribute().load(*flags);
    if (in.authId)
        object.authIdAttribute().load(qv::Buffer(in.authId->buf, static_cast<std::size_t>(in.authId->size)));
    if (rules)
        rules->insert(rules->end(), decodedRules.begin(), decodedRules.end());
}

} // namespace object
} // namespace pkcs15
} // namespace app
