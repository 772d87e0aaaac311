#ifndef CARD_JAVACARD_CPLCDESCRIPTION_H
#define CARD_JAVACARD_CPLCDESCRIPTION_H

#include <string>

#include "card/AbstractCard.h"
#include "card/IChannel.h"
#include "card/javacard/gp/AbstractGlobalPlatformCard.h"
#include "qv/Buffer.h"

namespace card
{
namespace javacard
{

// The value of the CPLC object 9F7F read with GET DATA; empty when the
// answer holds no such object.
qv::Buffer readCplc(const gp::AbstractGlobalPlatformCard &card, IChannel &channel);

// Serial number (IC fabricator, IC batch identifier, IC serial number),
// chip fabricator, chip batch and manufacturer from CPLC data; fewer than
// 42 bytes change nothing.
void describeFromCplc(AbstractCard &card, const qv::Buffer &cplc);

// The description a maker's Java card model starts from: the model name,
// the channel's protocol, PINs of 1 to 127 bytes, then the CPLC data. An
// empty cplc makes the card select its card manager and read the CPLC data;
// a card that cannot give it keeps the default description.
void describeModel(gp::AbstractGlobalPlatformCard &card, IChannel &channel, const qv::Buffer &cplc,
                   const std::string &model);

} // namespace javacard
} // namespace card

#endif
