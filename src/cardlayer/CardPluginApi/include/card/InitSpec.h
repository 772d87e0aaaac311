#ifndef CARD_INITSPEC_H
#define CARD_INITSPEC_H

namespace card
{

// Personalisation parameters of a card; defined with the card initialisation.
class InitSpec;

} // namespace card

#endif
