#ifndef HALCYTE_TEST_HALCYTETESTSUPPORT_H
#define HALCYTE_TEST_HALCYTETESTSUPPORT_H

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ScriptedChannel.h"
#include "card/tarvo/halcyte/AbstractHalcyte3xCard.h"
#include "card/tarvo/halcyte/Halcyte30Card.h"
#include "card/tarvo/halcyte/Halcyte31Card.h"
#include "card/tarvo/halcyte/Halcyte32Card.h"
#include "card/tarvo/halcyte/Halcyte33Card.h"
#include "qv/Buffer.h"

namespace halcyte_test
{

using card::tarvo::halcyte::AbstractHalcyte3xCard;

inline qv::Buffer hex(const std::string &text)
{
    return qv::Buffer::fromHex(text);
}

// A BER-TLV object with a one-byte length.
inline std::string tlv(const std::string &tag, const std::string &value)
{
    char length[3];
    std::snprintf(length, sizeof length, "%02X", static_cast<unsigned>(value.size() / 2));
    return tag + length + value;
}

// An ATR without interface bytes around these historical bytes.
inline std::string atrWith(const std::string &historical)
{
    char t0[3];
    std::snprintf(t0, sizeof t0, "%02X", static_cast<unsigned>(historical.size() / 2));
    return std::string("3B") + t0 + historical;
}

// Compact data of one byte, then the status indicator 81 with life cycle 05.
const std::string completedAtr = atrWith("806101"
                                         "8105");

// The commands of the construction.
const std::string getDataCla00 = "00CADF2000";
const std::string getDataClaA0 = "A0CADF2000";
const std::string selectSerialFile = "00A4020C022F02";
const std::string readSerialFile = "00B0000000";

using Factory =
    std::function<std::unique_ptr<AbstractHalcyte3xCard>(card::IChannel &, const qv::Buffer &, const qv::Buffer &)>;

struct Model {
    const char *name;
    Factory create;
    bool extended; // 3.2 and 3.3
};

template <class Card>
std::unique_ptr<AbstractHalcyte3xCard> make(card::IChannel &channel, const qv::Buffer &atr, const qv::Buffer &id)
{
    return std::unique_ptr<AbstractHalcyte3xCard>(new Card(channel, atr, id));
}

inline const std::vector<Model> &models()
{
    using namespace card::tarvo::halcyte;
    static const std::vector<Model> all = {{"Halcyte30", make<Halcyte30Card>, false},
                                           {"Halcyte31", make<Halcyte31Card>, false},
                                           {"Halcyte32", make<Halcyte32Card>, true},
                                           {"Halcyte33", make<Halcyte33Card>, true}};
    return all;
}

inline const Model &model(const std::string &name)
{
    for (const Model &m : models())
        if (name == m.name)
            return m;
    throw std::invalid_argument(name);
}

// A card built from identification data, so that its construction sends
// only the two commands of EF 2F02.
inline std::unique_ptr<AbstractHalcyte3xCard> quietCard(const std::string &name)
{
    card::testing::ScriptedChannel channel;
    channel.expect(selectSerialFile, "6A82").expect(readSerialFile, "6A82");
    return model(name).create(channel, hex(completedAtr), hex("9F6803000000"));
}

} // namespace halcyte_test

#endif
