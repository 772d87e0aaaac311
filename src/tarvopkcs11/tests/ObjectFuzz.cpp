// Templates from fuzzer bytes through the object layer. Input: one byte of
// choices, one byte of count, then per entry a type selector, a length byte
// and the value bytes. Every value lies in a heap block of exactly its stated
// length, so a read past it is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "HandleGenerator.h"
#include "P11Exception.h"
#include "P11Object.h"
#include "TestTokens.h"

using pkcs11::P11Object;

namespace
{

const CK_ATTRIBUTE_TYPE kTypes[] = {
    CKA_CLASS,
    CKA_TOKEN,
    CKA_PRIVATE,
    CKA_LABEL,
    CKA_APPLICATION,
    CKA_VALUE,
    CKA_KEY_TYPE,
    CKA_SUBJECT,
    CKA_ID,
    CKA_SENSITIVE,
    CKA_MODIFIABLE,
    CKA_MODULUS,
    CKA_MODULUS_BITS,
    CKA_PUBLIC_EXPONENT,
    CKA_PRIVATE_EXPONENT,
    CKA_CERTIFICATE_TYPE,
    CKA_VALUE_LEN,
    CKA_EXTRACTABLE,
    CKA_ENCRYPT,
    CKA_SIGN,
    CKA_LOCAL,
    CKA_EC_PARAMS,
    CKA_WRAP_TEMPLATE,
    CKA_ALLOWED_MECHANISMS,
    CKA_VENDOR_DEFINED,
    CKA_VENDOR_DEFINED + 8,
    CKA_VENDOR_DEFINED + 1,
    0x171 /* CKA_COPYABLE */,
    0x135,
    CKA_SUB_PRIME_BITS,
    CKA_ISSUER,
    CKA_OTP_TIME,
};

class Reader
{
public:
    Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    uint8_t byte()
    {
        if (pos_ >= size_)
            return 0;
        return data_[pos_++];
    }
    bool empty() const { return pos_ >= size_; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

// Owns the entries' values, each in a block of exactly its length.
struct FuzzTemplate {
    std::vector<std::unique_ptr<uint8_t[]>> values;
    std::vector<CK_ATTRIBUTE> entries;
};

FuzzTemplate readTemplate(Reader &in)
{
    FuzzTemplate t;
    size_t count = in.byte() % 12;
    for (size_t i = 0; i < count; ++i) {
        uint8_t selector = in.byte();
        CK_ATTRIBUTE_TYPE type;
        if (selector < 0xF0) {
            type = kTypes[selector % (sizeof(kTypes) / sizeof(kTypes[0]))];
        } else {
            type = 0;
            for (int b = 0; b < 4; ++b)
                type = type << 8 | in.byte();
        }
        uint8_t lengthByte = in.byte();
        CK_ULONG length;
        bool nullValue = false;
        size_t stored;
        if (lengthByte == 0xFF) {
            length = CK_UNAVAILABLE_INFORMATION;
            stored = 1;
        } else if (lengthByte >= 0xF8) {
            nullValue = true;
            length = lengthByte - 0xF8;
            stored = 0;
        } else if (lengthByte >= 0xC0) {
            length = sizeof(CK_ULONG); // a CK_ULONG, the common case
            stored = length;
        } else {
            length = lengthByte % 48;
            stored = length;
        }
        std::unique_ptr<uint8_t[]> value;
        if (!nullValue) {
            value.reset(new uint8_t[stored]);
            for (size_t b = 0; b < stored; ++b)
                value[b] = in.byte();
        }
        t.entries.push_back({type, value.get(), length});
        t.values.push_back(std::move(value));
    }
    return t;
}

void checkRv(CK_RV rv, CK_RV alsoAllowed)
{
    switch (rv) {
    case CKR_ARGUMENTS_BAD:
    case CKR_ATTRIBUTE_TYPE_INVALID:
    case CKR_ATTRIBUTE_VALUE_INVALID:
    case CKR_TEMPLATE_INCOMPLETE:
    case CKR_TEMPLATE_INCONSISTENT:
        return;
    default:
        if (rv != alsoAllowed || rv == CKR_OK)
            std::abort();
    }
}

template <typename F> void run(F call, CK_RV alsoAllowed = CKR_OK)
{
    try {
        call();
    } catch (const P11Exception &e) {
        checkRv(e.getReturnValue(), alsoAllowed);
    }
}

CK_ATTRIBUTE ulong(CK_ATTRIBUTE_TYPE type, const CK_ULONG &value)
{
    return {type, const_cast<CK_ULONG *>(&value), sizeof(CK_ULONG)};
}

// One object of each class: a token object, partly non-modifiable or sensitive.
std::vector<std::shared_ptr<P11Object>> fixedObjects(uint8_t choices)
{
    static const CK_ULONG classes[] = {CKO_DATA, CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY, CKO_SECRET_KEY};
    static const CK_ULONG rsa = CKK_RSA;
    static CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    static CK_BYTE bytes[] = {0x30, 0x01, 0x02, 0x03};
    static char label[] = "label";
    std::vector<std::shared_ptr<P11Object>> objects;
    for (const CK_ULONG &objectClass : classes) {
        CK_ATTRIBUTE t[] = {ulong(CKA_CLASS, objectClass),
                            {CKA_TOKEN, &yes, 1},
                            {CKA_LABEL, label, 5},
                            ulong(CKA_KEY_TYPE, rsa),
                            {CKA_VALUE, bytes, sizeof(bytes)},
                            {CKA_MODULUS, bytes, sizeof(bytes)},
                            {CKA_MODIFIABLE, (choices & 1) ? &no : &yes, 1},
                            {CKA_SENSITIVE, (choices & 2) ? &yes : &no, 1}};
        auto o = std::make_shared<P11Object>();
        o->setAttributes(t, sizeof(t) / sizeof(t[0]), false);
        objects.push_back(std::move(o));
    }
    return objects;
}

} // namespace

namespace
{

void runOne(const uint8_t *data, size_t size)
{
    Reader in(data, size);
    uint8_t choices = in.byte();
    FuzzTemplate t = readTemplate(in);
    CK_ATTRIBUTE_PTR pTemplate = (choices & 0x80) ? nullptr : t.entries.data();
    if (pTemplate == nullptr && !t.entries.empty() && (choices & 0x40))
        pTemplate = t.entries.data();
    auto count = static_cast<CK_ULONG>(t.entries.size());

    for (bool checkRequired : {false, true}) {
        P11Object created;
        run([&] { created.setAttributes(pTemplate, count, checkRequired); });
        (void)created.getSize();
        (void)created.getObjectClass();
        (void)created.getKeyType();
        (void)created.getCertificateType();
        (void)created.isNotOfClass(CKO_SECRET_KEY);
        (void)created.isNotOfKeyType(CKK_RSA);
        (void)created.isAttributeTrue(CKA_TOKEN);
        (void)created.isAttributeFalse(CKA_MODIFIABLE);
        run([&] { (void)created.findAttributeSave(CKA_MODULUS, sizeof(CK_ULONG)); });
        run([&] { (void)created.getValidValue(); });
        run([&] { P11Object copy(created); });
        created.addDefaultKeyAttributes(choices & 4, choices & 8);
    }

    static const CK_RV writeBack[] = {CKR_OK, CKR_DEVICE_ERROR, CKR_TOKEN_WRITE_PROTECTED, CKR_DEVICE_REMOVED};
    CK_RV storeResult = writeBack[(choices >> 4) & 3];
    auto token = p11test::makeToken();
    token->failStoreWith(storeResult);
    auto objects = fixedObjects(choices);
    for (auto &object : objects) {
        object->setOwningToken(token);
        CK_ULONG sizeBefore = object->getSize();
        bool failed = false;
        try {
            object->changeAttributes(pTemplate, count);
        } catch (const P11Exception &e) {
            checkRv(e.getReturnValue(), storeResult);
            failed = true;
        }
        if (failed && object->getSize() != sizeBefore)
            std::abort(); // a refused change leaves the object as it was
    }

    auto templateObject = std::make_shared<P11Object>(P11Object::WithoutHandle());
    run([&] { templateObject->setAttributes(pTemplate, count, false); });
    for (const auto &object : fixedObjects(choices ^ 3)) {
        (void)object->matches(templateObject);
        (void)templateObject->matches(object);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The fake service journals every call; kept, a long run's calls would
    // fill the memory.
    p11test::fakehub::clearJournal();
    runOne(data, size);
    // Released handles stay in the generator's set for its life. A fresh
    // generator per input keeps a long run's memory flat, and an input that
    // frees what it allocated spares libFuzzer a leak scan after it.
    pkcs11::HandleGenerator::destroy();
    return 0;
}
