/*
 * Refuses the operations defined here by throwing a FrameworkException with
 * API_INAPPROPRIATE_PROTOCOL_FOR_ACTION. Each method goes straight to the one helper, so no
 * argument is looked at and nothing is sent on the channel. Callers get the same code whichever
 * operation they try.
 */
#include "iso24727/application/StandInApplication.h"

#include "iso24727/FrameworkException.h"
#include "iso24727/Iso24727Types.h"

namespace iso24727
{
namespace application
{

namespace
{
// Must stay noreturn: createDid and getRandom have a result type but no return statement, and
// running off their end would be undefined behaviour. A change of the code here changes the answer
// of all methods below.
[[noreturn]] void refuse()
{
    ISO24727_RAISE(FrameworkException(API_INAPPROPRIATE_PROTOCOL_FOR_ACTION));
}
} // namespace

void StandInApplication::updateInfo(card::IChannel &, const boost::shared_ptr<ICardApplicationInfo> &) const
{
    refuse();
}

void StandInApplication::deleteDid(card::IChannel &, const boost::shared_ptr<IDifferentialIdentity> &)
{
    refuse();
}

boost::shared_ptr<IDifferentialIdentity> StandInApplication::createDid(const std::string &, const std::string &,
                                                                       const std::vector<qv::Buffer> &,
                                                                       const std::string &, const qv::Buffer &,
                                                                       card::IChannel &) const
{
    refuse();
}

void StandInApplication::writeDid(card::IChannel &, const boost::shared_ptr<IDifferentialIdentity> &)
{
    refuse();
}

void StandInApplication::init(card::IChannel &, const qv::Buffer &, const qv::Buffer &, const std::string &)
{
    refuse();
}

void StandInApplication::reset(card::IChannel &, const qv::Buffer &)
{
    refuse();
}

void StandInApplication::loadApplet(card::IChannel &, const std::string &, const std::string &, const std::string &,
                                    const std::string &, const std::vector<std::string> &)
{
    refuse();
}

void StandInApplication::deleteApplet(card::IChannel &, const std::string &, const std::string &, const std::string &)
{
    refuse();
}

void StandInApplication::deleteMF(card::IChannel &)
{
    refuse();
}

qv::Buffer StandInApplication::getRandom(card::IChannel &, unsigned short)
{
    refuse();
}

} // namespace application
} // namespace iso24727
