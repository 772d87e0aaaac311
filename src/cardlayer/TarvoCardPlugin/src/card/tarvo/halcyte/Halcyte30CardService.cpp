#include "card/tarvo/halcyte/Halcyte30CardService.h"

#include <typeinfo>

#include "qv/Log.h"

namespace card
{
namespace tarvo
{
namespace halcyte
{

Halcyte30CardService::Halcyte30CardService(std::unique_ptr<AbstractHalcyte3xCard> ownedCard)
    : Halcyte3xCardService(std::move(ownedCard))
{
}

Halcyte30CardService::~Halcyte30CardService() = default;

void Halcyte30CardService::initialize(IChannel &channel, const InitSpec &spec)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    personalise(channel, spec, detail::Generation::Halcyte30);
}

} // namespace halcyte
} // namespace tarvo
} // namespace card
