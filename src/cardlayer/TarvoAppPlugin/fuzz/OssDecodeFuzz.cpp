// Decodes fuzzer bytes as one of the seven PDUs (the first byte chooses),
// reads the access rules the entry holds, encodes whatever decoded (the
// rules carried through OssHelper; for data objects and certificates the
// whole common object attributes carried through a card object) and
// decodes that again: only oss_error and app::InvalidDataException may come
// out, and the second reading must give the first one's values.
#include "app/ApplicationException.h"
#include "app/pkcs15/object/CommonAttributes.h"
#include "app/pkcs15/oss/OssHelper.h"

#include <cstdint>
#include <cstdlib>

using namespace app::pkcs15::oss;

namespace
{

const int kPdus[] = {PKCS15Objects_PDU, PrivateKeyType_PDU,     PublicKeyType_PDU, CertificateType_PDU,
                     DataType_PDU,      AuthenticationType_PDU, TokenInfo_PDU};

CommonObjectAttributes *commonAttributes(int pdu, void *value)
{
    switch (pdu) {
    case PrivateKeyType_PDU: {
        auto *v = static_cast<PrivateKeyType *>(value);
        return v->present == P15_PrivateKeyType_PR_privateRSAKey ? &v->choice.privateRSAKey.commonObjectAttributes
                                                                 : &v->choice.privateECKey.commonObjectAttributes;
    }
    case PublicKeyType_PDU: {
        auto *v = static_cast<PublicKeyType *>(value);
        return v->present == P15_PublicKeyType_PR_publicRSAKey ? &v->choice.publicRSAKey.commonObjectAttributes
                                                               : &v->choice.publicECKey.commonObjectAttributes;
    }
    case CertificateType_PDU: {
        auto *v = static_cast<CertificateType *>(value);
        return v->present == P15_CertificateType_PR_x509Certificate ? &v->choice.x509Certificate.commonObjectAttributes
                                                                    : &v->choice.spkiCertificate.commonObjectAttributes;
    }
    case DataType_PDU: {
        auto *v = static_cast<DataType *>(value);
        return v->present == P15_DataType_PR_opaqueDO ? &v->choice.opaqueDO.commonObjectAttributes
                                                      : &v->choice.oidDO.commonObjectAttributes;
    }
    case AuthenticationType_PDU: {
        auto *v = static_cast<AuthenticationType *>(value);
        return v->present == P15_AuthenticationType_PR_pin ? &v->choice.pin.commonObjectAttributes
                                                           : &v->choice.authKey.commonObjectAttributes;
    }
    default:
        return nullptr;
    }
}

// A card object that only keeps the common attributes.
class CommonOnly final : public app::object::AbstractCardObject
{
public:
    const std::vector<app::AccessControlRule> &getAccessControlRules() const override { return rules; }
    std::vector<app::AccessControlRule> rules;
};

// Replaces the common attributes by what a card object decodes from them
// and encodes again.
void carryCommon(::oss::codec &c, CommonObjectAttributes &common)
{
    CommonOnly object;
    app::pkcs15::object::decodeCommonObjectAttributes(common, object, &object.rules);
    auto *fresh = allocate<CommonObjectAttributes>(c);
    app::pkcs15::object::encodeCommonObjectAttributes(c, object, &object.rules, *fresh);
    common.label = fresh->label;
    common.flags = fresh->flags;
    common.authId = fresh->authId;
    common.userConsent = fresh->userConsent;
    common.accessControlRules = fresh->accessControlRules;
}

// Decodes, carries the rules through OssHelper, encodes; empty when the
// input is refused.
qv::Buffer pass(int pdu, const unsigned char *data, std::size_t size, bool refusalAllowed)
{
    qv::Buffer out;
    try {
        ::oss::codec c;
        void *value = nullptr;
        std::size_t consumed = 0;
        c.check(c.decode(pdu, data, size, value, consumed));
        if (consumed == 0 || consumed > size)
            std::abort();
        if (CommonObjectAttributes *common = commonAttributes(pdu, value)) {
            if (pdu == DataType_PDU || pdu == CertificateType_PDU) {
                carryCommon(c, *common);
            } else if (common->accessControlRules) {
                std::vector<app::AccessControlRule> rules;
                OssHelper().decodeAccessControlRules(common->accessControlRules, rules);
                auto *fresh = allocate<CommonObjectAttributes_accessControlRules>(c);
                OssHelper().encodeAccessControlRules(c, rules, fresh);
                common->accessControlRules = fresh;
            }
        }
        // A value that decoded satisfies its constraints and must encode.
        if (c.encode(pdu, value, out) != ::oss::OK)
            std::abort();
    } catch (const ::oss::oss_error &) {
        if (!refusalAllowed)
            std::abort();
        out.clear();
    } catch (const app::InvalidDataException &) {
        if (!refusalAllowed)
            std::abort();
        out.clear();
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int pdu = kPdus[data[0] % (sizeof(kPdus) / sizeof(kPdus[0]))];
    const qv::Buffer once = pass(pdu, data + 1, size - 1, true);
    if (once.empty())
        return 0;
    // DER is canonical here, so equal bytes mean equal values.
    const qv::Buffer twice = pass(pdu, once.data(), once.size(), false);
    if (twice != once)
        std::abort();
    return 0;
}
