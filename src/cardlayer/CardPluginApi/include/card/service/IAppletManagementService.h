#ifndef CARD_SERVICE_IAPPLETMANAGEMENTSERVICE_H
#define CARD_SERVICE_IAPPLETMANAGEMENTSERVICE_H

#include "card/IBaseInterface.h"
#include "card/IChannel.h"
#include "qv/Buffer.h"
#include "qv/Visibility.h"

namespace card
{
namespace service
{

// Java Card package and applet management (service name
// "AppletManagementService").
class QV_VISIBLE IAppletManagementService : public virtual IBaseInterface
{
public:
    // The CAP file name is the bytes of its path; answers the package AID.
    virtual qv::Buffer loadPackage(IChannel &channel, const qv::Buffer &capFileName,
                                   const qv::Buffer &securityDomainAid) = 0;
    virtual void deletePackage(IChannel &channel, const qv::Buffer &packageAid) = 0;
    // The class AID and the install parameters may be empty; answers the
    // instance AID.
    virtual qv::Buffer installApplet(IChannel &channel, const qv::Buffer &capFileName, const qv::Buffer &classAid,
                                     const qv::Buffer &instanceAid, const qv::Buffer &installParameters,
                                     bool privileges) = 0;
    virtual void deleteApplet(IChannel &channel, const qv::Buffer &instanceAid) = 0;
    virtual void selectCardManager(IChannel &channel) = 0;
};

} // namespace service
} // namespace card

#endif
