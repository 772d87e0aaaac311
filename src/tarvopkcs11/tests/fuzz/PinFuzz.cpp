// Fuzzer bytes as the card service's PIN answers to a token: the PIN
// parameters and PIN markers of the user's and the security officer's PIN
// DIDs and the retry counter a login receives, from the fake service. The
// token is re-bound, asked for its information with refresh and logs in:
// the outcome is a P11Exception with a code of the token's tables or
// success; never a read outside an answer, a leak or another exception.
//
// Input: one byte of switches (bit 0: the security officer logs in, bit 1:
// a Java card, bits 4 to 7: scripted result code of the login, 15 for 24),
// one byte of PIN length, then up to five pieces, each a 16-bit
// little-endian length and that many bytes: user PIN parameters, user PIN
// marker, SO PIN parameters, SO PIN marker, the login's answer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "FakeHub.h"
#include "IsoAppRepresentation.h"
#include "P11Exception.h"
#include "P11Token.h"
#include "qv/QVConfiguration.h"

namespace
{

namespace fake = p11test::fakehub;

const std::string kCard = "\\\\localhost\\Fuzz Reader\\1\\Card";
const std::string kApp = kCard + "\\A0";

class Input
{
public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t word() { return static_cast<uint16_t>(byte() | byte() << 8); }
    fake::Bytes piece()
    {
        const size_t n = std::min<size_t>(word(), size_ - pos_);
        fake::Bytes bytes(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return bytes;
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

bool allowed(CK_RV rv)
{
    switch (rv) {
    case CKR_GENERAL_ERROR:
    case CKR_DEVICE_ERROR:
    case CKR_DEVICE_REMOVED:
    case CKR_PIN_INCORRECT:
    case CKR_PIN_LEN_RANGE:
    case CKR_PIN_LOCKED:
    case CKR_USER_PIN_NOT_INITIALIZED:
        return true;
    default:
        return false;
    }
}

template <class Call> void guarded(Call call)
{
    try {
        call();
    } catch (const P11Exception &e) {
        if (!allowed(e.getReturnValue())) {
            std::fprintf(stderr, "code outside the tables: 0x%lx\n", e.getReturnValue());
            std::abort();
        }
    } catch (const std::bad_alloc &) {
    }
}

fake::PinDid pinDid(const fake::Bytes &name, bool soPin, const fake::Bytes &parameters, const fake::Bytes &marker)
{
    fake::PinDid did;
    did.name = name;
    did.soPin = soPin;
    did.rawParameters = true;
    did.parameters = parameters;
    did.rawMarker = true;
    did.marker = marker;
    return did;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = qv::QVConfiguration::setLogStatus(false);
    (void)quiet;

    Input input(data, size);
    const uint8_t switches = input.byte();
    const uint8_t pinLength = input.byte();
    fake::reset();
    fake::CardRecord card;
    card.flags = (switches & 2) ? fake::CARD_FLAG_JAVA : 0;
    fake::addPath(kCard, card);
    fake::ApplicationRecord application;
    application.minPin = 4;
    application.maxPin = 8;
    fake::addPath(kApp, application);
    // The markers decide which DID is whose; both are found either way.
    const fake::Bytes userParameters = input.piece();
    const fake::Bytes userMarker = input.piece();
    const fake::Bytes soParameters = input.piece();
    const fake::Bytes soMarker = input.piece();
    const fake::Bytes answer = input.piece();
    fake::addPinDid(kApp, pinDid({'U'}, false, userParameters, userMarker));
    fake::addPinDid(kApp, pinDid({'S'}, true, soParameters, soMarker));
    const CK_USER_TYPE userType = (switches & 1) ? CKU_SO : CKU_USER;
    // 15 stands for 24, a wrong PIN.
    const int code = (switches >> 4) == 15 ? API_INVALID_UAD : switches >> 4;
    fake::queueAuthenticateAnswer(kApp, {'U'}, code, answer);
    fake::queueAuthenticateAnswer(kApp, {'S'}, code, answer);

    guarded([&] {
        const auto leaf = std::make_shared<pkcs11::IsoAppRepresentation>(kApp);
        auto token = std::make_shared<pkcs11::P11Token>(leaf);
        guarded([&] { token->update(leaf); });
        CK_TOKEN_INFO info;
        guarded([&] { token->getTokenInfo(&info, true); });
        const std::string pin(pinLength, '1');
        guarded([&] { token->login(userType, qv::Buffer(pin.data(), pin.size())); });
        guarded([&] { token->getTokenInfo(&info, true); });
    });
    return 0;
}
