#ifndef CARD_TARVO_BNX_SM_ENGINETESTSUPPORT_H
#define CARD_TARVO_BNX_SM_ENGINETESTSUPPORT_H

#include <deque>

#include "card/javacard/gp/AbstractGlobalPlatformCard.h"
#include "card/tarvo/bnx/sm/GPSecureMessagingEngine.h"

namespace card
{
namespace tarvo
{
namespace bnx
{
namespace sm
{
namespace testing
{

class GpTestCard final : public javacard::gp::AbstractGlobalPlatformCard
{
public:
    GpTestCard() : AbstractGlobalPlatformCard(qv::Buffer::fromHex("3B8080010101")) {}
};

// Opens the engine's internal operations to the tests and lets them choose
// the host challenges (random ones once the chosen ones run out).
class SeamEngine final : public GPSecureMessagingEngine
{
public:
    using GPSecureMessagingEngine::GPSecureMessagingEngine;

    mutable std::deque<qv::Buffer> challenges;

    using GPSecureMessagingEngine::calculateCardAuthenticationCryptogram;
    using GPSecureMessagingEngine::calculateHostAuthenticationCryptogram;
    using GPSecureMessagingEngine::chainingValue;
    using GPSecureMessagingEngine::currentKeyVersion;
    using GPSecureMessagingEngine::deriveSessionKeys;
    using GPSecureMessagingEngine::encryptIcv;
    using GPSecureMessagingEngine::kdfInCounterMode;
    using GPSecureMessagingEngine::option;
    using GPSecureMessagingEngine::sessionCMac;
    using GPSecureMessagingEngine::sessionDek;
    using GPSecureMessagingEngine::sessionEnc;
    using GPSecureMessagingEngine::sessionRMac;
    using GPSecureMessagingEngine::staticDekKey;
    using GPSecureMessagingEngine::staticEncKey;
    using GPSecureMessagingEngine::staticMacKey;

protected:
    qv::Buffer newHostChallenge() const override
    {
        if (challenges.empty())
            return GPSecureMessagingEngine::newHostChallenge();
        qv::Buffer next = challenges.front();
        challenges.pop_front();
        return next;
    }
};

} // namespace testing
} // namespace sm
} // namespace bnx
} // namespace tarvo
} // namespace card

#endif
