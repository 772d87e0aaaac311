#ifndef KEYPAIRTEST_DESCRIBESHAPES_H
#define KEYPAIRTEST_DESCRIBESHAPES_H

// Key-pair DIDs over card keys of several shapes, for the pyasn1 check of
// what describe writes and for the describe benchmark.
#include <memory>
#include <string>

#include <boost/make_shared.hpp>

#include "iso24727/application/protocol/GenericCryptography.h"
#include "isotest/FakeObjects.h"

namespace keypairtest
{

struct Shape {
    std::unique_ptr<iso24727::application::protocol::GenericCryptography> did;
    boost::shared_ptr<isotest::FakeApplication> application = boost::make_shared<isotest::FakeApplication>();
};

// A modulus of the given length whose bytes are known to the checker:
// C0 first, then 01 02 03 ... counting on, 01 last.
inline qv::Buffer patternModulus(std::size_t bytes)
{
    std::string value(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i)
        value[i] = static_cast<char>(i == 0 ? 0xC0 : i + 1 == bytes ? 0x01 : (i & 0xFF));
    return isotest::bytes(value);
}

// "pair": a labelled public key with every attribute and a private key with
// only the card object's flags; "public_only" and "private_only": one key
// without attributes beyond usage; "public_unnamed": the private key names
// the DID.
inline Shape makeShape(const std::string &name, std::size_t modulusBytes = 256)
{
    Shape shape;
    auto privateKey = boost::make_shared<isotest::FakePrivateKey>();
    auto publicKey = boost::make_shared<isotest::FakePublicKey>();
    privateKey->id = publicKey->id = isotest::bytes("\x4B\x01");
    publicKey->modulus = patternModulus(modulusBytes);
    publicKey->publicExponent = isotest::bytes(std::string("\x01\x00\x01", 3));
    if (name == "pair") {
        publicKey->label = std::string("Signing key");
        publicKey->subjectName = isotest::bytes("CN=Tester");
        publicKey->usage = 0x241;
        publicKey->accessFlags = 0x12;
        publicKey->startDate = app::object::Date{2024, 2, 29};
        publicKey->endDate = app::object::Date{2030, 12, 31};
        privateKey->label = std::string("");
        privateKey->usage = 0x3FF;
        privateKey->flags = 0x03;
        privateKey->startDate = app::object::Date{0, 0, 0};
    } else if (name == "public_only") {
        privateKey.reset();
    } else if (name == "private_only") {
        publicKey.reset();
        privateKey->usage = 0x100;
        privateKey->accessFlags = 0x01;
        privateKey->flags = 0x02;
    }
    shape.did.reset(new iso24727::application::protocol::GenericCryptography(shape.application, privateKey, publicKey));
    if (name == "public_unnamed") {
        // As a key's identifier may read after the DID was built.
        publicKey->id = qv::Buffer();
        privateKey->id = isotest::bytes("\x77");
    }
    return shape;
}

} // namespace keypairtest

#endif
