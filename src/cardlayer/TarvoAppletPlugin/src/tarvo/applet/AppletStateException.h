#ifndef TARVO_APPLET_APPLETSTATEEXCEPTION_H
#define TARVO_APPLET_APPLETSTATEEXCEPTION_H

#include "card/CardException.h"
#include "qv/Visibility.h"

namespace card
{

// The applet is not in the life-cycle state the operation needs.
class QV_VISIBLE AppletStateException : public CardException
{
public:
    const char *what() const noexcept override;
};

} // namespace card

#endif
