#ifndef CARD_JAVACARD_CPLCDESCRIPTION_H
#define CARD_JAVACARD_CPLCDESCRIPTION_H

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

} // namespace javacard
} // namespace card

#endif
