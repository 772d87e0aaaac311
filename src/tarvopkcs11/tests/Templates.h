#ifndef TARVOPKCS11_TESTS_TEMPLATES_H
#define TARVOPKCS11_TESTS_TEMPLATES_H

// PKCS#11 templates as Linux clients send them: the platform's CK_ATTRIBUTE
// with 8-byte CK_ULONG values and 1-byte CK_BBOOL values.

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "FailureOf.h"
#include "P11Exception.h"
#include "Pkcs11Types.h"

namespace p11test
{

class Template
{
public:
    Template() = default;
    Template(const Template &other) { *this = other; }
    Template &operator=(const Template &other)
    {
        values_.clear();
        valueIndex_.clear();
        entries_.clear();
        for (size_t i = 0; i < other.entries_.size(); ++i) {
            const CK_ATTRIBUTE &e = other.entries_[i];
            if (other.valueIndex_[i] == kRaw)
                raw(e.type, e.pValue, e.ulValueLen);
            else
                bytes(e.type, other.values_[other.valueIndex_[i]]);
        }
        return *this;
    }

    Template &ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
    {
        std::vector<CK_BYTE> v(sizeof(value));
        std::memcpy(v.data(), &value, sizeof(value));
        return bytes(type, v);
    }
    Template &bbool(CK_ATTRIBUTE_TYPE type, CK_BBOOL value) { return bytes(type, {value}); }
    Template &text(CK_ATTRIBUTE_TYPE type, const std::string &value)
    {
        return bytes(type, std::vector<CK_BYTE>(value.begin(), value.end()));
    }
    // An empty vector gives a non-null pointer with length 0.
    Template &bytes(CK_ATTRIBUTE_TYPE type, const std::vector<CK_BYTE> &value)
    {
        values_.push_back(value);
        values_.back().reserve(1);
        valueIndex_.push_back(values_.size() - 1);
        entries_.push_back({type, values_.back().data(), static_cast<CK_ULONG>(value.size())});
        return *this;
    }
    Template &raw(CK_ATTRIBUTE_TYPE type, void *pValue, CK_ULONG length)
    {
        valueIndex_.push_back(kRaw);
        entries_.push_back({type, pValue, length});
        return *this;
    }

    CK_ATTRIBUTE_PTR data() { return entries_.data(); }
    CK_ULONG size() const { return static_cast<CK_ULONG>(entries_.size()); }

private:
    static constexpr size_t kRaw = ~size_t(0);
    std::deque<std::vector<CK_BYTE>> values_;
    std::vector<size_t> valueIndex_;
    std::vector<CK_ATTRIBUTE> entries_;
};

// Templates that pass the required-attribute check, one per class.
inline Template dataObject()
{
    return Template().ulong(CKA_CLASS, CKO_DATA).text(CKA_LABEL, "data");
}
inline Template certificate()
{
    return Template()
        .ulong(CKA_CLASS, CKO_CERTIFICATE)
        .ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .bytes(CKA_VALUE, {0x30, 0x03});
}
inline Template publicKey()
{
    return Template()
        .ulong(CKA_CLASS, CKO_PUBLIC_KEY)
        .ulong(CKA_KEY_TYPE, CKK_RSA)
        .bytes(CKA_MODULUS, {0xC1, 0x02, 0x03})
        .bytes(CKA_PUBLIC_EXPONENT, {0x01, 0x00, 0x01});
}
inline Template privateKey()
{
    return Template()
        .ulong(CKA_CLASS, CKO_PRIVATE_KEY)
        .ulong(CKA_KEY_TYPE, CKK_RSA)
        .bytes(CKA_MODULUS, {0xC1, 0x02, 0x03})
        .bytes(CKA_PRIVATE_EXPONENT, {0x55});
}
inline Template secretKey()
{
    return Template()
        .ulong(CKA_CLASS, CKO_SECRET_KEY)
        .ulong(CKA_KEY_TYPE, CKK_AES)
        .bytes(CKA_VALUE, std::vector<CK_BYTE>(16, 0x42));
}

} // namespace p11test

#endif
