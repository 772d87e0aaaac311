#ifndef APP_IINTERCEPTIONCONTEXT_H
#define APP_IINTERCEPTIONCONTEXT_H

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "card/crypto/spec/IAuthenticationSpec.h"
#include "card/service/ICryptographyService.h"
#include "qv/Visibility.h"

namespace app
{

// What a secure-messaging scheme needs to start on a channel: its name, the
// parameter records to try in order and the card's cryptography service.
class QV_VISIBLE ISecureMessagingParams
{
public:
    virtual ~ISecureMessagingParams() = default;
    virtual const std::string &getSchemeName() const = 0;
    virtual const std::vector<boost::shared_ptr<card::crypto::spec::IAuthenticationSpec>> &
    getAuthenticationSpecs() const = 0;
    virtual boost::shared_ptr<card::service::ICryptographyService> getCryptographyService() const = 0;
};

// What a card application's interception hooks receive (the connection's
// channel).
class QV_VISIBLE IInterceptionContext
{
public:
    virtual ~IInterceptionContext() = default;
    virtual void setSecureMessagingParams(const boost::shared_ptr<ISecureMessagingParams> &params) = 0;
    // Makes the connection stop secure messaging when the operation ends.
    virtual void setCloseSecureMessaging(bool close) = 0;
    virtual bool isCloseSecureMessaging() const = 0;
    virtual void setAuxiliaryFlag(bool flag) = 0;
    virtual bool isSecureMessagingActive() const = 0;
};

} // namespace app

#endif
