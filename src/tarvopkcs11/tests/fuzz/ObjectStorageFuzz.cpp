// Attribute records and DSI contents from fuzzer bytes through the reading
// of token objects. Input: one byte choosing the value data set, two bytes
// (big-endian) of record length, the record, then the DSI content. Each
// lies in a heap block of exactly its length, so a read past it is caught.
// A first byte with its top bit set makes the rest a template instead
// (entries of a type index byte, a length byte and the value), stored as a
// new object of the class the low bits choose and then as a change, over
// the fake card service.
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
#include "TestContainer.h"
#include "TestTokens.h"
#include "hubclient/iso24727.h"

namespace
{

using pkcs11::IsoObjectAttributes;

const CK_ATTRIBUTE_TYPE kTypes[] = {CKA_CLASS,
                                    CKA_VALUE,
                                    CKA_ID,
                                    CKA_LABEL,
                                    CKA_PRIVATE,
                                    CKA_MODIFIABLE,
                                    CKA_APPLICATION,
                                    CKA_OBJECT_ID,
                                    CKA_SUBJECT,
                                    CKA_ISSUER,
                                    CKA_SERIAL_NUMBER,
                                    CKA_CERTIFICATE_TYPE,
                                    CKA_TOKEN,
                                    pkcs11::CKA_TARVO_TEXT};
const CK_OBJECT_CLASS kClasses[] = {CKO_DATA, CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_SECRET_KEY};

void runTemplate(const uint8_t *data, size_t size)
{
    // Each value in a block of its own length.
    std::vector<std::unique_ptr<CK_BYTE[]>> values;
    std::vector<CK_ATTRIBUTE> entries;
    CK_ULONG objectClass = kClasses[data[0] % 4];
    values.emplace_back(new CK_BYTE[sizeof objectClass]);
    std::memcpy(values.back().get(), &objectClass, sizeof objectClass);
    entries.push_back({CKA_CLASS, values.back().get(), sizeof objectClass});
    for (size_t at = 1; at + 2 <= size;) {
        const CK_ATTRIBUTE_TYPE type = kTypes[data[at] % (sizeof kTypes / sizeof kTypes[0])];
        const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
        values.emplace_back(new CK_BYTE[length == 0 ? 1 : length]);
        std::memcpy(values.back().get(), data + at + 2, length);
        entries.push_back({type, length == 0 ? nullptr : values.back().get(), static_cast<CK_ULONG>(length)});
        at += 2 + length;
    }
    p11test::fakehub::reset();
    const auto token = p11test::makeToken();
    p11test::fakehub::addDataSets(p11test::testApplicationPath());
    const unsigned long handle = token->getAppHandle();
    auto object = std::make_shared<pkcs11::P11Object>();
    try {
        object->setAttributes(entries.data(), static_cast<CK_ULONG>(entries.size()), false);
        token->addObject(object);
        if (object->getObjectClass() == CKO_CERTIFICATE)
            IsoObjectAttributes::storeNewCertificate(object, handle);
        else if (object->getObjectClass() == CKO_DATA)
            IsoObjectAttributes::storeNewDataObject(object, handle);
        IsoObjectAttributes::storeAttributesToToken(*object, handle, entries.data(),
                                                    static_cast<CK_ULONG>(entries.size()));
    } catch (const P11Exception &) {
    } catch (const ISO24727_ASN1::OSSException &) {
    }
}

void runOne(const uint8_t *data, size_t size)
{
    if (size >= 1 && (data[0] & 0x80) != 0)
        return runTemplate(data, size);
    if (size < 3)
        return;
    const char *const sets[] = {IsoObjectAttributes::kCertificates, IsoObjectAttributes::kPublicData,
                                IsoObjectAttributes::kPrivateData};
    const std::string set = sets[data[0] % 3];
    size_t recordLength = (size_t(data[1]) << 8) | data[2];
    if (recordLength > size - 3)
        recordLength = size - 3;
    const qv::Buffer record(data + 3, recordLength);
    const qv::Buffer value(data + 3 + recordLength, size - 3 - recordLength);
    p11test::TestContainer objects;
    IsoObjectAttributes::IdTable ids;
    try {
        const auto object = IsoObjectAttributes::parseDSIObject(objects, "dsi", record, value, set, ids);
        if (object && object->getCardContainer() != set)
            std::abort();
    } catch (const P11Exception &e) {
        // Only a certificate that cannot be read for its missing fields.
        if (e.getReturnValue() != CKR_FUNCTION_FAILED || set != IsoObjectAttributes::kCertificates)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The fake service journals every call; kept, a long run's calls would
    // fill the memory.
    p11test::fakehub::clearJournal();
    runOne(data, size);
    pkcs11::HandleGenerator::destroy();
    return 0;
}
