// Attribute records and DSI contents from fuzzer bytes through the reading
// of token objects. Input: one byte choosing the value data set, two bytes
// (big-endian) of record length, the record, then the DSI content. Each
// lies in a heap block of exactly its length, so a read past it is caught.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "HandleGenerator.h"
#include "IsoObjectAttributes.h"
#include "P11Exception.h"
#include "P11Object.h"
#include "TestContainer.h"

namespace
{

using pkcs11::IsoObjectAttributes;

void runOne(const uint8_t *data, size_t size)
{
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
    runOne(data, size);
    pkcs11::HandleGenerator::destroy();
    return 0;
}
