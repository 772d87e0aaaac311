/*
 * Passes the channel, ATR bytes and CPLC to AbstractBrellinExpertCard under the name
 * BrellinExpert51 and adds no behaviour.
 */
#include "card/tarvo/bnx/BrellinExpert51Card.h"

namespace card
{
namespace tarvo
{
namespace bnx
{

BrellinExpert51Card::BrellinExpert51Card(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc)
    : AbstractBrellinExpertCard(channel, atrBytes, cplc, "BrellinExpert51")
{
}

BrellinExpert51Card::~BrellinExpert51Card() = default;

} // namespace bnx
} // namespace tarvo
} // namespace card
