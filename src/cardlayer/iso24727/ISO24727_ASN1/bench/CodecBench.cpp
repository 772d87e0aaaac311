// A typical record of each used PDU, decoded and encoded again: through OSSC
// (a context set up and released per record, as every caller does) and
// through the bare generated calls on the same bytes.
#include "ISO24727_ASN1/OSSC.h"

#include <benchmark/benchmark.h>

#include <ber_decoder.h>
#include <der_encoder.h>

#include <cstdlib>
#include <vector>

namespace
{

struct Typical {
    int pdu;
    const char *hex;
};

#include "records.inc"

asn_TYPE_descriptor_t *typeOf(int pdu)
{
    switch (pdu) {
    case 1:
        return &asn_DEF_asn1_PKCS11_ATTRIBUTES;
    case 2:
        return &asn_DEF_asn1_PinMarker;
    case 4:
        return &asn_DEF_asn1_ContainerList;
    case 5:
        return &asn_DEF_asn1_AccessControlList;
    case 13:
        return &asn_DEF_asn1_PinParameters;
    case 15:
        return &asn_DEF_asn1_RetryCounter;
    default:
        return &asn_DEF_asn1_CryptoMarker;
    }
}

void viaContext(benchmark::State &state, const Typical &typical)
{
    using namespace ISO24727_ASN1;
    const qv::Buffer bytes = qv::Buffer::fromHex(typical.hex);
    for (auto _ : state) {
        OSSC context(module(), true, 1024);
        void *record = nullptr;
        Encoded encoded;
        if (context.decode(typical.pdu, bytes.data(), bytes.size(), record) != OK ||
            context.encode(typical.pdu, record, encoded) != OK || encoded.length != bytes.size())
            std::abort();
        benchmark::DoNotOptimize(encoded.value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

int collect(const void *data, size_t size, void *key)
{
    auto *out = static_cast<std::vector<unsigned char> *>(key);
    const auto *p = static_cast<const unsigned char *>(data);
    out->insert(out->end(), p, p + size);
    return 0;
}

void bare(benchmark::State &state, const Typical &typical)
{
    const qv::Buffer bytes = qv::Buffer::fromHex(typical.hex);
    asn_TYPE_descriptor_t *type = typeOf(typical.pdu);
    for (auto _ : state) {
        void *record = nullptr;
        std::vector<unsigned char> out;
        asn_dec_rval_t decoded = ber_decode(nullptr, type, &record, bytes.data(), bytes.size());
        asn_enc_rval_t encoded = der_encode(type, record, collect, &out);
        if (decoded.code != RC_OK || encoded.encoded != static_cast<ssize_t>(bytes.size()))
            std::abort();
        benchmark::DoNotOptimize(out.data());
        ASN_STRUCT_FREE(*type, record);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

#define QV_BENCH_PDU(name)                                                                                             \
    BENCHMARK_CAPTURE(viaContext, name, k##name);                                                                      \
    BENCHMARK_CAPTURE(bare, name, k##name)

QV_BENCH_PDU(Pdu1);
QV_BENCH_PDU(Pdu2);
QV_BENCH_PDU(Pdu4);
QV_BENCH_PDU(Pdu5);
QV_BENCH_PDU(Pdu13);
QV_BENCH_PDU(Pdu15);
QV_BENCH_PDU(Pdu24);

} // namespace

BENCHMARK_MAIN();
