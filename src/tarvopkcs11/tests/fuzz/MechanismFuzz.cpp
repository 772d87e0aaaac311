// The mechanisms take parameters, key values, signatures and blocks from
// applications and key objects: every call must end normally or with a
// P11Exception of the codes the mechanisms define, whatever the bytes.
//
// The first byte chooses what the rest drives:
//   0 setParameter        1 removePKCS1Padding    2 removeFillBytes
//   3 verification (key object, data, signature; engine or raw mode)
//   4 a digest sequence with a fuzzer-made mechanism record
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <vector>

#include "HashMechanism.h"
#include "MechanismTables.h"
#include "P11Exception.h"
#include "P11Object.h"
#include "P11Token.h"
#include "TestTokens.h"
#include "VerifyMechanism.h"

using namespace pkcs11::mechanism;

namespace
{

class Input
{
public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    uint8_t byte() { return offset_ < size_ ? data_[offset_++] : 0; }
    // A length of up to 65535 bytes, cut to what is left.
    std::vector<uint8_t> bytes()
    {
        size_t length = byte();
        length = (length << 8) | byte();
        return take(length);
    }
    std::vector<uint8_t> take(size_t length)
    {
        length = std::min(length, size_ - offset_);
        std::vector<uint8_t> out(data_ + offset_, data_ + offset_ + length);
        offset_ += length;
        return out;
    }
    std::vector<uint8_t> rest() { return take(size_ - offset_); }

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
    case CKR_GENERAL_ERROR:
    case CKR_OPERATION_NOT_INITIALIZED:
    case CKR_SIGNATURE_INVALID:
    case CKR_SIGNATURE_LEN_RANGE:
    case CKR_BUFFER_TOO_SMALL:
    case CKR_ATTRIBUTE_VALUE_INVALID:
        return true;
    default:
        return false;
    }
}

// Runs one call; anything but a return or a P11Exception of a defined code
// is a finding.
template <class F> void call(F &&f)
{
    try {
        f();
    } catch (const P11Exception &e) {
        if (!defined(e.getReturnValue()))
            std::abort();
    }
}

qv::Buffer bufferOf(const std::vector<uint8_t> &bytes)
{
    return qv::Buffer(bytes.data(), bytes.size());
}

const CK_MECHANISM_TYPE signatureTypes[] = {CKM_RSA_PKCS,           CKM_MD2_RSA_PKCS,    CKM_MD5_RSA_PKCS,
                                            CKM_SHA1_RSA_PKCS,      CKM_SHA224_RSA_PKCS, CKM_SHA256_RSA_PKCS,
                                            CKM_SHA384_RSA_PKCS,    CKM_SHA512_RSA_PKCS, CKM_RIPEMD128_RSA_PKCS,
                                            CKM_RIPEMD160_RSA_PKCS, CKM_VENDOR_DEFINED};

CK_MECHANISM_TYPE signatureType(Input &in)
{
    return signatureTypes[in.byte() % (sizeof(signatureTypes) / sizeof(signatureTypes[0]))];
}

class RawVerifyMechanism : public VerifyMechanism
{
public:
    RawVerifyMechanism() : VerifyMechanism(Mode::Raw) {}
    std::shared_ptr<P11Mechanism> freshCopy() const override { return std::make_shared<RawVerifyMechanism>(); }
};

void parameters(Input &in)
{
    HashMechanism m;
    const uint8_t flags = in.byte();
    std::vector<uint8_t> bytes = in.bytes();
    call([&] { m.setParameter(bytes.data(), bytes.size()); });
    // A pointer never comes with more length than it has bytes; a null one
    // with any length.
    const CK_ULONG length = in.byte();
    call([&] { m.setParameter(bytes.data(), std::min<CK_ULONG>(length, bytes.size())); });
    call([&] { m.setParameter(nullptr, (flags & 1) ? length : 0); });
    call([&] { m.setParameter((flags & 2) ? bytes.data() : nullptr, (flags & 4) ? bytes.size() : 0); });
}

void unpadding(Input &in, bool digestInfo)
{
    HashMechanism m;
    const CK_MECHANISM_TYPE type = signatureType(in);
    const qv::Buffer data = bufferOf(in.rest());
    call([&] {
        const qv::Buffer out = digestInfo ? m.removePKCS1Padding(data, type) : m.removeFillBytes(data, type);
        if (out.size() > data.size())
            std::abort();
    });
}

void addValue(std::vector<CK_ATTRIBUTE> &entries, std::vector<std::vector<uint8_t>> &values, CK_ATTRIBUTE_TYPE type,
              std::vector<uint8_t> value)
{
    if (value.empty())
        return;
    values.push_back(std::move(value));
    entries.push_back({type, values.back().data(), values.back().size()});
}

