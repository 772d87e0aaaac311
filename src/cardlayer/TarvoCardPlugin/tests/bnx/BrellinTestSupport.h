/*
 * Gives tests of the Brellin card service what they share: one factory per card model, a sample
 * CPLC, an ATR builder and a pass-through secure messaging object. A test can loop over models()
 * and call create with a channel, an ATR and a CPLC to get a service that already owns its card.
 * The ATR builder and the pass-through object stand apart from the table and can be combined with
 * any model in it.
 */
#ifndef TARVO_BRELLIN_TESTSUPPORT_H
#define TARVO_BRELLIN_TESTSUPPORT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "JavaCardTestSupport.h"
#include "card/IChannel.h"
#include "card/crypto/IAuthentication.h"
#include "card/tarvo/bnx/BNXCardService.h"
#include "card/tarvo/bnx/BrellinExpert31Card.h"
#include "card/tarvo/bnx/BrellinExpert32Card.h"
#include "card/tarvo/bnx/BrellinExpert40Card.h"
#include "card/tarvo/bnx/BrellinExpert50Card.h"
#include "card/tarvo/bnx/BrellinExpert51Card.h"
#include "card/tarvo/bnx/BrellinExpert60Card.h"
#include "card/tarvo/bnx/BrellinExpert64KCard.h"

namespace brellin_test
{

using Service = card::tarvo::bnx::BNXCardService;
using Factory = std::function<boost::shared_ptr<Service>(card::IChannel &, const qv::Buffer &, const qv::Buffer &)>;

// Builds card and service together, as the card registry does.
template <class Card> Factory make()
{
    // The card is constructed first and moves into the service, so the caller holds and releases
    // the service alone.
    return [](card::IChannel &channel, const qv::Buffer &atr, const qv::Buffer &cplc) {
        return boost::make_shared<Service>(std::make_unique<Card>(channel, atr, cplc));
    };
}

struct Model {
    const char *name;
    Factory create;
};

inline const std::vector<Model> &models()
{
    using namespace card::tarvo::bnx;
    // Built at the first call and then shared: as a local static of an inline function it is one
    // table for the whole program, and callers get a reference to it.
    static const std::vector<Model> all = {
        {"BrellinExpert31", make<BrellinExpert31Card>()},   {"BrellinExpert32", make<BrellinExpert32Card>()},
        {"BrellinExpert40", make<BrellinExpert40Card>()},   {"BrellinExpert50", make<BrellinExpert50Card>()},
        {"BrellinExpert51", make<BrellinExpert51Card>()},   {"BrellinExpert60", make<BrellinExpert60Card>()},
        {"BrellinExpert64K", make<BrellinExpert64KCard>()},
    };
    return all;
}

// IC fabricator 4790, IC batch identifier 0A1B, IC serial number 12345678,
// ICC manufacturer 1981.
const std::string brellinCplcHex = "4790"
                                   "5167"
                                   "4791"
                                   "2081"
                                   "3B00"
                                   "1234"
                                   "12345678"
                                   "0A1B"
                                   "5555"
                                   "6666"
                                   "1981"
                                   "7777"
                                   "8888"
                                   "9999"
                                   "AAAAAAAA"
                                   "BBBB"
                                   "CCCC"
                                   "DDDDDDDD";

// An ATR announcing T=1 with these historical bytes.
inline qv::Buffer atrWithHistoricalBytes(const std::string &historicalHex)
{
    const qv::Buffer historical = qv::Buffer::fromHex(historicalHex);
    qv::Buffer atr;
    atr.append(0x3B);
    // The high bit announces TD1 and the low four bits count the historical bytes, so at most 15
    // fit; 16 would spill into the bits that announce interface bytes.
    atr.append(static_cast<unsigned char>(0x80 | historical.size()));
    atr.append(0x01);
    atr.append(historical);
    unsigned char check = 0;
    // The check byte covers everything after the leading 3B, hence the start at 1. For the
    // historical bytes 4142 it is 82^01^41^42 = 80, giving 3B 82 01 41 42 80.
    for (std::size_t i = 1; i < atr.size(); ++i)
        check ^= atr.get(i);
    atr.append(check);
    return atr;
}

// Stands in for a secure channel: commands pass unchanged, but each leaves
// room for an eight-byte MAC.
class RoomOfAMac final : public card::crypto::IAuthentication
{
public:
    void doInitialization(card::IChannel &) override {}
    void init(const card::crypto::spec::IAuthenticationSpec &) override {}
    card::Apdu wrap(const card::IChannel &, const card::Apdu &apdu) const override { return apdu; }
    card::Response unwrap(const card::IChannel &, const card::Response &response) const override { return response; }
    // A caller that takes the overhead off a 255-byte data field is left with 247 bytes, although
    // wrap adds nothing.
    std::uint16_t getResponseOverhead() const override { return 8; }
    std::uint16_t getCommandOverhead() const override { return 8; }
};

} // namespace brellin_test

#endif
