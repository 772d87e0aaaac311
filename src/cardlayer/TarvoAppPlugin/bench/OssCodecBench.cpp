// A typical entry of each PDU decoded and encoded again: through oss::codec
// (a context set up and released per entry, as every caller does) and
// through the bare generated calls on the same bytes. The entries are the
// cross-check's (tests/records.inc, made by pyasn1).
#include "app/pkcs15/oss/Records.h"

#include <benchmark/benchmark.h>

#include <ber_decoder.h>
#include <der_encoder.h>

#include <cstdlib>
#include <vector>

namespace
{

struct Record {
    int pdu;
    const char *hex;
};

const Record kRecords[] = {
#include "records.inc"
};

// The typical entries among them: an EF.ODF path, an RSA private key with
// rules, a subject Name and dates, the public key with its usage, a
// certificate with usage and Names, a data object with rules, the maker's
// kind of PIN, and a full TokenInfo.
const Record &typical(int index)
{
    return kRecords[index];
}

asn_TYPE_descriptor_t *typeOf(int pdu)
{
    switch (pdu) {
    case 2:
        return &asn_DEF_P15_PKCS15Objects;
    case 3:
        return &asn_DEF_P15_PrivateKeyType;
    case 5:
        return &asn_DEF_P15_PublicKeyType;
    case 7:
        return &asn_DEF_P15_CertificateType;
    case 8:
        return &asn_DEF_P15_DataType;
    case 9:
        return &asn_DEF_P15_AuthenticationType;
    default:
        return &asn_DEF_P15_TokenInfo;
    }
}

void viaCodec(benchmark::State &state, int index)
{
    const Record &record = typical(index);
    const qv::Buffer bytes = qv::Buffer::fromHex(record.hex);
    for (auto _ : state) {
        oss::codec c;
        void *value = nullptr;
        std::size_t consumed = 0;
        qv::Buffer out;
        if (c.decode(record.pdu, bytes.data(), bytes.size(), value, consumed) != oss::OK ||
            c.encode(record.pdu, value, out) != oss::OK || out.size() != bytes.size())
            std::abort();
        benchmark::DoNotOptimize(out.data());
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

void bare(benchmark::State &state, int index)
{
    const Record &record = typical(index);
    const qv::Buffer bytes = qv::Buffer::fromHex(record.hex);
    asn_TYPE_descriptor_t *type = typeOf(record.pdu);
    for (auto _ : state) {
        void *value = nullptr;
        std::vector<unsigned char> out;
        const asn_dec_rval_t decoded = ber_decode(nullptr, type, &value, bytes.data(), bytes.size());
        const asn_enc_rval_t encoded = der_encode(type, value, collect, &out);
        if (decoded.code != RC_OK || encoded.encoded != static_cast<ssize_t>(bytes.size()))
            std::abort();
        benchmark::DoNotOptimize(out.data());
        ASN_STRUCT_FREE(*type, value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

#define QV_BENCH_ENTRY(name, index)                                                                                    \
    BENCHMARK_CAPTURE(viaCodec, name, index);                                                                          \
    BENCHMARK_CAPTURE(bare, name, index)

QV_BENCH_ENTRY(OdfPath, 4);
QV_BENCH_ENTRY(PrivateKey, 9);
QV_BENCH_ENTRY(PublicKey, 14);
QV_BENCH_ENTRY(Certificate, 17);
QV_BENCH_ENTRY(DataObject, 22);
QV_BENCH_ENTRY(Pin, 26);
QV_BENCH_ENTRY(TokenInfo, 30);

} // namespace

BENCHMARK_MAIN();
