#ifndef CARD_PLUGIN_CARDCREATORS_H
#define CARD_PLUGIN_CARDCREATORS_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "card/ICard.h"
#include "card/IChannel.h"
#include "qv/Buffer.h"

namespace card
{

// Builds the card object of one card type: the card class over the channel
// (which it may use while it is constructed, never afterwards), wrapped in
// the service of its family. cplc is what a GET DATA probe gave, or empty.
using CardCreator =
    boost::function<boost::shared_ptr<ICard>(IChannel &channel, const qv::Buffer &atr, const qv::Buffer &cplc)>;

// The creator of every row: the card class, then the service that takes it
// over as soon as its constructor starts (if that constructor fails, the card
// goes with its argument). The shared pointer is made for the service's own
// class so that its weak self link is set before anyone asks it for an
// interface.
template <class Card, class Service>
boost::shared_ptr<ICard> createServedCard(IChannel &channel, const qv::Buffer &atr, const qv::Buffer &cplc)
{
    std::unique_ptr<Card> card(new Card(channel, atr, cplc));
    boost::shared_ptr<Service> service(new Service(std::move(card)));
    return service;
}

// The creator registered under the card name (compared exactly), or null.
const CardCreator *findCardCreator(const std::string &name);

// Every registered card name, in the registry's order.
std::vector<std::string> cardCreatorNames();

} // namespace card

#endif
