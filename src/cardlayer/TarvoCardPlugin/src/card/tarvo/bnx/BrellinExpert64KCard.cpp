#include "card/tarvo/bnx/BrellinExpert64KCard.h"

#include "qv/ATR.h"

namespace card
{
namespace tarvo
{
namespace bnx
{

namespace
{

struct Configuration {
    const char *historicalBytes;
    const char *lifeCycle;
    bool flag1;
};

// Searched in order, the first match wins: the last two rows repeat the
// bytes of the first two and so never match.
const Configuration configurations[] = {
    {"8073002113574A544861314A00", "Config1", false},  {"8073002113574A544861314700", "Config2", false},
    {"8073002113574A544861314800", "Config3", false},  {"8073002113574A544861314B00", "Config4", true},
    {"8073002113574A544861314C00", "Config5", true},   {"8073002113574A544861314900", "Config8", true},
    {"8073002113574A544861314A00", "Config10", false}, {"8073002113574A544861314700", "Config11", false},
};

} // namespace

BrellinExpert64KCard::BrellinExpert64KCard(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc)
    : AbstractBrellinExpertCard(channel, atrBytes, cplc, "BrellinExpert64K")
{
    const qv::ATR parsed(atrBytes.data(), atrBytes.size());
    const qv::Buffer &historical = parsed.getHistoricalBytes();
    for (const Configuration &row : configurations) {
        if (qv::Buffer::fromHex(row.historicalBytes) == historical) {
            lifeCycle = row.lifeCycle;
            cardFlag1 = row.flag1;
            break;
        }
    }
}

BrellinExpert64KCard::~BrellinExpert64KCard() = default;

std::uint8_t BrellinExpert64KCard::manageChannel(IChannel &, bool, std::uint8_t) const
{
    return 0;
}

} // namespace bnx
} // namespace tarvo
} // namespace card
