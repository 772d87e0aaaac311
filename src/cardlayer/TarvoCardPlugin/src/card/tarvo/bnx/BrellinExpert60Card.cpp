/*
 * Passes the channel, ATR bytes and CPLC to AbstractBrellinExpertCard under the name
 * BrellinExpert60 and adds no behaviour.
 */
#include "card/tarvo/bnx/BrellinExpert60Card.h"

namespace card
{
namespace tarvo
{
namespace bnx
{

BrellinExpert60Card::BrellinExpert60Card(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc)
    : AbstractBrellinExpertCard(channel, atrBytes, cplc, "BrellinExpert60")
{
}

BrellinExpert60Card::~BrellinExpert60Card() = default;

} // namespace bnx
} // namespace tarvo
} // namespace card
