// A library that the look-up test loads with dlopen, standing for a card
// plug-in: objects and exceptions made here must keep their types in the host.
#include <boost/throw_exception.hpp>

#include "TestCardService.h"
#include "card/CardException.h"

#define MODULE_API extern "C" __attribute__((visibility("default")))

MODULE_API void makeTestCard(boost::shared_ptr<card::ICard> &card)
{
    card.reset(new card::testing::TestCardService());
}

MODULE_API void lookUpUnknown(const boost::shared_ptr<card::ICard> &card)
{
    card->getInterface("CardManagementService");
}

MODULE_API void throwInvalidData()
{
    BOOST_THROW_EXCEPTION(card::InvalidDataException() << card::tag_error_text("made in the module"));
}
