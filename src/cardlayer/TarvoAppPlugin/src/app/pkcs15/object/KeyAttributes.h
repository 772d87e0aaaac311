#ifndef APP_PKCS15_OBJECT_KEYATTRIBUTES_H
#define APP_PKCS15_OBJECT_KEYATTRIBUTES_H

#include <vector>

#include <boost/optional.hpp>

#include "app/AccessControl.h"
#include "app/object/AbstractKey.h"
#include "app/pkcs15/object/CommonAttributes.h"
#include "app/pkcs15/object/ValueFiles.h"
#include "app/pkcs15/oss/Records.h"
#include "card/service/KeyRef.h"

// The attributes the private and public key entries share, both ways.
namespace app
{
namespace pkcs15
{
namespace object
{

// Each kind's refusals.
struct KeyTexts {
    const char *accessFlagsEncode;
    const char *usageEncode;
    const char *usageDecode;
    const char *accessFlagsDecode;
    const char *modulusDecode;
};

// The RSA key's entry attributes besides those of AbstractKey.
struct RsaEntry {
    const boost::optional<qv::Buffer> *subjectName;
    qv::Buffer path;
    boost::optional<unsigned short> index;
    boost::optional<unsigned short> length;
    unsigned short modulusLength = 0;
};

// CommonKeyAttributes from the key; throws app::InvalidDataException for
// access flags above 31 or usage above 1023, in that order.
void encodeCommonKeyAttributes(::oss::codec &codec, const app::object::AbstractKey &key,
                               const card::service::KeyRef &keyRef, const KeyTexts &texts,
                               oss::CommonKeyAttributes &out);

// The decoded CommonKeyAttributes, checked before anything is stored.
struct DecodedKeyAttributes {
    qv::Buffer id;
    unsigned short usage = 0;
    bool native = true;
    boost::optional<unsigned char> accessFlags;
    unsigned short keyReference = 0;
    boost::optional<app::object::Date> startDate;
    boost::optional<app::object::Date> endDate;
};
DecodedKeyAttributes decodeCommonKeyAttributes(const oss::CommonKeyAttributes &in, const KeyTexts &texts);
// Stores them into the key without changed marks.
void loadCommonKeyAttributes(const DecodedKeyAttributes &in, app::object::AbstractKey &key);

// The value's Path (indirect path; other alternatives leave it empty) and
// the modulus length, checked.
void decodeRsaValue(const oss::KeyObjectValue &value, long modulusLength, const KeyTexts &texts, RsaEntry &out);

// Fills the whole key object frame of either kind.
template <class Object>
void encodeKeyObject(::oss::codec &codec, const app::object::AbstractKey &key,
                     const std::vector<app::AccessControlRule> &rules, const card::service::KeyRef &keyRef,
                     const RsaEntry &entry, const KeyTexts &texts, Object &out)
{
    encodeCommonObjectAttributes(codec, key, &rules, out.commonObjectAttributes);
    encodeCommonKeyAttributes(codec, key, keyRef, texts, out.classAttributes);
    // The sub-class attributes are always written.
    using SubClass = typename std::remove_pointer<decltype(out.subClassAttributes)>::type;
    out.subClassAttributes = oss::allocate<SubClass>(codec);
    if (*entry.subjectName) {
        auto *name = oss::allocate<oss::Name>(codec);
        setName(codec, *name, **entry.subjectName);
        out.subClassAttributes->subjectName = name;
    }
    out.typeAttributes.value.present = P15_ObjectValue_PR_indirect;
    out.typeAttributes.value.choice.indirect.present = P15_ReferencedValue_PR_path;
    encodeValuePath(codec, out.typeAttributes.value.choice.indirect.choice.path, entry.path, entry.index, entry.length);
    out.typeAttributes.modulusLength = entry.modulusLength;
}

} // namespace object
} // namespace pkcs15
} // namespace app

#endif
