/*
 * Passes the channel, ATR bytes and CPLC to AbstractBrellinExpertCard under the name
 * BrellinExpert50 and adds no behaviour.
 */
#include "card/tarvo/bnx/BrellinExpert50Card.h"

namespace card
{
namespace tarvo
{
namespace bnx
{

BrellinExpert50Card::BrellinExpert50Card(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc)
    : AbstractBrellinExpertCard(channel, atrBytes, cplc, "BrellinExpert50")
{
}

BrellinExpert50Card::~BrellinExpert50Card() = default;

} // namespace bnx
} // namespace tarvo
} // namespace card
