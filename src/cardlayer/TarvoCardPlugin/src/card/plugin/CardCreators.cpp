#include "card/plugin/CardCreators.h"

#include <map>

#include "card/gemalto/CryptoflexCard.h"
#include "card/gemalto/CyberflexAccess64KCard.h"
#include "card/gemalto/GemCombiXpressoR4Card.h"
#include "card/gemalto/GemXpressoPro64KCard.h"
#include "card/gemalto/GemaltoCardService.h"
#include "card/gemalto/TOPDMGX4Card.h"
#include "card/oberthur/CosmopolIC64KCard.h"
#include "card/oberthur/GalacticCard.h"
#include "card/oberthur/IDOneCosmoCard.h"
#include "card/oberthur/OberthurCardService.h"
#include "card/unknown/UnknownJavaCard.h"
#include "card/unknown/UnknownPIVCard.h"

namespace card
{

namespace
{

// A card that serves itself: its own ICard face and self link.
template <class Card>
boost::shared_ptr<ICard> createSelfServed(IChannel &channel, const qv::Buffer &atr, const qv::Buffer &cplc)
{
    boost::shared_ptr<Card> card(new Card(channel, atr, cplc));
    return card;
}

std::map<std::string, CardCreator> buildCardCreators()
{
    using namespace gemalto;
    using namespace oberthur;
    std::map<std::string, CardCreator> creators;
    // The Halcyte family's four rows join with the Halcyte cards.

    // --- Brellin rows: they join with the Brellin cards and their service.
    // --- Until then "Unknown JavaCard" serves itself (see the last row).

    creators.emplace("CyberflexAccess64K", createServedCard<CyberflexAccess64KCard, GemaltoCardService>);
    creators.emplace("GemCombiXpressoR4", createServedCard<GemCombiXpressoR4Card, GemaltoCardService>);
    creators.emplace("GemXpressoPro64K", createServedCard<GemXpressoPro64KCard, GemaltoCardService>);
    creators.emplace("Cryptoflex", createServedCard<CryptoflexCard, GemaltoCardService>);
    creators.emplace("TOPDMGX4", createServedCard<TOPDMGX4Card, GemaltoCardService>);
    creators.emplace("CosmopolIC64K", createServedCard<CosmopolIC64KCard, OberthurCardService>);
    creators.emplace("Galactic", createServedCard<GalacticCard, OberthurCardService>);
    creators.emplace("IDOneCosmo", createServedCard<IDOneCosmoCard, OberthurCardService>);
    creators.emplace("UnknownPIVCard", createServedCard<unknown::UnknownPIVCard, OberthurCardService>);
    creators.emplace("Unknown JavaCard", createSelfServed<unknown::UnknownJavaCard>);
    return creators;
}

// Filled when the library is loaded and only read afterwards.
const std::map<std::string, CardCreator> cardCreators = buildCardCreators();

} // namespace

const CardCreator *findCardCreator(const std::string &name)
{
    const auto it = cardCreators.find(name);
    return it == cardCreators.end() ? nullptr : &it->second;
}

std::vector<std::string> cardCreatorNames()
{
    std::vector<std::string> names;
    for (const auto &entry : cardCreators)
        names.push_back(entry.first);
    return names;
}

} // namespace card
