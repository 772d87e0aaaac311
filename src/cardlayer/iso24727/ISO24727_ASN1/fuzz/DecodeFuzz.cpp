// Decodes fuzzer bytes as one of the used PDUs (chosen by the first byte),
// encodes whatever decoded and decodes that again: only OSSException may
// come out, and the second reading must give the same record.
#include "ISO24727_ASN1/OSSC.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{
const int kPdus[] = {ISO24727_ASN1::pkcs11Attributes_PDU, ISO24727_ASN1::pinMarker_PDU,
                     ISO24727_ASN1::containerList_PDU,    ISO24727_ASN1::accessControlList_PDU,
                     ISO24727_ASN1::pinParameters_PDU,    ISO24727_ASN1::retryCounter_PDU,
                     ISO24727_ASN1::keyData_PDU,          ISO24727_ASN1::cryptoMarker_PDU};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace ISO24727_ASN1;
    if (size < 1)
        return 0;
    const int pdu = kPdus[data[0] % (sizeof(kPdus) / sizeof(kPdus[0]))];
    try {
        OSSC first(module(), true, 1024);
        void *record = nullptr;
        check(first.decode(pdu, data + 1, size - 1, record), first);
        Encoded once;
        // A record that decoded satisfies its constraints and must encode.
        if (first.encode(pdu, record, once) != OK)
            std::abort();

        OSSC second(module(), true, 1024);
        void *again = nullptr;
        if (second.decode(pdu, once.value, once.length, again) != OK)
            std::abort();
        Encoded twice;
        if (second.encode(pdu, again, twice) != OK)
            std::abort();
        // Encodings are canonical, so equal bytes mean equal records.
        if (twice.length != once.length || std::memcmp(twice.value, once.value, once.length) != 0)
            std::abort();
    } catch (const OSSException &) {
    }
    return 0;
}
