// The encryption, decryption and verification functions through the
// function table over the fake card service, against the kpx engines they
// wrap: AES-128-CBC over 1 MiB in 64 KiB parts both ways, SHA-256 RSA
// verification with a 2048-bit key; and the remote calls of a warm
// C_Decrypt with a card key (counter "remote_calls").
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Configuration.h"
#include "MechanismTables.h"
#include "OrganizerTestSupport.h"
#include "P11Object.h"
#include "P11Organizer.h"
#include "P11Session.h"
#include "P11Slot.h"
#include "P11Token.h"
#include "cryptoapi/Cipher.h"
#include "cryptoapi/DestroyBuffer.h"
#include "cryptoapi/KeyFactory.h"
#include "cryptoapi/KeySpecs.h"
#include "cryptoapi/Keys.h"
#include "cryptoapi/ParameterSpecs.h"
#include "cryptoapi/SecretKeyFactory.h"
#include "cryptoapi/Signature.h"
#include "fuzz/ApiFuzzSupport.h"
#include "qv/QVConfiguration.h"
#include "tarvopkcs11.h"

namespace
{

namespace fakehub = p11test::fakehub;
using namespace p11test;
using namespace p11test::apifuzz;

constexpr std::size_t kTotal = 1 << 20;
constexpr std::size_t kPart = 64 << 10;

Octets fromHex(const std::string &hex)
{
    Octets bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The first record of the kind and name in a vector file, split in fields.
std::vector<std::string> record(const std::string &file, const std::string &kind, const std::string &name)
{
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::vector<std::string> values;
        for (std::string value; fields >> value;)
            values.push_back(value);
        if (values.size() > 2 && values[0] == kind && values[1] == name)
            return values;
    }
    std::fprintf(stderr, "no %s %s in %s\n", kind.c_str(), name.c_str(), file.c_str());
    std::abort();
}

struct Fixture {
    CK_FUNCTION_LIST_PTR f = nullptr;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE aesKey = 0, publicKey = 0, cardKey = 0;
    Octets modulus, exponent, message, signature, cryptogram;

