/*
 * Passes the channel, ATR bytes and CPLC to AbstractBrellinExpertCard under the name
 * BrellinExpert32 and adds no behaviour.
 */
#include "card/tarvo/bnx/BrellinExpert32Card.h"

namespace card
{
namespace tarvo
{
namespace bnx
{

BrellinExpert32Card::BrellinExpert32Card(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc)
    : AbstractBrellinExpertCard(channel, atrBytes, cplc, "BrellinExpert32")
{
}

BrellinExpert32Card::~BrellinExpert32Card() = default;

} // namespace bnx
} // namespace tarvo
} // namespace card
