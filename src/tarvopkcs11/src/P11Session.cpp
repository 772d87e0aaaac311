/*
 * Keeps a session's login state, its token link and the ownership of its session objects. setToken
 * stores the new link, then has the old token drop the session and the new one take it.
 * followLoginState carries another session's login or logout over to this one.
 */
#include "P11Session.h"

#include "HandleGenerator.h"
#include "P11Exception.h"
#include "P11Object.h"
#include "P11Token.h"

namespace pkcs11
{

P11Session::P11Session(CK_FLAGS flags, CK_SLOT_ID slotId)
    : state_((flags & CKF_RW_SESSION) != 0 ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION), flags_(flags),
      slotId_(slotId), handle_(HandleGenerator::instance().newHandle())
{
}

P11Session::~P11Session()
{
    // The operations end before the handle can be drawn again.
    operations_.endAll();
    HandleGenerator::release(handle_);
}

void P11Session::getSessionInfo(CK_SESSION_INFO_PTR info) const
{
    if (info == nullptr)
        P11_THROW(CKR_ARGUMENTS_BAD);
    info->slotID = slotId_;
    info->state = state_;
    info->flags = flags_;
    info->ulDeviceError = 0;
}

std::shared_ptr<P11Token> P11Session::getToken() const
{
    return token_.lock();
}

bool P11Session::setToken(const std::shared_ptr<P11Token> &token)
{
    const std::shared_ptr<P11Token> previous = token_.lock();
    if (previous == token)
        return false;
    // Stored before either token is called, so getToken already gives the new link during
    // closeSession and addSession.
    token_ = token;
    // Keeps the session alive when the old token's table held the last other reference.
    const std::shared_ptr<P11Session> self = shared_from_this();
    if (previous)
        previous->closeSession(self);
    if (token)
        token->addSession(self);
    return true;
}

void P11Session::followLoginState(CK_STATE otherState)
{
    const CK_STATE own = state_;
    switch (otherState) {
    case CKS_RW_SO_FUNCTIONS:
        // A read-only session has no SO state to move to and stays as it is.
        if (own == CKS_RW_PUBLIC_SESSION)
            state_ = CKS_RW_SO_FUNCTIONS;
        break;
    case CKS_RO_USER_FUNCTIONS:
    case CKS_RW_USER_FUNCTIONS:
        // The session keeps its own access kind: a CKS_RO_PUBLIC_SESSION told of
        // CKS_RW_USER_FUNCTIONS becomes CKS_RO_USER_FUNCTIONS.
        if (own == CKS_RO_PUBLIC_SESSION)
            state_ = CKS_RO_USER_FUNCTIONS;
        else if (own == CKS_RW_PUBLIC_SESSION)
            state_ = CKS_RW_USER_FUNCTIONS;
        break;
    case CKS_RO_PUBLIC_SESSION:
    case CKS_RW_PUBLIC_SESSION:
        if (own == CKS_RO_USER_FUNCTIONS)
            state_ = CKS_RO_PUBLIC_SESSION;
        else if (own == CKS_RW_USER_FUNCTIONS || own == CKS_RW_SO_FUNCTIONS)
            state_ = CKS_RW_PUBLIC_SESSION;
        break;
    default:
        break;
    }
}

bool P11Session::isUserLoggedIn() const
{
    const CK_STATE state = state_;
    return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS;
}

void P11Session::addObject(const std::shared_ptr<P11Object> &object)
{
    if (!object)
        P11_THROW(CKR_ARGUMENTS_BAD);
    // The owner is set before the insert, so a search cannot meet the object without it.
    object->setOwningSession(weak_from_this());
    insertObject(object);
}

void P11Session::removeObject(const std::shared_ptr<P11Object> &object)
{
    eraseObject(object);
}

void P11Session::refreshObjects(bool) {}

} // namespace pkcs11
