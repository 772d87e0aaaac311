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
#include "card/tarvo/bnx/BNXCardService.h"
#include "card/tarvo/bnx/BrellinExpert31Card.h"
#include "card/tarvo/bnx/BrellinExpert32Card.h"
#include "card/tarvo/bnx/BrellinExpert40Card.h"
#include "card/tarvo/bnx/BrellinExpert50Card.h"
#include "card/tarvo/bnx/BrellinExpert51Card.h"
#include "card/tarvo/bnx/BrellinExpert60Card.h"
#include "card/tarvo/bnx/BrellinExpert64KCard.h"
#include "card/tarvo/halcyte/Halcyte30Card.h"
#include "card/tarvo/halcyte/Halcyte30CardService.h"
#include "card/tarvo/halcyte/Halcyte31Card.h"
#include "card/tarvo/halcyte/Halcyte32Card.h"
#include "card/tarvo/halcyte/Halcyte33Card.h"
#include "card/tarvo/halcyte/Halcyte3xCardService.h"
#include "card/unknown/UnknownJavaCard.h"
#include "card/unknown/UnknownPIVCard.h"

namespace card
{

namespace
{

std::map<std::string, CardCreator> buildCardCreators()
{
    using namespace gemalto;
    using namespace oberthur;
    std::map<std::string, CardCreator> creators;
    using namespace tarvo::halcyte;
    creators.emplace("Halcyte30", createServedCard<Halcyte30Card, Halcyte30CardService>);
    creators.emplace("Halcyte31", createServedCard<Halcyte31Card, Halcyte30CardService>);
    creators.emplace("Halcyte32", createServedCard<Halcyte32Card, Halcyte3xCardService>);
    creators.emplace("Halcyte33", createServedCard<Halcyte33Card, Halcyte3xCardService>);

    using namespace tarvo::bnx;
    creators.emplace("BrellinExpert64K", createServedCard<BrellinExpert64KCard, BNXCardService>);
    creators.emplace("BrellinExpert31", createServedCard<BrellinExpert31Card, BNXCardService>);
    creators.emplace("BrellinExpert32", createServedCard<BrellinExpert32Card, BNXCardService>);
    creators.emplace("BrellinExpert40", createServedCard<BrellinExpert40Card, BNXCardService>);
    creators.emplace("BrellinExpert50", createServedCard<BrellinExpert50Card, BNXCardService>);
    creators.emplace("BrellinExpert51", createServedCard<BrellinExpert51Card, BNXCardService>);
    creators.emplace("BrellinExpert60", createServedCard<BrellinExpert60Card, BNXCardService>);

    creators.emplace("CyberflexAccess64K", createServedCard<CyberflexAccess64KCard, GemaltoCardService>);
    creators.emplace("GemCombiXpressoR4", createServedCard<GemCombiXpressoR4Card, GemaltoCardService>);
    creators.emplace("GemXpressoPro64K", createServedCard<GemXpressoPro64KCard, GemaltoCardService>);
    creators.emplace("Cryptoflex", createServedCard<CryptoflexCard, GemaltoCardService>);
    creators.emplace("TOPDMGX4", createServedCard<TOPDMGX4Card, GemaltoCardService>);
    creators.emplace("CosmopolIC64K", createServedCard<CosmopolIC64KCard, OberthurCardService>);
    creators.emplace("Galactic", createServedCard<GalacticCard, OberthurCardService>);
    creators.emplace("IDOneCosmo", createServedCard<IDOneCosmoCard, OberthurCardService>);
    creators.emplace("UnknownPIVCard", createServedCard<unknown::UnknownPIVCard, OberthurCardService>);
    creators.emplace("Unknown JavaCard", createServedCard<unknown::UnknownJavaCard, BNXCardService>);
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
