// The token's session table.
#include <algorithm>
#include <vector>

#include "P11Exception.h"
#include "P11Session.h"
#include "P11Token.h"

namespace pkcs11
{

CK_SESSION_HANDLE P11Token::openSession(CK_FLAGS flags)
{
    auto session = std::make_shared<P11Session>(flags, slotId_);
    if ((tokenInfo_.flags & CKF_WRITE_PROTECTED) != 0)
        session->setState(CKS_RO_PUBLIC_SESSION);
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if ((flags & CKF_RW_SESSION) == 0) {
        for (const auto &entry : sessions_)
            if (entry.second->getState() == CKS_RW_SO_FUNCTIONS)
                P11_THROW(CKR_SESSION_READ_WRITE_SO_EXISTS);
    }
    const auto limited = [](CK_ULONG maximum) {
        return maximum != CK_EFFECTIVELY_INFINITE && maximum != CK_UNAVAILABLE_INFORMATION;
    };
    if (limited(tokenInfo_.ulMaxSessionCount) && tokenInfo_.ulMaxSessionCount <= getSessionCount())
        P11_THROW(CKR_SESSION_COUNT);
    if (limited(tokenInfo_.ulMaxRwSessionCount) && session->getState() == CKS_RW_PUBLIC_SESSION &&
        tokenInfo_.ulMaxRwSessionCount <= getRwSessionCount())
        P11_THROW(CKR_SESSION_COUNT);
    if (!sessions_.empty())
        session->followLoginState(sessions_.begin()->second->getState());
    addSession(session);
    // The sessions' connection, made now when the card can be had; else
    // the session's first card call makes it.
    try {
        connection();
    } catch (const P11Exception &) {
    }
    return session->getHandle();
}

bool P11Token::addSession(const std::shared_ptr<P11Session> &session)
{
    if (!session)
        return false;
    bool inserted = false;
    {
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        inserted = sessions_.emplace(session->getHandle(), session).second;
        if (inserted)
            session->setOpening(++openings_);
    }
    if (inserted)
        session->setToken(getSharedToken());
    return inserted;
}

bool P11Token::closeSession(const std::shared_ptr<P11Session> &session)
{
    if (!session)
        return false;
    bool removed = false;
    {
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        auto it = sessions_.find(session->getHandle());
        if (it != sessions_.end() && it->second == session) {
            sessions_.erase(it);
            removed = true;
        }
    }
    if (!removed)
        return false;
    session->setToken(nullptr);
    session->getOperations().endAll();
    return true;
}

void P11Token::closeAllSessions()
{
    SessionMap removed;
    {
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        removed.swap(sessions_);
    }
    for (auto &entry : removed) {
        entry.second->setToken(nullptr);
        entry.second->getOperations().endAll();
    }
}

std::shared_ptr<P11Session> P11Token::getSession(CK_SESSION_HANDLE handle) const
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    auto it = sessions_.find(handle);
    return it == sessions_.end() ? std::shared_ptr<P11Session>() : it->second;
}

CK_ULONG P11Token::getSessionCount() const
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return sessions_.size();
}

CK_ULONG P11Token::getRwSessionCount() const
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    CK_ULONG count = 0;
    for (const auto &entry : sessions_) {
        const CK_STATE state = entry.second->getState();
        if (state == CKS_RW_PUBLIC_SESSION || state == CKS_RW_USER_FUNCTIONS || state == CKS_RW_SO_FUNCTIONS)
            ++count;
    }
    return count;
}

std::shared_ptr<P11Object> P11Token::getObject(CK_OBJECT_HANDLE handle) const
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    for (const auto &entry : sessions_)
        if (auto object = entry.second->findObject(handle))
            return object;
    return std::shared_ptr<P11Object>();
}

std::vector<std::shared_ptr<P11Session>> P11Token::sessionsInOpeningOrder() const
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    std::vector<std::shared_ptr<P11Session>> sessions;
    sessions.reserve(sessions_.size());
    for (const auto &entry : sessions_)
        sessions.push_back(entry.second);
    std::sort(sessions.begin(), sessions.end(),
              [](const auto &a, const auto &b) { return a->getOpening() < b->getOpening(); });
    return sessions;
}

void P11Token::findSessionObjectsInit(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    for (const auto &entry : sessions_)
        entry.second->findObjectsInit(pTemplate, ulCount);
}

void P11Token::findSessionObjects(CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount,
                                  bool hidePrivate)
{
    if (pulObjectCount == nullptr || (phObject == nullptr && ulMaxObjectCount != 0))
        P11_THROW(CKR_ARGUMENTS_BAD);
    *pulObjectCount = 0;
    std::vector<CK_OBJECT_HANDLE> scratch(ulMaxObjectCount);
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    for (const auto &session : sessionsInOpeningOrder()) {
        if (*pulObjectCount >= ulMaxObjectCount)
            break;
        CK_ULONG found = 0;
        session->findObjects(scratch.data(), ulMaxObjectCount - *pulObjectCount, &found, hidePrivate);
        std::copy(scratch.begin(), scratch.begin() + found, phObject + *pulObjectCount);
        *pulObjectCount += found;
    }
}

void P11Token::findSessionObjectsFinal()
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    for (const auto &entry : sessions_)
        entry.second->findObjectsFinal();
}

} // namespace pkcs11
