// Signing and digests through the function table over the fake card
// service, which signs with the 2048-bit fixture key through OpenSSL:
// - a warm C_Sign (logged in, one signature made before) and its remote
//   calls per signature, and a length query's;
// - C_Digest of 1 MiB with SHA-256 and SHA-1 against kpx's MessageDigest
//   over the same bytes;
// - 1, 2, 4 and 8 threads signing, each in its own session, on one token
//   and spread over two tokens.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Configuration.h"
#include "FakeHub.h"
#include "OrganizerTestSupport.h"
#include "P11Object.h"
#include "P11Organizer.h"
#include "P11Slot.h"
#include "P11Token.h"
#include "SignMechanism.h"
#include "cryptoapi/MessageDigest.h"
#include "tarvopkcs11.h"

namespace
{

namespace fake = p11test::fakehub;
using namespace p11test;

const std::string kUserPin = "4711";

std::vector<CK_BYTE> ulong(CK_ULONG value)
{
    std::vector<CK_BYTE> bytes(sizeof(CK_ULONG));
    std::copy_n(reinterpret_cast<const CK_BYTE *>(&value), sizeof(CK_ULONG), bytes.begin());
    return bytes;
}

// The module over two tokens whose cards sign with the fixture key; one
// private key object per token, read from nowhere but put in place.
struct Module {
    CK_FUNCTION_LIST_PTR f = nullptr;
    std::vector<CK_SLOT_ID> slots;
    std::vector<CK_OBJECT_HANDLE> keys;
    std::vector<std::shared_ptr<pkcs11::P11Object>> objects;

    Module()
    {
        fake::reset();
        writeOrganizerConfiguration();
        std::ifstream in(std::string(TARVOPKCS11_MECHANISM_DATA) + "/rsa2048.pem");
        const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> algorithms;
        for (const auto &row : pkcs11::mechanism::SignMechanism::getMechanismMap())
            algorithms.push_back(row.second);
        std::vector<fake::Notification> enumeration;
        for (int reader = 0; reader < 2; ++reader) {
            addReader(reader);
            addCard(reader, {APP_1});
            fake::setAlgorithms(appPath(reader, APP_1), algorithms);
            // Made by the fake's library: the inlined default PIN trips a
            // false uninitialised-use warning at -O3.
            fake::PinDid user = fake::pinDid(appPath(reader, APP_1), {'U'});
            user.name = {'U'};
            user.pin.assign(kUserPin.begin(), kUserPin.end());
            fake::addPinDid(appPath(reader, APP_1), user);
            fake::PinDid so = fake::pinDid(appPath(reader, APP_1), {'S'});
            so.name = {'S'};
            so.soPin = true;
            fake::addPinDid(appPath(reader, APP_1), so);
            if (!fake::addSignKey(appPath(reader, APP_1), {'K', '1'}, pem))
                throw std::runtime_error("fixture key not loaded");
            enumeration.push_back({1, readerPath(reader)});
            enumeration.push_back({3, cardPath(reader)});
            enumeration.push_back({5, appPath(reader, MANAGEMENT)});
            enumeration.push_back({5, appPath(reader, APP_1)});
        }
        fake::setEnumeration(enumeration);
        if (C_GetFunctionList(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK)
            throw std::runtime_error("module not initialised");
        CK_ULONG count = 2;
        slots.resize(2);
        if (f->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK || count != 2)
            throw std::runtime_error("two tokens expected");
        const std::vector<CK_BYTE> yes = {CK_TRUE};
        for (CK_SLOT_ID slot : slots) {
            CK_SESSION_HANDLE session = open(slot);
            if (f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(kUserPin.data())),
                           kUserPin.size()) != CKR_OK)
                throw std::runtime_error("login refused");
            const auto privateClass = ulong(CKO_PRIVATE_KEY), rsa = ulong(CKK_RSA);
            CK_ATTRIBUTE attributes[] = {{CKA_CLASS, const_cast<CK_BYTE *>(privateClass.data()), privateClass.size()},
                                         {CKA_KEY_TYPE, const_cast<CK_BYTE *>(rsa.data()), rsa.size()},
                                         {CKA_PRIVATE, const_cast<CK_BYTE *>(yes.data()), 1}};
            auto key = std::make_shared<pkcs11::P11Object>();
            key->setAttributes(attributes, 3, false);
            key->setCardName("K1");
            pkcs11::P11Organizer::instance(false)->getSlot(slot)->getToken()->addObject(key);
            keys.push_back(key->getHandle());
            objects.push_back(key);
        }
    }
    CK_SESSION_HANDLE open(CK_SLOT_ID slot) const
    {
        CK_SESSION_HANDLE session = 0;
        if (f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK)
            throw std::runtime_error("no session");
        return session;
    }
    // One SHA-256 signature of 32 bytes; false on any failure.
    bool sign(CK_SESSION_HANDLE session, std::size_t token) const
    {
        CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        CK_BYTE data[32] = {0};
        CK_BYTE signature[512];
        CK_ULONG length = sizeof(signature);
        return f->C_SignInit(session, &mechanism, keys[token]) == CKR_OK &&
               f->C_Sign(session, data, sizeof(data), signature, &length) == CKR_OK;
    }
};