void verification(Input &in)
{
    const uint8_t flags = in.byte();
    const CK_MECHANISM_TYPE type = signatureType(in);
    // Class and key type of any length; one of the right length and value
    // when the flags ask for it, so that the later steps are reached.
    std::vector<uint8_t> keyClass = in.bytes();
    std::vector<uint8_t> keyType = in.bytes();
    if (flags & 1) {
        keyClass.assign(sizeof(CK_ULONG), 0);
        const CK_OBJECT_CLASS publicKey = CKO_PUBLIC_KEY;
        std::memcpy(keyClass.data(), &publicKey, sizeof(CK_ULONG));
    }
    if (flags & 2)
        keyType.assign(sizeof(CK_ULONG), 0); // CKK_RSA
    std::vector<uint8_t> modulus = in.bytes();
    std::vector<uint8_t> exponent = in.bytes();
    std::vector<uint8_t> data = in.bytes();
    std::vector<uint8_t> signature = in.rest();

    std::vector<std::vector<uint8_t>> values;
    values.reserve(4);
    std::vector<CK_ATTRIBUTE> entries;
    addValue(entries, values, CKA_CLASS, keyClass);
    addValue(entries, values, CKA_KEY_TYPE, keyType);
    addValue(entries, values, CKA_MODULUS, modulus);
    addValue(entries, values, CKA_PUBLIC_EXPONENT, exponent);
    auto key = std::make_shared<pkcs11::P11Object>(pkcs11::P11Object::WithoutHandle());
    if (!entries.empty())
        key->setAttributes(entries.data(), entries.size(), false);
    auto token = p11test::makeToken();

    std::unique_ptr<VerifyMechanism> m;
    if (flags & 4)
        m = std::make_unique<RawVerifyMechanism>();
    else
        m = std::make_unique<VerifyMechanism>();
    m->setType(type);
    const auto map = VerifyMechanism::getMechanismMap();
    m->setAlgorithm(map.count(type) ? map.at(type) : "1.2.840.113549.1.1.1");
    CK_MECHANISM mechanism = {type, nullptr, 0};
    call([&] { m->verifyInit(&mechanism, key, token); });
    call([&] { m->verifyUpdate(data.data(), data.size()); });
    call([&] { m->verifyFinal(signature.data(), signature.size()); });
    call([&] {
        const qv::Buffer out = m->directAction(signature.data(), signature.size());
        if (out.empty() || out.size() > signature.size())
            std::abort();
    });
}

void digest(Input &in)
{
    const auto map = HashMechanism::getMechanismMap();
    HashMechanism m;
    auto row = map.begin();
    std::advance(row, in.byte() % map.size());
    m.setType(row->first);
    m.setAlgorithm(row->second);
    // The mechanism record: its type may differ, its parameter be odd.
    const uint8_t flags = in.byte();
    std::vector<uint8_t> parameter = in.bytes();
    CK_MECHANISM mechanism = {(flags & 1) ? CKM_SHA_1 : row->first, (flags & 2) ? nullptr : parameter.data(),
                              (flags & 4) ? parameter.size() : 0};
    if (flags & 16)
        mechanism.ulParameterLen = mechanism.pParameter ? std::min<CK_ULONG>(in.byte(), parameter.size()) : in.byte();
    call([&] { m.hashInit((flags & 8) ? nullptr : &mechanism); });
    // Steps: update with a fuzzer part, final into a fuzzer-sized buffer, or
    // a new init.
    for (int steps = 0; steps < 16; ++steps) {
        const uint8_t step = in.byte();
        if (step == 0)
            break;
        if (step % 3 == 0) {
            std::vector<uint8_t> part = in.bytes();
            call([&] { m.hashUpdate(part.empty() ? nullptr : part.data(), part.size()); });
        } else if (step % 3 == 1) {
            std::vector<uint8_t> out(in.byte());
            CK_ULONG length = out.size();
            call([&] {
                m.hashFinal(out.data(), &length);
                if (length > out.size())
                    std::abort();
            });
        } else {
            call([&] { m.hashInit(&mechanism); });
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The fake service journals every call; kept, a long run's calls would
    // fill the memory.
    p11test::fakehub::clearJournal();
    Input in(data, size);
    switch (in.byte() % 5) {
    case 0:
        parameters(in);
        break;
    case 1:
        unpadding(in, true);
        break;
    case 2:
        unpadding(in, false);
        break;
    case 3:
        verification(in);
        break;
    default:
        digest(in);
        break;
    }
    return 0;
}
