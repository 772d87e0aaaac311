// Key DIDs and key templates from fuzzer bytes. A first byte without its
// top bit: the rest is the first marker of a key DID of the fake card
// service, read back through DIDGet into parseDIDObject (bit 0: another
// protocol, bit 1: a "container_names" DSI holding the DID name, bit 2: an
// ID-table entry for the DID). With the top bit: the rest is a template
// (entries of a type index byte, a length byte and the value) given to the
// store operation the low two bits choose: a new public or private key, or
// a change of a stored pair's public or private key.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FakeHub.h"
#include "HandleGenerator.h"
#include "IsoObjectAttributes.h"
#include "P11Exception.h"
#include "P11Object.h"
#include "TestTokens.h"
#include "hubclient/iso24727.h"

namespace
{

namespace fake = p11test::fakehub;
using pkcs11::IsoObjectAttributes;

const CK_ATTRIBUTE_TYPE kTypes[] = {CKA_ID,          CKA_LABEL,   CKA_SUBJECT,         CKA_START_DATE,
                                    CKA_END_DATE,    CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                    CKA_PRIME_1,     CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,
                                    CKA_COEFFICIENT, CKA_ENCRYPT, CKA_DECRYPT,         CKA_SIGN,
                                    CKA_VERIFY,      CKA_WRAP,    CKA_DERIVE,          CKA_SENSITIVE,
                                    CKA_EXTRACTABLE, CKA_PRIVATE, CKA_MODIFIABLE,      CKA_LOCAL,
                                    CKA_TOKEN,       CKA_KEY_TYPE};

bool expected(CK_RV rv)
{
    return rv == CKR_TEMPLATE_INCONSISTENT || rv == CKR_ATTRIBUTE_VALUE_INVALID || rv == CKR_ARGUMENTS_BAD ||
           rv == CKR_GENERAL_ERROR || rv == CKR_DEVICE_ERROR || rv == CKR_TEMPLATE_INCOMPLETE ||
           rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_TEMPLATE_INCONSISTENT || rv == CKR_FUNCTION_FAILED;
}

void runTemplate(const uint8_t *data, size_t size)
{
    std::vector<std::unique_ptr<CK_BYTE[]>> values;
    std::vector<CK_ATTRIBUTE> entries;
    for (size_t at = 1; at + 2 <= size;) {
        const CK_ATTRIBUTE_TYPE type = kTypes[data[at] % (sizeof kTypes / sizeof kTypes[0])];
        const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
        values.emplace_back(new CK_BYTE[length == 0 ? 1 : length]);
        std::memcpy(values.back().get(), data + at + 2, length);
        entries.push_back({type, length == 0 ? nullptr : values.back().get(), static_cast<CK_ULONG>(length)});
        at += 2 + length;
    }
    fake::reset();
    const auto token = p11test::makeToken();
    fake::addDataSets(p11test::testApplicationPath());
    fake::addKeyDids(p11test::testApplicationPath());
    const unsigned long handle = token->getAppHandle();
    const int operation = data[0] & 3;
    const bool privateKey = (operation & 1) != 0;
    const CK_ULONG objectClass = privateKey ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
    const CK_ULONG keyType = CKK_RSA;
    const CK_BBOOL yes = CK_TRUE;
    CK_BYTE small[] = {0x01, 0x02, 0x03};
    std::vector<CK_ATTRIBUTE> base = {{CKA_CLASS, const_cast<CK_ULONG *>(&objectClass), sizeof objectClass},
                                      {CKA_KEY_TYPE, const_cast<CK_ULONG *>(&keyType), sizeof keyType},
                                      {CKA_TOKEN, const_cast<CK_BBOOL *>(&yes), 1}};
    const CK_ATTRIBUTE_TYPE components[] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                            CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
    auto object = std::make_shared<pkcs11::P11Object>();
    try {
        if (operation < 2) {
            base.insert(base.end(), entries.begin(), entries.end());
            object->setAttributes(base.data(), static_cast<CK_ULONG>(base.size()), false);
            token->addObject(object);
            if (privateKey)
                IsoObjectAttributes::storeNewPrivateKey(*object, handle);
            else
                IsoObjectAttributes::storeNewPublicKey(*object, handle);
        } else {
            for (const auto type : components)
                base.push_back({type, small, sizeof small});
            const char id[] = "pair";
            base.push_back({CKA_ID, const_cast<char *>(id), 4});
            object->setAttributes(base.data(), static_cast<CK_ULONG>(base.size()), false);
            token->addObject(object);
            if (privateKey)
                IsoObjectAttributes::storeNewPrivateKey(*object, handle);
            else
                IsoObjectAttributes::storeNewPublicKey(*object, handle);
            const std::string before = object->getCardName();
            try {
                IsoObjectAttributes::storeAttributesToToken(*object, handle, entries.data(),
                                                            static_cast<CK_ULONG>(entries.size()));
            } catch (const P11Exception &) {
                // A failed change keeps the card name.
                if (object->getCardName() != before)
                    std::abort();
                throw;
            }
        }
    } catch (const P11Exception &e) {
        if (!expected(e.getReturnValue()))
            std::abort();
    }
}

void runMarker(const uint8_t *data, size_t size)
{
    fake::reset();
    const auto token = p11test::makeToken();
    const std::string &path = p11test::testApplicationPath();
    fake::addDataSets(path);
    const unsigned long handle = token->getAppHandle();
    fake::KeyDid did;
    did.name = {'k'};
    if (data[0] & 1)
        did.protocol = "1.0.24727.3.0.0.7";
    did.markers.emplace_back(data + 1, data + size);
    fake::addKeyDid(path, did);
    if (data[0] & 2)
        fake::putDSI(path, IsoObjectAttributes::kContainerNames, "43", {'k', 0});
    IsoObjectAttributes::IdTable ids;
    if (data[0] & 4)
        ids["k"] = "id";
    tagDIDDiscoveryData discovery{nullptr, nullptr, nullptr};
    tagOctetString attributes{nullptr, 0};
    if (DIDGet_dnt(handle, static_cast<DIDScope>(0), "k", &discovery, &attributes) != API_OK)
        std::abort();
    try {
        const auto objects = IsoObjectAttributes::parseDIDObject("k", discovery, &attributes, handle, ids);
        for (const auto &object : {objects.publicKey, objects.privateKey})
            if (object && object->getCardName() != "k")
                std::abort();
    } catch (const P11Exception &e) {
        if (e.getReturnValue() != CKR_ARGUMENTS_BAD && e.getReturnValue() != CKR_GENERAL_ERROR)
            std::abort();
    }
    iso24727Free(discovery.Protocol);
    iso24727Free(discovery.Markers);
    iso24727Free(discovery.Qualifier);
    iso24727Free(attributes.data);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The fake service journals every call; kept, a long run's calls would
    // fill the memory.
    p11test::fakehub::clearJournal();
    if (size >= 1) {
        if (data[0] & 0x80)
            runTemplate(data, size);
        else
            runMarker(data, size);
    }
    pkcs11::HandleGenerator::destroy();
    return 0;
}