Module &module()
{
    static Module instance;
    return instance;
}

void WarmSign(benchmark::State &state)
{
    Module &m = module();
    const CK_SESSION_HANDLE session = m.open(m.slots[0]);
    m.sign(session, 0);
    const std::size_t before = fake::callCount();
    for (auto _ : state)
        if (!m.sign(session, 0))
            state.SkipWithError("signature failed");
    state.counters["remote_calls_per_sign"] =
        static_cast<double>(fake::callCount() - before) / static_cast<double>(state.iterations());
    // A length query asks the card nothing.
    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_BYTE data[1] = {0};
    CK_ULONG length = 0;
    m.f->C_SignInit(session, &mechanism, m.keys[0]);
    const std::size_t queryBefore = fake::callCount();
    m.f->C_Sign(session, data, 1, nullptr, &length);
    state.counters["remote_calls_of_length_query"] = static_cast<double>(fake::callCount() - queryBefore);
    m.f->C_CloseSession(session);
}
BENCHMARK(WarmSign);

const std::vector<CK_BYTE> &mebibyte()
{
    static const std::vector<CK_BYTE> data(1 << 20, 0x61);
    return data;
}

void ModuleDigest(benchmark::State &state)
{
    Module &m = module();
    const CK_SESSION_HANDLE session = m.open(m.slots[0]);
    CK_MECHANISM mechanism = {static_cast<CK_MECHANISM_TYPE>(state.range(0)), nullptr, 0};
    CK_BYTE digest[64];
    for (auto _ : state) {
        CK_ULONG length = sizeof(digest);
        if (m.f->C_DigestInit(session, &mechanism) != CKR_OK ||
            m.f->C_Digest(session, const_cast<CK_BYTE *>(mebibyte().data()), mebibyte().size(), digest, &length) !=
                CKR_OK)
            state.SkipWithError("digest failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
    m.f->C_CloseSession(session);
}
BENCHMARK(ModuleDigest)->Arg(CKM_SHA256)->Arg(CKM_SHA_1);

void KpxDigest(benchmark::State &state)
{
    const std::string oid = state.range(0) == CKM_SHA256 ? "2.16.840.1.101.3.4.2.1" : "1.3.14.3.2.26";
    unsigned char digest[64];
    for (auto _ : state) {
        std::unique_ptr<cryptoapi::MessageDigest> engine(cryptoapi::MessageDigest::getInstance(oid));
        engine->update(mebibyte().data(), static_cast<unsigned int>(mebibyte().size()));
        engine->digest(digest, engine->getDigestLength());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(KpxDigest)->Arg(CKM_SHA256)->Arg(CKM_SHA_1);

// Each thread signs in its own session; range(0) is the number of tokens
// the threads spread over.
void ThreadsSigning(benchmark::State &state)
{
    Module &m = module();
    const std::size_t token = static_cast<std::size_t>(state.thread_index()) % static_cast<std::size_t>(state.range(0));
    const CK_SESSION_HANDLE session = m.open(m.slots[token]);
    for (auto _ : state)
        if (!m.sign(session, token))
            state.SkipWithError("signature failed");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    m.f->C_CloseSession(session);
}
BENCHMARK(ThreadsSigning)->Arg(1)->Arg(2)->ThreadRange(1, 8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
