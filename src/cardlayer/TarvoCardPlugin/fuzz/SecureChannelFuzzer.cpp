// Runs the secure channel handshake and a few wrapped commands over card
// answers chosen by the input. Byte 0: bit 0 a master key instead of static
// keys, bits 1-2 the security level (01, 03, 11, 10). Bytes 1-8: the host
// challenge. Then a length byte (taken modulo 41) and the INITIALIZE UPDATE
// answer, two status bytes of it, two status bytes answering EXTERNAL
// AUTHENTICATE, then commands, each a length byte and that many bytes.
// The documented refusals are expected; anything else is a finding.
#include <cstddef>
#include <cstdint>

#include <boost/make_shared.hpp>

#include "EngineTestSupport.h"
#include "FuzzInput.h"
#include "ScriptedChannel.h"
#include "card/AbstractCardChannel.h"
#include "card/CardException.h"
#include "card/crypto/spec/GPAuthenticationSpec.h"
#include "qv/Exception.h"

namespace
{

using card::crypto::spec::GPAuthenticationSpec;
using card::testing::FuzzCardChannel;
using card::testing::fuzzCommand;
using card::testing::FuzzInput;

const GPAuthenticationSpec::SecurityLevel levels[] = {GPAuthenticationSpec::C_MAC,
                                                      GPAuthenticationSpec::C_DECRYPTION_C_MAC,
                                                      GPAuthenticationSpec::C_MAC_R_MAC, GPAuthenticationSpec::R_MAC};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInput in(data, size);
    const std::uint8_t flags = in.byte();
    const GPAuthenticationSpec::SecurityLevel level = levels[(flags >> 1) & 0x03];
    const qv::Buffer key = qv::Buffer::fromHex("404142434445464748494A4B4C4D4E4F");
    const GPAuthenticationSpec spec =
        (flags & 0x01) ? GPAuthenticationSpec(0, level, key)
                       : GPAuthenticationSpec(0, level, key, qv::Buffer::fromHex("0123456789ABCDEFFEDCBA9876543210"),
                                              qv::Buffer::fromHex("00112233445566778899AABBCCDDEEFF"));

    card::tarvo::bnx::sm::testing::GpTestCard card;
    auto engine = boost::make_shared<card::tarvo::bnx::sm::testing::SeamEngine>(card);
    engine->init(spec);
    engine->challenges.push_back(in.paddedBytes(8));

    auto scripted = boost::make_shared<card::testing::ScriptedChannel>();
    qv::Buffer initializeUpdate = in.paddedBytes(in.byte() % 41);
    initializeUpdate.append(in.paddedBytes(2));
    scripted->answerAny(initializeUpdate);
    scripted->answerAny(in.paddedBytes(2));
    FuzzCardChannel channel(0, scripted);

    try {
        channel.startSM(engine);
    } catch (const card::CardException &) {
    } catch (const qv::IndexException &) {
    } catch (const card::testing::ScriptMismatch &) {
        // The answers ran out: a 61xx or 6Cxx status made the T=0 channel ask
        // for more. To the engine that is a transport failure, which passes
        // through INITIALIZE UPDATE unchanged.
    }
    const bool authenticated = engine->getState() == card::tarvo::bnx::sm::GPSecureMessagingEngine::AUTHENTICATED;
    if (authenticated && level != GPAuthenticationSpec::C_MAC)
        __builtin_trap();

    for (int i = 0; i < 4 && !in.empty(); ++i) {
        const card::Apdu plain = fuzzCommand(in.paddedBytes(in.byte()));
        try {
            const card::Apdu wrapped = engine->wrap(channel, plain);
            if (authenticated && wrapped.getBytes().size() !=
                                     plain.getBytes().size() + 8 + (plain.getCase() == 0 || plain.getCase() == 1))
                __builtin_trap();
        } catch (const card::InvalidDataException &) {
            if (!authenticated || plain.getLc() <= 247)
                __builtin_trap();
        }
    }
    return 0;
}
