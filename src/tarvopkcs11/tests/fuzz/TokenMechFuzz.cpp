// The token's host mechanisms under application bytes: secret-key
// generation with any template, RSA encryption with any key object and any
// buffer lengths, init and finish sequences of all nine kinds on two
// records, and mechanism information of any type. Every call must end
// normally or with a P11Exception of a defined code; an exception of the
// cryptography API out of secKeyGen is a finding as well.
//
// The first byte chooses what the rest drives:
//   0 secret-key generation   1 RSA encryption
//   2 operation sequences     3 mechanism information
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "MechanismTables.h"
#include "P11Exception.h"
#include "P11Object.h"
#include "P11Token.h"
#include "P11TokenMechBase.h"
#include "RSAEncryptMechanism.h"
#include "SecKeyGenMechanism.h"
#include "TestTokens.h"
#include "qv/Exception.h"

using namespace pkcs11;
using namespace pkcs11::mechanism;

namespace
{

class Input
{
public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    uint8_t byte() { return offset_ < size_ ? data_[offset_++] : 0; }
    uint16_t word()
    {
        const uint16_t high = byte();
        return static_cast<uint16_t>((high << 8) | byte());
    }
    CK_ULONG ulong()
    {
        CK_ULONG value = 0;
        for (size_t i = 0; i < sizeof(CK_ULONG); ++i)
            value = (value << 8) | byte();
        return value;
    }
    // Up to max bytes, the count given by the input.
    std::vector<uint8_t> bytes(size_t max) { return take(std::min<size_t>(word(), max)); }
    std::vector<uint8_t> take(size_t length)
    {
        length = std::min(length, size_ - offset_);
        std::vector<uint8_t> out(data_ + offset_, data_ + offset_ + length);
        offset_ += length;
        return out;
    }
    bool done() const { return offset_ >= size_; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t offset_ = 0;
};

bool defined(CK_RV rv)
{
    switch (rv) {
    case CKR_ARGUMENTS_BAD:
    case CKR_MECHANISM_INVALID:
    case CKR_MECHANISM_PARAM_INVALID:
    case CKR_KEY_TYPE_INCONSISTENT:
    case CKR_KEY_SIZE_RANGE:
    case CKR_FUNCTION_FAILED:
    case CKR_OPERATION_NOT_INITIALIZED:
    case CKR_OPERATION_ACTIVE:
    case CKR_BUFFER_TOO_SMALL:
    case CKR_DATA_LEN_RANGE:
    case CKR_ENCRYPTED_DATA_LEN_RANGE:
    case CKR_ENCRYPTED_DATA_INVALID:
    case CKR_ATTRIBUTE_VALUE_INVALID:
    case CKR_ATTRIBUTE_TYPE_INVALID:
    case CKR_TEMPLATE_INCOMPLETE:
    case CKR_TEMPLATE_INCONSISTENT:
        return true;
    default:
        return false;
    }
}

template <class F> void call(F &&f)
{
    try {
        f();
    } catch (const P11Exception &e) {
        if (!defined(e.getReturnValue())) {
            std::fprintf(stderr, "undefined return value 0x%lx\n", static_cast<unsigned long>(e.getReturnValue()));
            std::abort();
        }
    } catch (const std::bad_alloc &) {
    } catch (const std::exception &e) {
        std::fprintf(stderr, "exception outside the defined codes: %s\n", e.what());
        std::abort();
    }
}

// A test token over the fake card service, built once.
const std::shared_ptr<P11Token> &hostToken()
{
    static const std::shared_ptr<P11Token> token = p11test::makeToken();
    return token;
}

// Template entries: the fuzzer picks the types and the bytes.
struct FuzzTemplate {
    std::vector<std::vector<uint8_t>> values;
    std::vector<CK_ATTRIBUTE> entries;

