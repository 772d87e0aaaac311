// The host ciphers and the object search under fuzzer bytes: every call must
// end normally or with a P11Exception of the codes these classes define.
//
// The first byte chooses what the rest drives:
//   even  a cipher operation: table row, direction, mechanism record with a
//         parameter in a buffer of exactly its length, key value and class,
//         then updates and a final of fuzzer-chosen lengths and rooms
//   odd   a search with fuzzer-made templates over a few objects, through
//         the container's own search and one the caller holds
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "../TestContainer.h"
#include "MechanismTables.h"
#include "P11Exception.h"
#include "P11Object.h"
#include "SymCryptMechanism.h"

using pkcs11::P11Object;
using pkcs11::mechanism::SymCryptMechanism;

namespace
{

class Input
{
public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    bool done() const { return offset_ >= size_; }
    uint8_t byte() { return offset_ < size_ ? data_[offset_++] : 0; }
    // A length of up to 65535 bytes, cut to what is left.
    std::vector<uint8_t> bytes()
    {
        size_t length = byte();
        length = (length << 8) | byte();
        length = std::min(length, size_ - std::min(offset_, size_));
        std::vector<uint8_t> out(data_ + offset_, data_ + offset_ + length);
        offset_ += length;
        return out;
    }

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
    case CKR_KEY_SIZE_RANGE:
    case CKR_KEY_TYPE_INCONSISTENT:
    case CKR_OPERATION_NOT_INITIALIZED:
    case CKR_DATA_LEN_RANGE:
    case CKR_FUNCTION_FAILED:
    // The attribute checks of a search template.
    case CKR_ATTRIBUTE_TYPE_INVALID:
    case CKR_ATTRIBUTE_VALUE_INVALID:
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
        if (!defined(e.getReturnValue()))
            std::abort();
    }
}

// A heap block of exactly the bytes, so that a read past them is seen.
std::unique_ptr<uint8_t[]> exactCopy(const std::vector<uint8_t> &bytes)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[std::max<size_t>(bytes.size(), 1)]);
    if (!bytes.empty())
        std::memcpy(copy.get(), bytes.data(), bytes.size());
    return copy;
}

void cipher(Input &in)
{
    const auto &table = pkcs11::mechanism::tables::symmetricCipher;
    const auto &row = *(table.begin() + in.byte() % table.size());
    const uint8_t flags = in.byte();
    auto mechanism = std::make_shared<SymCryptMechanism>();
    mechanism->setType(row.type);
    mechanism->setAlgorithm(row.algorithm);
    CK_MECHANISM_INFO info{};
    mechanism->setMechanismInfo(
        SymCryptMechanism::lookupMechanismInfo(info, (flags & 1) ? CKF_DECRYPT : CKF_ENCRYPT, row.type));

    // The record: usually this row's type, a parameter of the fuzzer's
    // length, now and then a pointer or a length alone.
    const std::vector<uint8_t> parameterBytes = in.bytes();
    std::unique_ptr<uint8_t[]> parameter = exactCopy(parameterBytes);
    CK_MECHANISM record{(flags & 2) ? CK_MECHANISM_TYPE(in.byte()) << 4 : row.type, nullptr, 0};
    if (!parameterBytes.empty() || (flags & 4))
        record.pParameter = parameter.get();
    if (!parameterBytes.empty() || (flags & 8))
        record.ulParameterLen = parameterBytes.size() ? parameterBytes.size() : 8;
    if ((flags & 0x0C) == 0x0C)
        record.ulParameterLen = 0;

    const std::vector<uint8_t> value = in.bytes();
    p11test::Template keyTemplate;
    keyTemplate.ulong(CKA_CLASS, (flags & 0x10) ? CKO_PRIVATE_KEY : CKO_SECRET_KEY);
    if (!value.empty())
        keyTemplate.bytes(CKA_VALUE, value);
    auto key = std::make_shared<P11Object>(P11Object::WithoutHandle());
    key->setAttributes(keyTemplate.data(), keyTemplate.size(), false);

    call([&] { mechanism->symCryptInit((flags & 0x20) ? nullptr : &record, key); });
    std::memset(parameter.get(), 0xA5, std::max<size_t>(parameterBytes.size(), 1));

    for (int step = 0; step < 16 && !in.done(); ++step) {
        const uint8_t what = in.byte();
        if (what & 1) {
            const std::vector<uint8_t> data = in.bytes();
            std::unique_ptr<uint8_t[]> input = exactCopy(data);
            CK_ULONG room = mechanism->getUpdateOutputLength(data.size());
            if (what & 2)
                room = room > 0 ? room - 1 : 0;
            std::unique_ptr<uint8_t[]> output(new uint8_t[std::max<CK_ULONG>(room, 1)]);
            CK_ULONG length = room;
            call([&] { mechanism->symCryptUpdate(input.get(), data.size(), output.get(), &length); });
        } else {
            CK_ULONG room = mechanism->getFinalOutputLength();
            if (what & 2)
                room = room > 0 ? room - 1 : 0;
            std::unique_ptr<uint8_t[]> output(new uint8_t[std::max<CK_ULONG>(room, 1)]);
            CK_ULONG length = room;
            call([&] { mechanism->symCryptFinal(output.get(), &length); });
        }
        if (what & 0x80) {
            // A fresh copy starts idle.
            if (mechanism->freshCopy()->getOutputLength(16) != 0)
                std::abort();
        }
    }
}

