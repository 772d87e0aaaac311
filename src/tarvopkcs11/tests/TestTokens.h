#ifndef TARVOPKCS11_TESTS_TESTTOKENS_H
#define TARVOPKCS11_TESTS_TESTTOKENS_H

// The one place tests get tokens from. Its tokens answer as the test says,
// and record what was asked of them.

#include <memory>
#include <mutex>
#include <vector>

#include "P11Exception.h"
#include "P11Token.h"
#include "qv/Exception.h"

namespace p11test
{

class TestToken : public pkcs11::P11Token
{
public:
    enum class RandomAnswer
    {
        Bytes,        // the bytes set with setRandomBytes, repeated as needed
        P11Failure,   // P11Exception with randomFailure()
        OtherFailure, // a qv::Exception that is no P11Exception
    };

    struct StoreCall
    {
        pkcs11::P11Object *object;
        std::vector<CK_ATTRIBUTE_TYPE> types;
    };

    void answerRandomWith(RandomAnswer answer, CK_RV failure = CKR_DEVICE_ERROR)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        randomAnswer_ = answer;
        randomFailure_ = failure;
    }
    void setRandomBytes(std::vector<CK_BYTE> bytes)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        randomBytes_ = std::move(bytes);
    }
    // CKR_OK lets every write-back succeed.
    void failStoreWith(CK_RV rv)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        storeFailure_ = rv;
    }

    size_t randomCalls() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return randomCalls_;
    }
    std::vector<StoreCall> storeCalls() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return storeCalls_;
    }

    void generateRandom(CK_BYTE_PTR buffer, CK_ULONG length) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++randomCalls_;
        switch (randomAnswer_) {
        case RandomAnswer::P11Failure:
            P11_THROW(randomFailure_);
        case RandomAnswer::OtherFailure:
            QV_THROW(qv::IllegalStateException, "card gone");
        case RandomAnswer::Bytes:
            break;
        }
        for (CK_ULONG i = 0; i < length; ++i)
            buffer[i] = randomBytes_.empty() ? CK_BYTE(0) : randomBytes_[i % randomBytes_.size()];
    }

    void storeObjectAttributes(pkcs11::P11Object &object, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG count) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        StoreCall call{&object, {}};
        for (CK_ULONG i = 0; pTemplate != nullptr && i < count; ++i)
            call.types.push_back(pTemplate[i].type);
        storeCalls_.push_back(std::move(call));
        if (storeFailure_ != CKR_OK)
            P11_THROW(storeFailure_);
    }

private:
    mutable std::mutex mutex_;
    RandomAnswer randomAnswer_ = RandomAnswer::Bytes;
    CK_RV randomFailure_ = CKR_DEVICE_ERROR;
    std::vector<CK_BYTE> randomBytes_;
    size_t randomCalls_ = 0;
    CK_RV storeFailure_ = CKR_OK;
    std::vector<StoreCall> storeCalls_;
};

// Tokens are shared: objects and mechanisms hold them by shared or weak
// reference.
inline std::shared_ptr<TestToken> makeToken()
{
    return std::make_shared<TestToken>();
}

} // namespace p11test

#endif