    void add(CK_ATTRIBUTE_TYPE type, std::vector<uint8_t> value)
    {
        values.push_back(std::move(value));
        values.back().reserve(1);
        entries.push_back({type, values.back().data(), static_cast<CK_ULONG>(values.back().size())});
    }
};

std::vector<uint8_t> ulongBytes(CK_ULONG value)
{
    std::vector<uint8_t> bytes(sizeof(CK_ULONG));
    std::memcpy(bytes.data(), &value, sizeof(CK_ULONG));
    return bytes;
}

const CK_ATTRIBUTE_TYPE attributeTypes[] = {CKA_CLASS, CKA_KEY_TYPE, CKA_VALUE_LEN, CKA_LABEL,
                                            CKA_TOKEN, CKA_VALUE,    CKA_MODULUS,   CKA_PUBLIC_EXPONENT};

FuzzTemplate fuzzTemplate(Input &in)
{
    FuzzTemplate t;
    const int count = in.byte() % 6;
    for (int i = 0; i < count; ++i) {
        const uint8_t shape = in.byte();
        const CK_ATTRIBUTE_TYPE type = attributeTypes[shape % 8];
        if (shape & 0x80)
            t.add(type, ulongBytes(in.ulong()));
        else
            t.add(type, in.bytes(300));
    }
    return t;
}

void secretKeyGeneration(Input &in)
{
    const MechanismMap map = SecKeyGenMechanism::getMechanismMap();
    auto it = map.begin();
    std::advance(it, in.byte() % map.size());
    auto entry = std::make_shared<SecKeyGenMechanism>();
    entry->setType(it->first);
    entry->setAlgorithm(it->second);
    const uint8_t flags = in.byte();
    std::vector<uint8_t> parameter = in.bytes(32);
    CK_MECHANISM record{(flags & 1) ? in.ulong() : it->first, (flags & 2) ? parameter.data() : nullptr,
                        (flags & 4) ? parameter.size() : 0};
    bool ready = false;
    call([&] {
        entry->secKeyGenInit((flags & 8) ? nullptr : &record, hostToken());
        ready = true;
    });
    if (!ready)
        return;
    FuzzTemplate t = fuzzTemplate(in);
    call([&] {
        const qv::Buffer key =
            entry->secKeyGen((flags & 16) ? nullptr : t.entries.data(),
                             (flags & 32) ? std::min<CK_ULONG>(in.byte(), t.entries.size()) : t.entries.size());
        if (key.empty())
            std::abort();
    });
}

void rsaEncryption(Input &in)
{
    RSAEncryptMechanism mechanism;
    mechanism.setType(CKM_RSA_PKCS);
    mechanism.setAlgorithm(oid::RSA_PKCS);
    FuzzTemplate t;
    const uint8_t flags = in.byte();
    if (!(flags & 1))
        t.add(CKA_CLASS, ulongBytes((flags & 2) ? in.ulong() : CKO_PUBLIC_KEY));
    if (!(flags & 4))
        t.add(CKA_KEY_TYPE, ulongBytes((flags & 8) ? in.ulong() : CKK_RSA));
    // A modulus longer than 256 bytes only costs time; the bound is tested.
    t.add(CKA_MODULUS, in.bytes(256));
    t.add(CKA_PUBLIC_EXPONENT, in.bytes(256));
    auto key = std::make_shared<P11Object>(P11Object::WithoutHandle());
    call([&] { key->setAttributes(t.entries.data(), t.entries.size(), false); });
    CK_MECHANISM record{CKM_RSA_PKCS, nullptr, 0};
    call([&] { mechanism.encryptInit(&record, key, hostToken()); });
    for (int round = 0; round < 3 && !in.done(); ++round) {
        std::vector<uint8_t> part = in.bytes(600);
        const CK_ULONG room = in.word() % 600;
        std::unique_ptr<unsigned char[]> out(room ? new unsigned char[room] : nullptr);
        CK_ULONG length = room;
        call([&] {
            mechanism.encryptUpdate(part.data(), part.size(), out.get(), &length);
            if (length > room)
                std::abort();
        });
        call([&] { (void)mechanism.getOutputLength(part.size()); });
    }
    CK_ULONG last = 0;
    call([&] { mechanism.encryptFinal(nullptr, &last); });
}

CK_MECHANISM_TYPE listType(Input &in)
{
    static const std::vector<CK_MECHANISM_TYPE> types = [] {
        const auto set = hostToken()->getMechanismList();
        return std::vector<CK_MECHANISM_TYPE>(set.begin(), set.end());
    }();
    const uint8_t pick = in.byte();
    return pick == 0xFF ? in.ulong() : types[pick % types.size()];
}

void sequences(Input &in)
{
    P11TokenMechBase &token = *hostToken();
    P11Operations records[2];
    std::vector<uint8_t> keyValue = in.bytes(40);
    FuzzTemplate t;
    t.add(CKA_CLASS, ulongBytes(CKO_SECRET_KEY));
    t.add(CKA_VALUE, keyValue);
    auto key = std::make_shared<P11Object>(P11Object::WithoutHandle());
    call([&] { key->setAttributes(t.entries.data(), t.entries.size(), false); });
    for (int step = 0; step < 24 && !in.done(); ++step) {
        P11Operations &r = records[in.byte() & 1];
        const uint8_t op = in.byte();
        std::vector<uint8_t> parameter = in.bytes(64);
        CK_MECHANISM record{listType(in), parameter.empty() ? nullptr : parameter.data(), parameter.size()};
        switch (op % 20) {
        case 0:
            call([&] { token.initHashMechanism(r, &record); });
            break;
        case 1:
            call([&] { token.initEncryptMechanism(r, &record, key); });
            break;
        case 2:
            call([&] { token.initDecryptMechanism(r, &record, key); });
            break;
        case 3:
            call([&] { token.initSignMechanism(r, &record, key); });
            break;
        case 4:
            call([&] { token.initSignRecoverMechanism(r, &record, key); });
            break;
        case 5:
            call([&] { token.initVerifyMechanism(r, &record, key); });
            break;
        case 6:
            call([&] { token.initVerifyRecoverMechanism(r, &record, key); });
            break;
        case 7:
            call([&] { token.initKeyGenMechanism(r, &record); });
            break;
        case 8:
            call([&] { token.initKeyPairMechanism(r, &record); });
            break;
        case 9:
            P11TokenMechBase::finishHashOperation(r);
            break;
        case 10:
            P11TokenMechBase::finishEncryptOperation(r);
            break;
        case 11:
            P11TokenMechBase::finishDecryptOperation(r);
            break;
        case 12:
            P11TokenMechBase::finishSignOperation(r);
            break;
        case 13:
            P11TokenMechBase::finishKeyGenOperation(r);
            break;
        case 14:
        case 15: {
            // A part through the running encryption or decryption.
            const auto &m = (op % 20 == 14) ? r.encryptMechanism : r.decryptMechanism;
            if (!m)
                break;
            std::vector<uint8_t> part = in.bytes(100);
            const CK_ULONG room = in.byte();
            std::unique_ptr<unsigned char[]> out(room ? new unsigned char[room] : nullptr);
            CK_ULONG length = room;
            call([&] {
                if (op % 20 == 14)
                    m->encryptUpdate(part.data(), part.size(), out.get(), &length);
                else
                    m->decryptUpdate(part.data(), part.size(), out.get(), &length);
            });
            break;
        }
        case 16:
            if (r.hashMechanism) {
                std::vector<uint8_t> part = in.bytes(100);
                call([&] { r.hashMechanism->hashUpdate(part.data(), part.size()); });
            }
            break;
        case 17:
            if (r.keyGenMechanism) {
                FuzzTemplate keyTemplate = fuzzTemplate(in);
                call([&] { r.keyGenMechanism->secKeyGen(keyTemplate.entries.data(), keyTemplate.entries.size()); });
            }
            break;
        default:
            P11TokenMechBase::finishVerifyOperation(r);
            P11TokenMechBase::finishSignRecoverOperation(r);
            P11TokenMechBase::finishVerifyRecoverOperation(r);
            P11TokenMechBase::finishKeyPairOperation(r);
            break;
        }
    }
}

void information(Input &in)
{
    while (!in.done()) {
        CK_MECHANISM_INFO info{};
        const CK_MECHANISM_TYPE type = listType(in);
        call([&] { hostToken()->getMechanismInfo(type, &info); });
        (void)hostToken()->findMechanism(type, in.ulong());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The fake service journals every call; kept, a long run's calls would
    // fill the memory.
    p11test::fakehub::clearJournal();
    Input in(data, size);
    switch (in.byte() % 4) {
    case 0:
        secretKeyGeneration(in);
        break;
    case 1:
        rsaEncryption(in);
        break;
    case 2:
        sequences(in);
        break;
    default:
        information(in);
        break;
    }
    return 0;
}
