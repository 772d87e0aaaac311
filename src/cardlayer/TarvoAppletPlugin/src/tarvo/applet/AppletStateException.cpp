#include "tarvo/applet/AppletStateException.h"

namespace card
{

const char *AppletStateException::what() const noexcept
{
    return "invalid applet state";
}

} // namespace card
