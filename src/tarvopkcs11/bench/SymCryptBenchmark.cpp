// The host cipher mechanism against the kpx cipher it wraps: AES-128-CBC and
// DES3-CBC over 1 MiB in 64 KiB parts, engine set-up included on both sides.
// The object search over containers of 100, 1,000 and 10,000 objects, with
// an empty template and with one attribute; items are visited objects.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "MechanismTables.h"
#include "P11Object.h"
#include "P11ObjectSearchBase.h"
#include "SymCryptMechanism.h"
#include "cryptoapi/Cipher.h"
#include "cryptoapi/DestroyBuffer.h"
#include "cryptoapi/KeySpecs.h"
#include "cryptoapi/Keys.h"
#include "cryptoapi/ParameterSpecs.h"
#include "cryptoapi/SecretKeyFactory.h"

using pkcs11::P11Object;
using pkcs11::mechanism::SymCryptMechanism;

namespace
{

constexpr std::size_t kTotal = 1 << 20;
constexpr std::size_t kPart = 64 << 10;

struct Row {
    CK_MECHANISM_TYPE type;
    const char *transformation;
    const char *keyAlgorithm;
    std::size_t keyLength;
    std::size_t ivLength;
};
const Row kRows[] = {{CKM_AES_CBC, "AES/CBC", "AES", 16, 16}, {CKM_DES3_CBC, "DES3/CBC", "DES3", 24, 8}};

std::shared_ptr<P11Object> secretKey(std::size_t length)
{
    std::vector<CK_BYTE> value(length, 0x3C);
    CK_OBJECT_CLASS objectClass = CKO_SECRET_KEY;
    CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &objectClass, sizeof(objectClass)},
                                 {CKA_VALUE, value.data(), value.size()}};
    auto key = std::make_shared<P11Object>(P11Object::WithoutHandle());
    key->setAttributes(attributes, 2, false);
    return key;
}

void Mechanism(benchmark::State &state)
{
    const Row &row = kRows[state.range(0)];
    SymCryptMechanism mechanism;
    mechanism.setType(row.type);
    mechanism.setAlgorithm(row.transformation);
    CK_MECHANISM_INFO info{};
    mechanism.setMechanismInfo(SymCryptMechanism::lookupMechanismInfo(info, CKF_ENCRYPT, row.type));
    auto key = secretKey(row.keyLength);
    std::vector<CK_BYTE> iv(row.ivLength, 0x11), data(kTotal, 0x42), out(kPart);
    CK_MECHANISM record{row.type, iv.data(), iv.size()};
    for (auto _ : state) {
        mechanism.symCryptInit(&record, key);
        for (std::size_t offset = 0; offset < kTotal; offset += kPart) {
            CK_ULONG length = out.size();
            mechanism.symCryptUpdate(data.data() + offset, kPart, out.data(), &length);
            benchmark::DoNotOptimize(out.data());
        }
        CK_ULONG length = out.size();
        mechanism.symCryptFinal(out.data(), &length);
    }
    state.SetBytesProcessed(state.iterations() * kTotal);
    state.SetLabel(row.transformation);
}

void Engine(benchmark::State &state)
{
    const Row &row = kRows[state.range(0)];
    std::vector<unsigned char> keyBytes(row.keyLength, 0x3C), iv(row.ivLength, 0x11), data(kTotal, 0x42);
    std::vector<unsigned char> out(kPart);
    for (auto _ : state) {
        std::unique_ptr<cryptoapi::Cipher> cipher(cryptoapi::Cipher::getInstance(row.transformation));
        std::unique_ptr<cryptoapi::SecretKeyFactory> factory(
            cryptoapi::SecretKeyFactory::getInstance(row.keyAlgorithm));
        const cryptoapi::SecretKeySpec spec(keyBytes.data(), keyBytes.size(), row.keyAlgorithm);
        std::unique_ptr<cryptoapi::SecretKey> key(factory->generateSecretKey(&spec));
        const cryptoapi::IVParameterSpec ivSpec(iv.data(), iv.size());
        cipher->init(cryptoapi::CipherSPI::ENCRYPT_MODE, key.get(), nullptr, &ivSpec);
        cipher->setPadding("NOPADDING");
        for (std::size_t offset = 0; offset < kTotal; offset += kPart) {
            unsigned int length = 0;
            unsigned char *block = cipher->update(data.data() + offset, kPart, length);
            std::copy(block, block + length, out.begin());
            cryptoapi::DestroyBuffer(block);
            benchmark::DoNotOptimize(out.data());
        }
        unsigned int length = 0;
        cryptoapi::DestroyBuffer(cipher->doFinal(length));
    }
    state.SetBytesProcessed(state.iterations() * kTotal);
    state.SetLabel(row.transformation);
}

class BenchContainer : public pkcs11::P11ObjectSearchBase
{
public:
    void addObject(const std::shared_ptr<P11Object> &object) override { insertObject(object); }
    void removeObject(const std::shared_ptr<P11Object> &object) override { eraseObject(object); }
    void refreshObjects(bool) override {}
};

// Objects like a token's: class, label, id and a private flag; every
// fourth one has the label the one-attribute search asks for.
void fill(BenchContainer &container, int count)
{
    for (int i = 0; i < count; ++i) {
        CK_OBJECT_CLASS objectClass = i % 2 ? CKO_CERTIFICATE : CKO_PUBLIC_KEY;
        const std::string label = i % 4 ? "other " + std::to_string(i) : "wanted";
        const std::string id = std::to_string(i);
        CK_BBOOL isPrivate = CK_FALSE;
        CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &objectClass, sizeof(objectClass)},
                                     {CKA_LABEL, const_cast<char *>(label.data()), label.size()},
                                     {CKA_ID, const_cast<char *>(id.data()), id.size()},
                                     {CKA_PRIVATE, &isPrivate, 1}};
        auto object = std::make_shared<P11Object>();
        object->setAttributes(attributes, 4, false);
        container.addObject(object);
    }
}

void Search(benchmark::State &state, bool oneAttribute)
{
    const int count = static_cast<int>(state.range(0));
    BenchContainer container;
    fill(container, count);
    const std::string wanted = "wanted";
    CK_ATTRIBUTE attribute = {CKA_LABEL, const_cast<char *>(wanted.data()), wanted.size()};
    std::vector<CK_OBJECT_HANDLE> page(64);
    for (auto _ : state) {
        pkcs11::P11ObjectSearchBase::SearchState search;
        container.findObjectsInit(search, oneAttribute ? &attribute : nullptr, oneAttribute ? 1 : 0);
        CK_ULONG found = 0;
        do {
            container.findObjects(search, page.data(), page.size(), &found, true);
            benchmark::DoNotOptimize(page.data());
        } while (found > 0);
    }
    state.SetItemsProcessed(state.iterations() * count);
}

void FullSearch(benchmark::State &state)
{
    Search(state, false);
}
void OneAttributeSearch(benchmark::State &state)
{
    Search(state, true);
}

} // namespace

BENCHMARK(Mechanism)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Engine)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(FullSearch)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(OneAttributeSearch)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