    Fixture()
    {
        const std::string mechanismData = TARVOPKCS11_MECHANISM_DATA "/vectors.txt";
        const std::string cryptData = TARVOPKCS11_CRYPT_DATA "/vectors.txt";
        const auto key = record(mechanismData, "key", "rsa2048");
        modulus = fromHex(key[2]);
        exponent = fromHex(key[3]);
        const auto sig = record(cryptData, "sig", "rsa2048");
        message = fromHex(sig[2]);
        signature = fromHex(sig[3]);
        cryptogram = fromHex(record(cryptData, "rsa", "rsa1024")[3]);
        std::ifstream pem(TARVOPKCS11_MECHANISM_DATA "/rsa1024.pem");
        std::stringstream pemText;
        pemText << pem.rdbuf();
        const Octets smallModulus = fromHex(record(mechanismData, "key", "rsa1024")[2]);

        fakehub::reset();
        writeOrganizerConfiguration();
        addReader(0);
        addCard(0, {APP_1});
        fakehub::setAlgorithms(appPath(0, APP_1), {pkcs11::mechanism::oid::SHA256_RSA});
        enumerate(1);
        fakehub::setDecipherKey(appPath(0, APP_1), {'K'}, pemText.str());
        CK_SLOT_ID slot = 0;
        CK_ULONG count = 1;
        if (C_GetFunctionList(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK ||
            f->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK || count != 1 ||
            f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
            std::abort();
        auto holder = pkcs11::P11Organizer::instance(false)->getSlot(slot)->getToken()->getSession(session);
        const auto put = [&](const std::shared_ptr<pkcs11::P11Object> &made) {
            holder->addObject(made);
            return made->getHandle();
        };
        aesKey = put(object({{CKA_CLASS, ulongBytes(CKO_SECRET_KEY)}, {CKA_VALUE, Octets(16, 0x3C)}}));
        publicKey = put(object({{CKA_CLASS, ulongBytes(CKO_PUBLIC_KEY)},
                                {CKA_KEY_TYPE, ulongBytes(CKK_RSA)},
                                {CKA_MODULUS, modulus},
                                {CKA_PUBLIC_EXPONENT, exponent}}));
        auto card = object({{CKA_CLASS, ulongBytes(CKO_PRIVATE_KEY)},
                            {CKA_KEY_TYPE, ulongBytes(CKK_RSA)},
                            {CKA_MODULUS, smallModulus}});
        card->setCardName("K");
        cardKey = put(card);
    }
};

Fixture &fixture()
{
    static Fixture made;
    return made;
}

// Arguments 2 and 3 run with the call log switched off.
void Pkcs11Aes(benchmark::State &state)
{
    Fixture &x = fixture();
    const bool decrypting = state.range(0) % 2 != 0;
    const bool logging = state.range(0) < 2;
    const bool wasLogging = qv::QVConfiguration::getLogStatus();
    qv::QVConfiguration::setLogStatus(logging);
    Octets iv(16, 0x11), data(kTotal, 0x42), out(kPart + 16);
    CK_MECHANISM mechanism{CKM_AES_CBC, iv.data(), iv.size()};
    for (auto _ : state) {
        if ((decrypting ? x.f->C_DecryptInit(x.session, &mechanism, x.aesKey)
                        : x.f->C_EncryptInit(x.session, &mechanism, x.aesKey)) != CKR_OK)
            state.SkipWithError("init");
        for (std::size_t offset = 0; offset < kTotal; offset += kPart) {
            CK_ULONG length = out.size();
            if ((decrypting
                     ? x.f->C_DecryptUpdate(x.session, data.data() + offset, kPart, out.data(), &length)
                     : x.f->C_EncryptUpdate(x.session, data.data() + offset, kPart, out.data(), &length)) != CKR_OK)
                state.SkipWithError("update");
            benchmark::DoNotOptimize(out.data());
        }
        CK_ULONG length = out.size();
        if ((decrypting ? x.f->C_DecryptFinal(x.session, out.data(), &length)
                        : x.f->C_EncryptFinal(x.session, out.data(), &length)) != CKR_OK)
            state.SkipWithError("final");
    }
    qv::QVConfiguration::setLogStatus(wasLogging);
    state.SetBytesProcessed(state.iterations() * kTotal);
    state.SetLabel(std::string(decrypting ? "decrypt" : "encrypt") + (logging ? "" : ", no log"));
}

void KpxAes(benchmark::State &state)
{
    const bool decrypting = state.range(0) != 0;
    Octets keyBytes(16, 0x3C), iv(16, 0x11), data(kTotal, 0x42), out(kPart);
    for (auto _ : state) {
        std::unique_ptr<cryptoapi::Cipher> cipher(cryptoapi::Cipher::getInstance("AES/CBC"));
        std::unique_ptr<cryptoapi::SecretKeyFactory> factory(cryptoapi::SecretKeyFactory::getInstance("AES"));
        const cryptoapi::SecretKeySpec spec(keyBytes.data(), keyBytes.size(), "AES");
        std::unique_ptr<cryptoapi::SecretKey> key(factory->generateSecretKey(&spec));
        const cryptoapi::IVParameterSpec ivSpec(iv.data(), iv.size());
        cipher->init(decrypting ? cryptoapi::CipherSPI::DECRYPT_MODE : cryptoapi::CipherSPI::ENCRYPT_MODE, key.get(),
                     nullptr, &ivSpec);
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
    state.SetLabel(decrypting ? "decrypt" : "encrypt");
}

void Pkcs11Verify(benchmark::State &state)
{
    Fixture &x = fixture();
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    for (auto _ : state) {
        if (x.f->C_VerifyInit(x.session, &mechanism, x.publicKey) != CKR_OK ||
            x.f->C_Verify(x.session, x.message.data(), x.message.size(), x.signature.data(), x.signature.size()) !=
                CKR_OK)
            state.SkipWithError("verify");
    }
}

void KpxVerify(benchmark::State &state)
{
    Fixture &x = fixture();
    for (auto _ : state) {
        std::unique_ptr<cryptoapi::Signature> engine(
            cryptoapi::Signature::getInstance(pkcs11::mechanism::oid::SHA256_RSA));
        std::unique_ptr<cryptoapi::KeyFactory> factory(
            cryptoapi::KeyFactory::getInstance(pkcs11::mechanism::oid::RSA_KEY_FACTORY));
        const cryptoapi::RSAPublicKeySpec spec(qv::Buffer(x.modulus.data(), x.modulus.size()),
                                               qv::Buffer(x.exponent.data(), x.exponent.size()));
        std::unique_ptr<cryptoapi::PublicKey> key(factory->generatePublic(&spec));
        engine->initVerify(key.get());
        engine->update(x.message.data(), static_cast<unsigned int>(x.message.size()));
        if (!engine->verify(x.signature.data(), static_cast<unsigned int>(x.signature.size())))
            state.SkipWithError("verify");
    }
}

// A warm C_Decrypt with the card key: the remote calls per decryption.
void Pkcs11CardDecrypt(benchmark::State &state)
{
    Fixture &x = fixture();
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    Octets out(128);
    fakehub::clearJournal();
    for (auto _ : state) {
        CK_ULONG length = out.size();
        if (x.f->C_DecryptInit(x.session, &mechanism, x.cardKey) != CKR_OK ||
            x.f->C_Decrypt(x.session, x.cryptogram.data(), x.cryptogram.size(), out.data(), &length) != CKR_OK)
            state.SkipWithError("decrypt");
    }
    state.counters["remote_calls"] =
        static_cast<double>(fakehub::callCount()) / static_cast<double>(state.iterations());
    state.counters["decipher_calls"] =
        static_cast<double>(fakehub::callCount("Decipher")) / static_cast<double>(state.iterations());
}

} // namespace

BENCHMARK(Pkcs11Aes)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(KpxAes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Pkcs11Verify)->Unit(benchmark::kMicrosecond);
BENCHMARK(KpxVerify)->Unit(benchmark::kMicrosecond);
BENCHMARK(Pkcs11CardDecrypt)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
