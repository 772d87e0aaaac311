#ifndef APP_PKCS15_OSS_RECORDS_H
#define APP_PKCS15_OSS_RECORDS_H

// The records of the PKCS#15 module under the names the object and
// directory-file classes use. asn1c numbers the instances of a parameterised
// type by their place in the module text; the frames are therefore named
// through the alternatives that hold them.
#include <cstddef> // before asn1c's headers, which ask for old feature macros

#include <P15-AccessControlRule.h>
#include <P15-AccessControlRules.h>
#include <P15-AlgorithmInfo.h>
#include <P15-AuthenticationType.h>
#include <P15-CertificateType.h>
#include <P15-CommonCertificateAttributes.h>
#include <P15-CommonDataObjectAttributes.h>
#include <P15-CommonKeyAttributes.h>
#include <P15-CommonObjectAttributes.h>
#include <P15-CommonPrivateKeyAttributes.h>
#include <P15-CommonPublicKeyAttributes.h>
#include <P15-CredentialIdentifier.h>
#include <P15-DataType.h>
#include <P15-KeyInfo.h>
#include <P15-LastUpdate.h>
#include <P15-Name.h>
#include <P15-OOBCertHash.h>
#include <P15-ObjectValue.h>
#include <P15-Opaque.h>
#include <P15-OtherObject.h>
#include <P15-PKCS15Objects.h>
#include <P15-Path.h>
#include <P15-PinAttributes.h>
#include <P15-PrivateKeyType.h>
#include <P15-PrivateRSAKeyAttributes.h>
#include <P15-PublicKeyType.h>
#include <P15-PublicRSAKeyAttributes.h>
#include <P15-RecordInfo.h>
#include <P15-SecurityCondition.h>
#include <P15-SecurityEnvironmentInfo.h>
#include <P15-TokenInfo.h>
#include <P15-Usage.h>
#include <P15-X509CertificateAttributes.h>

#include "app/pkcs15/oss/OssCodec.h"

namespace app
{
namespace pkcs15
{
namespace oss
{

// PDU numbers of the module.
enum : int {
    PKCS15Objects_PDU = 2,
    PrivateKeyType_PDU = 3,
    PublicKeyType_PDU = 5,
    CertificateType_PDU = 7,
    DataType_PDU = 8,
    AuthenticationType_PDU = 9,
    TokenInfo_PDU = 11
};

using PKCS15Objects = P15_PKCS15Objects_t;
using PrivateKeyType = P15_PrivateKeyType_t;
using PublicKeyType = P15_PublicKeyType_t;
using CertificateType = P15_CertificateType_t;
using DataType = P15_DataType_t;
using AuthenticationType = P15_AuthenticationType_t;
using TokenInfo = P15_TokenInfo_t;

using PathOrObjects = P15_PathOrObjects_t;
using Path = P15_Path_t;
using ReferencedValue = P15_ReferencedValue_t;
using Name = P15_Name_t;
using Usage = P15_Usage_t;
using LastUpdate = P15_LastUpdate_t;
using CommonObjectAttributes = P15_CommonObjectAttributes_t;
using CommonObjectAttributes_accessControlRules = P15_AccessControlRules_t;
using AccessControlRule = P15_AccessControlRule_t;
using SecurityCondition = P15_SecurityCondition_t;
using CommonKeyAttributes = P15_CommonKeyAttributes_t;
using CommonPrivateKeyAttributes = P15_CommonPrivateKeyAttributes_t;
using CommonPublicKeyAttributes = P15_CommonPublicKeyAttributes_t;
using PrivateRSAKeyAttributes = P15_PrivateRSAKeyAttributes_t;
using PublicRSAKeyAttributes = P15_PublicRSAKeyAttributes_t;
using CommonCertificateAttributes = P15_CommonCertificateAttributes_t;
using X509CertificateAttributes = P15_X509CertificateAttributes_t;
using CommonDataObjectAttributes = P15_CommonDataObjectAttributes_t;
using Opaque = P15_Opaque_t;
using CommonAuthenticationObjectAttributes = P15_CommonAuthenticationObjectAttributes_t;
using PinAttributes = P15_PinAttributes_t;
using OtherObject = P15_OtherObject_t;

// The PKCS15Object frame of each kind, and the ObjectValue of the keys and
// certificates.
using PrivateRSAKeyObject = decltype(PrivateKeyType::choice.privateRSAKey);
using PublicRSAKeyObject = decltype(PublicKeyType::choice.publicRSAKey);
using X509CertificateObject = decltype(CertificateType::choice.x509Certificate);
using OpaqueDataObject = decltype(DataType::choice.opaqueDO);
using PinObject = decltype(AuthenticationType::choice.pin);
using KeyObjectValue = decltype(PrivateRSAKeyAttributes::value);
using CertificateObjectValue = decltype(X509CertificateAttributes::value);

// Value builders in the codec's memory; each throws oss_error on failure.
void setOctetString(::oss::codec &codec, OCTET_STRING_t &target, const void *bytes, std::size_t size);
// A BIT STRING of the given number of bits, exactly: its trailing zero bits
// are kept (the directory entries carry fixed lengths).
void setBitString(::oss::codec &codec, BIT_STRING_t &target, const unsigned char *bytes, std::size_t bits);
template <class T> T *allocate(::oss::codec &codec)
{
    T *value = codec.allocate<T>();
    if (!value)
        codec.check(::oss::OUT_OF_MEMORY);
    return value;
}

} // namespace oss
} // namespace pkcs15
} // namespace app

#endif
