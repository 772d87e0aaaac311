// Fuzzer bytes as the card service's answers to a token: the card's and the
// application's capability records, the application's algorithm list and
// the GetRandom answers of the fake service. The token is built, re-bound
// and asked for random numbers: the outcome is a token or a P11Exception
// with a code of the token's tables; never a read outside a record, a
// leak or another exception.
//
// Input: one byte of switches, then up to five pieces, each a 16-bit
// little-endian length and that many bytes: card record, application
// record, algorithm texts (separated by ','), first and second GetRandom
// answer; then a 16-bit random length.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "FakeHub.h"
#include "IsoAppRepresentation.h"
#include "IsoPallixAppRepresentation.h"
#include "P11Exception.h"
#include "P11Token.h"
#include "qv/QVConfiguration.h"
#include "qvtest/TestEnvironment.h"

namespace
{

namespace fake = p11test::fakehub;

const std::string kCard = "\\\\localhost\\Fuzz Reader\\1\\Card";
const std::string kApp = kCard + "\\A0";
const std::string kOther = kCard + "\\E82881C11702";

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

// The client library hands out a record as the bytes the service sent,
// which it sizes by the record's own size field: the block is as long as
// the size says (within what any record can need).
fake::Bytes asRecord(fake::Bytes bytes)
{
    if (bytes.size() < 8)
        bytes.resize(8, 0);
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + 4, 4);
    bytes.resize(std::max<size_t>(bytes.size(), std::min<uint32_t>(size, 4096)), 0);
    return bytes;
}

std::vector<std::string> splitTexts(const fake::Bytes &bytes)
{
    std::vector<std::string> texts;
    std::string current;
    for (unsigned char c : bytes) {
        if (c == ',') {
            texts.push_back(current);
            current.clear();
        } else if (c != 0) {
            current += static_cast<char>(c);
        }
    }
    if (!current.empty())
        texts.push_back(current);
    return texts;
}

bool allowed(CK_RV rv)
{
    switch (rv) {
    case CKR_GENERAL_ERROR:
    case CKR_DEVICE_ERROR:
    case CKR_DEVICE_REMOVED:
    case CKR_ARGUMENTS_BAD:
    case CKR_CRYPTOKI_NOT_INITIALIZED:
    case CKR_USER_ANOTHER_ALREADY_LOGGED_IN:
    case CKR_HOST_MEMORY:
    case CKR_SIGNATURE_INVALID:
    case CKR_TEMPLATE_INCONSISTENT:
    case CKR_OPERATION_NOT_INITIALIZED:
    case CKR_USER_NOT_LOGGED_IN:
    case CKR_FUNCTION_NOT_SUPPORTED:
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static qvtest::Environment &environment = qvtest::environment();
    static const bool configured = [] {
        std::ofstream(environment.userConfigDir() + "/Quorvane.conf", std::ios::trunc)
            << "TARVOPKCS11\n{\n  AID\n  MECH\n  {\n    1.2.840.113549.1.1.11\n    1.9.9\n  }\n}\n";
        return qv::QVConfiguration::setLogStatus(false);
    }();
    (void)environment;
    (void)configured;

    Input input(data, size);
    const uint8_t switches = input.byte();
    fake::reset();
    fake::addPath(kCard, asRecord(input.piece()));
    const fake::Bytes application = asRecord(input.piece());
    fake::addPath(kApp, application);
    fake::addPath(kOther, application);
    fake::setAlgorithms(kApp, splitTexts(input.piece()));
    fake::queueRandomAnswer(kApp, input.piece());
    fake::queueRandomAnswer(kApp, input.piece());
    const uint16_t length = input.word();
    if (switches & 1)
        fake::failCall("GetRandom", switches >> 4);

    guarded([&] {
        auto token = std::make_shared<pkcs11::P11Token>(std::make_shared<pkcs11::IsoAppRepresentation>(kApp));
        std::vector<CK_BYTE> buffer(length);
        guarded([&] { token->generateRandom(buffer.data(), buffer.size()); });
        std::shared_ptr<pkcs11::IsoPathLeafRepresentation> leaf;
        if (switches & 2)
            leaf = std::make_shared<pkcs11::IsoPallixAppRepresentation>(kOther);
        else
            leaf = token->getLeaf();
        if (switches & 4)
            fake::dropConnections(kApp);
        guarded([&] { token->update(leaf); });
        guarded([&] { token->generateRandom(buffer.data(), buffer.size()); });
        CK_TOKEN_INFO info;
        token->getTokenInfo(&info, false);
        for (CK_MECHANISM_TYPE type : token->getMechanismList()) {
            CK_MECHANISM_INFO mechanismInfo;
            token->getMechanismInfo(type, &mechanismInfo);
        }
    });
    return 0;
}
