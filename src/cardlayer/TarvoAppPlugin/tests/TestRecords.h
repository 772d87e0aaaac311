#ifndef TARVOAPPPLUGIN_TESTS_TESTRECORDS_H
#define TARVOAPPPLUGIN_TESTS_TESTRECORDS_H

#include "app/pkcs15/oss/OssHelper.h"

#include <string>
#include <vector>

namespace p15test
{

using namespace app::pkcs15::oss;

// The common object attributes of a decoded entry of PDU 3, 5, 7, 8 or 9,
// whatever its alternative; null for the other PDUs.
inline CommonObjectAttributes *commonAttributes(int pdu, void *value)
{
    switch (pdu) {
    case PrivateKeyType_PDU: {
        auto *v = static_cast<PrivateKeyType *>(value);
        if (v->present == P15_PrivateKeyType_PR_privateRSAKey)
            return &v->choice.privateRSAKey.commonObjectAttributes;
        return &v->choice.privateECKey.commonObjectAttributes; // every other alternative is an OtherObject
    }
    case PublicKeyType_PDU: {
        auto *v = static_cast<PublicKeyType *>(value);
        if (v->present == P15_PublicKeyType_PR_publicRSAKey)
            return &v->choice.publicRSAKey.commonObjectAttributes;
        return &v->choice.publicECKey.commonObjectAttributes;
    }
    case CertificateType_PDU: {
        auto *v = static_cast<CertificateType *>(value);
        if (v->present == P15_CertificateType_PR_x509Certificate)
            return &v->choice.x509Certificate.commonObjectAttributes;
        return &v->choice.spkiCertificate.commonObjectAttributes;
    }
    case DataType_PDU: {
        auto *v = static_cast<DataType *>(value);
        if (v->present == P15_DataType_PR_opaqueDO)
            return &v->choice.opaqueDO.commonObjectAttributes;
        return &v->choice.oidDO.commonObjectAttributes;
    }
    case AuthenticationType_PDU: {
        auto *v = static_cast<AuthenticationType *>(value);
        if (v->present == P15_AuthenticationType_PR_pin)
            return &v->choice.pin.commonObjectAttributes;
        return &v->choice.authKey.commonObjectAttributes;
    }
    default:
        return nullptr;
    }
}

// Decodes the first record of the bytes, carries its access rules through
// OssHelper into a fresh list and encodes it again, each step on its own
// context. consumed receives the decoded record's length.
inline qv::Buffer roundTrip(int pdu, const qv::Buffer &bytes, std::size_t *consumed = nullptr)
{
    qv::Buffer out;
    ::oss::codec c;
    void *value = nullptr;
    std::size_t used = 0;
    c.check(c.decode(pdu, bytes.data(), bytes.size(), value, used));
    if (consumed)
        *consumed = used;
    if (CommonObjectAttributes *common = commonAttributes(pdu, value)) {
        if (common->accessControlRules) {
            std::vector<app::AccessControlRule> rules;
            OssHelper().decodeAccessControlRules(common->accessControlRules, rules);
            auto *fresh = allocate<CommonObjectAttributes_accessControlRules>(c);
            OssHelper().encodeAccessControlRules(c, rules, fresh);
            common->accessControlRules = fresh;
        }
    }
    c.check(c.encode(pdu, value, out));
    return out;
}

struct Record {
    int pdu;
    qv::Buffer der;
};

// The cross-check's records (pyasn1's DER, tests/records.inc).
inline std::vector<Record> sampleRecords()
{
    static const struct {
        int pdu;
        const char *hex;
    } table[] = {
#include "records.inc"
    };
    std::vector<Record> result;
    for (const auto &entry : table)
        result.push_back({entry.pdu, qv::Buffer::fromHex(entry.hex)});
    return result;
}

} // namespace p15test

#endif
