/*
 * Passes the channel, ATR bytes and CPLC to AbstractBrellinExpertCard under the name
 * BrellinExpert31 and adds no behaviour.
 */
#include "card/tarvo/bnx/BrellinExpert31Card.h"

namespace card
{
namespace tarvo
{
namespace bnx
{

BrellinExpert31Card::BrellinExpert31Card(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc)
    : AbstractBrellinExpertCard(channel, atrBytes, cplc, "BrellinExpert31")
{
}

BrellinExpert31Card::~BrellinExpert31Card() = default;

} // namespace bnx
} // namespace tarvo
} // namespace card