// The attribute types a template may name; an unknown type is among them.
const CK_ATTRIBUTE_TYPE kTypes[] = {CKA_CLASS, CKA_LABEL, CKA_PRIVATE, CKA_ID, CKA_VALUE, CKA_TOKEN, 0xFFFFFF};

void search(Input &in)
{
    p11test::TestContainer container;
    const std::string names[] = {std::string("k\0a", 3), std::string("k\0b", 3), "k", ""};
    for (int i = 0; i < 5; ++i) {
        p11test::Template attributes;
        attributes.ulong(CKA_CLASS, i % 2 ? CKO_PRIVATE_KEY : CKO_DATA);
        attributes.text(CKA_LABEL, std::string(1, char('a' + i % 3)));
        attributes.bbool(CKA_PRIVATE, i % 3 == 0 ? CK_TRUE : CK_FALSE);
        container.addObject(p11test::objectFrom(i == 4 ? p11test::Template() : attributes, names[i % 4]));
    }
    pkcs11::P11ObjectSearchBase::SearchState state;
    std::vector<std::shared_ptr<P11Object>> removed;
    for (int step = 0; step < 12 && !in.done(); ++step) {
        const uint8_t what = in.byte();
        const bool own = what & 0x10;
        switch (what % 4) {
        case 0: {
            const size_t count = in.byte() % 5;
            std::vector<std::vector<uint8_t>> values;
            for (size_t i = 0; i < count; ++i)
                values.push_back(in.bytes());
            std::vector<std::unique_ptr<uint8_t[]>> buffers;
            std::vector<CK_ATTRIBUTE> entries;
            for (size_t i = 0; i < count; ++i) {
                buffers.push_back(exactCopy(values[i]));
                const uint8_t kind = in.byte();
                CK_ULONG length = values[i].size();
                if (kind & 0x80)
                    length = CK_UNAVAILABLE_INFORMATION;
                entries.push_back({kTypes[kind % std::size(kTypes)], (kind & 0x40) ? nullptr : buffers.back().get(),
                                   (kind & 0x40) ? 0 : length});
            }
            CK_ATTRIBUTE_PTR pTemplate = (what & 0x20) ? nullptr : entries.data();
            if (own)
                call([&] { container.findObjectsInit(pTemplate, entries.size()); });
            else
                call([&] { container.findObjectsInit(state, pTemplate, entries.size()); });
            break;
        }
        case 1: {
            const CK_ULONG maximum = in.byte() % 6;
            std::unique_ptr<CK_OBJECT_HANDLE[]> found(new CK_OBJECT_HANDLE[std::max<CK_ULONG>(maximum, 1)]);
            CK_ULONG count = 0;
            const bool hidePrivate = what & 0x40;
            if (own)
                call([&] { container.findObjects(found.get(), maximum, &count, hidePrivate); });
            else
                call([&] { container.findObjects(state, found.get(), maximum, &count, hidePrivate); });
            if (count > maximum)
                std::abort();
            for (CK_ULONG i = 0; i < count; ++i)
                if (!container.findObject(found[i]))
                    std::abort();
            break;
        }
        case 2:
            if (own)
                container.findObjectsFinal();
            else
                pkcs11::P11ObjectSearchBase::findObjectsFinal(state);
            break;
        default: {
            const std::vector<uint8_t> name = in.bytes();
            auto object = container.findObjectByName(std::string(name.begin(), name.end()), in.byte() % 4);
            if (object && (what & 0x40)) {
                container.removeObject(object);
                removed.push_back(object);
            }
            break;
        }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in(data, size);
    if (in.byte() % 2 == 0)
        cipher(in);
    else
        search(in);
    return 0;
}
