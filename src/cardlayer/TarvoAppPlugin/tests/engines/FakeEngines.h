/*
 * Two engines that do no cryptography: they record a call through FakeState::enter and hand back a
 * fixed result. A test may replace the public answer buffer before the call and look at the shared
 * log afterwards, where engine calls stand in sequence with the card's other calls. Both engines
 * keep a reference to the state, not a copy, so the fake card's state must outlive them.
 */
#ifndef P15TEST_FAKEENGINES_H
#define P15TEST_FAKEENGINES_H

// Card-side signature and cipher engines that log their calls into the fake
// card's log and answer with a chosen result.
#include <string>

#include "../FakeCard.h"
#include "card/crypto/ICipher.h"
#include "card/crypto/ISignature.h"

namespace p15test
{

class CardSignature : public card::crypto::ISignature
{
public:
    CardSignature(FakeState &log, std::string algorithm) : state(log), name(std::move(algorithm)) {}
    void init(card::IChannel &, const card::service::KeyRef &key, Mode mode) override
    {
        state.enter("signature.init", FakeServiceSet::keyText(key) + " " + std::to_string(mode));
    }
    qv::Buffer sign(card::IChannel &, const qv::Buffer &data) const override
    {
        state.enter("signature.sign", data.toHex());
        // Kept besides the log so that a test can compare the bytes themselves; the field is
        // mutable because sign is const. A later call overwrites it.
        received = data;
        return answer;
    }
    bool verify(card::IChannel &, const qv::Buffer &) const override
    {
        state.enter("signature.verify");
        // Both arguments are ignored, so no input makes this engine report a good signature.
        return false;
    }
    const std::string getAlgorithm() const override { return name; }

    mutable qv::Buffer received;
    qv::Buffer answer = qv::Buffer::fromHex("5167");

private:
    FakeState &state;
    std::string name;
};

class CardCipher : public card::crypto::ICipher
{
public:
    CardCipher(FakeState &log, std::string algorithm) : state(log), name(std::move(algorithm)) {}
    void init(card::IChannel &, const card::service::KeyRef &key, Mode mode) override
    {
        state.enter("cipher.init", FakeServiceSet::keyText(key) + " " + std::to_string(mode));
    }
    qv::Buffer decipher(card::IChannel &, const qv::Buffer &data) const override
    {
        state.enter("cipher.decipher", data.toHex());
        return answer;
    }
    qv::Buffer encipher(card::IChannel &, const qv::Buffer &) const override
    {
        state.enter("cipher.encipher");
        // The result is an empty buffer and the input stays out of the log, unlike in decipher.
        return {};
    }
    const std::string getAlgorithm() const override { return name; }

    qv::Buffer answer = qv::Buffer::fromHex("0001FF0203");

private:
    FakeState &state;
    std::string name;
};

} // namespace p15test

#endif
