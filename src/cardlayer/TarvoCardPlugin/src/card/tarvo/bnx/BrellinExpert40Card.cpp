/*
 * Passes the channel, ATR bytes and CPLC to AbstractBrellinExpertCard under the name
 * BrellinExpert40 and adds no behaviour.
 */
#include "card/tarvo/bnx/BrellinExpert40Card.h"

namespace card
{
namespace tarvo
{
namespace bnx
{

BrellinExpert40Card::BrellinExpert40Card(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc)
    : AbstractBrellinExpertCard(channel, atrBytes, cplc, "BrellinExpert40")
{
}

BrellinExpert40Card::~BrellinExpert40Card() = default;

} // namespace bnx
} // namespace tarvo
} // namespace card
