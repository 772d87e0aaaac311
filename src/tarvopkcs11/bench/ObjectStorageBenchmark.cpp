// The time the certificate record spends in certcodec against a bare
// d2i_X509 of the same bytes.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include <openssl/x509.h>

#include "HandleGenerator.h"
#include "IsoObjectAttributes.h"
#include "P11Object.h"

namespace
{

std::vector<CK_BYTE> certificate()
{
    std::ifstream in(std::string(OBJECT_STORAGE_DATA) + "/rsa2048.der", std::ios::binary);
    return std::vector<CK_BYTE>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void BM_SetCertP11Attribs(benchmark::State &state)
{
    std::vector<CK_BYTE> der = certificate();
    CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
    CK_ATTRIBUTE entries[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                              {CKA_VALUE, der.data(), static_cast<CK_ULONG>(der.size())}};
    pkcs11::P11Object object;
    object.setAttributes(entries, 2, false);
    object.setCardName("tarv_01020304");
    for (auto _ : state) {
        ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
        auto *record = context.allocate<asn1_PKCS11_ATTRIBUTES_t>();
        pkcs11::IsoObjectAttributes::setCertP11Attribs(object, context, *record);
        benchmark::DoNotOptimize(record);
    }
}
BENCHMARK(BM_SetCertP11Attribs);

void BM_D2iX509(benchmark::State &state)
{
    const std::vector<CK_BYTE> der = certificate();
    for (auto _ : state) {
        const unsigned char *at = der.data();
        X509 *parsed = d2i_X509(nullptr, &at, static_cast<long>(der.size()));
        benchmark::DoNotOptimize(parsed);
        X509_free(parsed);
    }
}
BENCHMARK(BM_D2iX509);

} // namespace

BENCHMARK_MAIN();
