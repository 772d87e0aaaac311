// Fuzzer-made data-set and DID listings through the fake card service into
// a token's reading of its objects: names, value DSIs, attribute records and
// key markers of any bytes. The reading must end with objects or skipped
// items, never with an exception or a crash; a second reading finds the
// same objects under the same handles.
//
// Input: items, each a kind byte (modulo 7: one of the six value and record
// data sets, or a key DID), a name (length byte, bytes) and a content
// (16-bit length, bytes).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "FakeHub.h"
#include "IsoAppRepresentation.h"
#include "ObjectTestSupport.h"
#include "P11Exception.h"
#include "P11Object.h"
#include "P11Token.h"
#include "TestTokens.h"

namespace
{

namespace fake = p11test::fakehub;
using namespace p11test::objecttest;

class Input
{
public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool more() const { return pos_ < size_; }
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    fake::Bytes bytes(size_t length)
    {
        fake::Bytes out;
        while (length-- > 0 && more())
            out.push_back(byte());
        return out;
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const char *const kDataSets[] = {"certificates", "certificate_attributes",
                                            "public_data",  "public_data_attributes",
                                            "private_data", "private_data_attributes"};
    fake::reset();
    auto leaf = p11test::testApplicationLeaf();
    const std::string &path = p11test::testApplicationPath();
    fake::addDataSets(path);
    fake::addKeyDids(path);
    Input in(data, size);
    while (in.more()) {
        const uint8_t kind = in.byte() % 7;
        fake::Bytes name = in.bytes(in.byte() % 24);
        if (name.empty())
            name.push_back('n');
        const size_t length = static_cast<size_t>(in.byte()) | static_cast<size_t>(in.byte() % 16) << 8;
        const fake::Bytes content = in.bytes(length);
        if (kind < 6) {
            fake::putDSI(path, kDataSets[kind], hexOf(name), content);
        } else {
            fake::KeyDid did;
            did.name = name;
            did.markers.push_back(content);
            fake::addKeyDid(path, did);
        }
    }

    std::shared_ptr<pkcs11::P11Token> token;
    try {
        token = std::make_shared<pkcs11::P11Token>(leaf);
    } catch (...) {
        std::abort();
    }
    std::vector<CK_OBJECT_HANDLE> first;
    for (int round = 0; round < 2; ++round) {
        try {
            token->refreshObjects(true);
        } catch (...) {
            std::abort();
        }
        std::vector<CK_OBJECT_HANDLE> handles;
        CK_OBJECT_HANDLE found[64];
        CK_ULONG count = 0;
        token->findObjectsInit(nullptr, 0);
        do {
            token->findObjects(found, 64, &count, false);
            handles.insert(handles.end(), found, found + count);
        } while (count == 64);
        token->findObjectsFinal();
        if (handles.size() != token->getObjectCount())
            std::abort();
        for (const CK_OBJECT_HANDLE handle : handles) {
            const auto object = token->findObject(handle);
            if (!object || object->getHandle() != handle || object->getOwningToken().lock() != token)
                std::abort();
        }
        if (round == 0)
            first = handles;
        else if (handles != first)
            std::abort();
    }
    return 0;
}
