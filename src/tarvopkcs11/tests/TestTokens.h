#ifndef TARVOPKCS11_TESTS_TESTTOKENS_H
#define TARVOPKCS11_TESTS_TESTTOKENS_H

// The one place tests get tokens from: real tokens over the fake card
// service. Its tokens answer as the test says, and record what was asked
// of them.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FakeHub.h"
#include "IsoAppRepresentation.h"
#include "P11Exception.h"
#include "P11Token.h"
#include "qv/Exception.h"
#include "qv/QVConfiguration.h"

namespace p11test
{

// The card application the test tokens bind to, on the fake card service.
inline const std::string &testCardPath()
{
    static const std::string path = "\\\\localhost\\Fake Reader 00\\1\\TestCard";
    return path;
}
inline const std::string &testApplicationPath()
{
    static const std::string path = testCardPath() + "\\A0000000015156";
    return path;
}

// Puts the test card and its application into the fake service (again).
inline std::shared_ptr<pkcs11::IsoAppRepresentation> testApplicationLeaf()
{
    fakehub::CardRecord card;
    card.name = "Test Card";
    card.serial = "0123456789";
    fakehub::addPath(testCardPath(), card);
    if (!fakehub::hasPath(testApplicationPath())) {
        fakehub::ApplicationRecord application;
        application.label = "Test Token";
        application.manufacturer = "Quorvane";
        application.infoName = "Test Token";
        fakehub::addPath(testApplicationPath(), application);
    }
    return std::make_shared<pkcs11::IsoAppRepresentation>(testApplicationPath());
}

// A real token over the fake service's test application whose card random
// numbers answer as the test says. Only the failure that is no
// P11Exception stays on the host: the service answers codes only.
class TestToken : public pkcs11::P11Token
{
public:
    enum class RandomAnswer {
        Bytes,        // the bytes set with setRandomBytes, repeated as needed
        P11Failure,   // P11Exception with randomFailure()
        OtherFailure, // a qv::Exception that is no P11Exception
    };

    struct StoreCall {
        pkcs11::P11Object *object;
        std::vector<CK_ATTRIBUTE_TYPE> types;
    };

    // Connected from the start, as a token is while a session is open: the
    // tests drive the card calls of sessions.
    TestToken() : pkcs11::P11Token(testApplicationLeaf()) { getAppHandle(); }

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
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++randomCalls_;
            switch (randomAnswer_) {
            case RandomAnswer::P11Failure:
                fakehub::failCall("GetRandom", serviceCodeFor(randomFailure_));
                break;
            case RandomAnswer::OtherFailure:
                QV_THROW(qv::IllegalStateException, "card gone");
            case RandomAnswer::Bytes:
                // The card answers each piece with the pattern from where
                // the previous piece ended.
                for (CK_ULONG done = 0; done < length;) {
                    const CK_ULONG piece = std::min<CK_ULONG>(length - done, 0xFFFF);
                    fakehub::Bytes answer(piece, 0);
                    for (CK_ULONG i = 0; i < piece && !randomBytes_.empty(); ++i)
                        answer[i] = randomBytes_[(done + i) % randomBytes_.size()];
                    fakehub::queueRandomAnswer(getLeaf()->getPath(), answer);
                    done += piece;
                }
                break;
            }
        }
        // The card's answers are scripted: the client library's trace of
        // them stays out of the log that the tests read.
        const bool logging = qv::QVConfiguration::getLogStatus();
        qv::QVConfiguration::setLogStatus(false);
        try {
            pkcs11::P11Token::generateRandom(buffer, length);
        } catch (...) {
            qv::QVConfiguration::setLogStatus(logging);
            throw;
        }
        qv::QVConfiguration::setLogStatus(logging);
    }

    // The tests' tokens keep their objects on the host only: the tests
    // drive the card storage themselves.
    void addObject(const std::shared_ptr<pkcs11::P11Object> &object) override { adoptObject(object); }
    void removeObject(const std::shared_ptr<pkcs11::P11Object> &object) override { eraseObject(object); }
    void refreshObjects(bool) override {}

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
    // A service code the token translates into rv (20 when none does).
    static int serviceCodeFor(CK_RV rv)
    {
        for (int code = API_ALREADY_INITIALIZED; code < API_MAX; ++code)
            if (code != API_INCORRECT_PARAMETER && code != API_NOT_INITIALIZED && code != API_COMMUNICATION_FAILURE &&
                translateReturnCode(static_cast<iso24727ReturnCode>(code)) == rv)
                return code;
        return API_INTERNAL_ERROR;
    }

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
