#ifndef TARVOPKCS11_P11SESSION_H
#define TARVOPKCS11_P11SESSION_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "P11ObjectSearchBase.h"
#include "P11TokenMechBase.h"
#include "Pkcs11Types.h"

namespace pkcs11
{

class P11Token;

// One PKCS#11 session: its session objects, its state and its own running
// operations. The token's table holds it; it refers to its token weakly.
// Its handle comes from the handle generator and goes back when the last
// reference goes.
class P11Session : public P11ObjectSearchBase, public std::enable_shared_from_this<P11Session>
{
public:
    P11Session(CK_FLAGS flags, CK_SLOT_ID slotId);
    P11Session(const P11Session &) = delete;
    P11Session &operator=(const P11Session &) = delete;
    ~P11Session() override;

    CK_SESSION_HANDLE getHandle() const { return handle_; }
    CK_FLAGS getFlags() const { return flags_; }
    CK_STATE getState() const { return state_; }
    void setState(CK_STATE state) { state_ = state; }
    void getSessionInfo(CK_SESSION_INFO_PTR info) const;

    std::shared_ptr<P11Token> getToken() const;
    // Links the session to the token (or to none); the token's table
    // follows. False when the link was already so.
    bool setToken(const std::shared_ptr<P11Token> &token);

    // Moves the state after another session of the token logged in or out.
    void followLoginState(CK_STATE otherState);
    bool isUserLoggedIn() const;

    void addObject(const std::shared_ptr<P11Object> &object) override;
    void removeObject(const std::shared_ptr<P11Object> &object) override;
    // Session objects live only on the host: nothing to read.
    void refreshObjects(bool force) override;

    // The operations this session runs; used under the slot's lock.
    P11Operations &getOperations() { return operations_; }
    // The session's own search over the token's objects.
    SearchState &getTokenSearch() { return tokenSearch_; }
    // The session's own search over the session objects of all sessions of
    // its token, in the order the sessions were opened: the template, the
    // session whose objects are walked (0 before the first) and when it
    // was opened, and the place among them.
    struct SessionObjectSearch {
        std::shared_ptr<P11Object> searchTemplate;
        CK_SESSION_HANDLE session = 0;
        std::uint64_t opening = 0;
        SearchState state;
    };
    SessionObjectSearch &getSessionObjectSearch() { return sessionObjectSearch_; }
    // When the token took the session: its count of openings then.
    std::uint64_t getOpening() const { return opening_; }
    void setOpening(std::uint64_t opening) { opening_ = opening; }

private:
    std::weak_ptr<P11Token> token_;
    std::atomic<CK_STATE> state_;
    const CK_FLAGS flags_;
    const CK_SLOT_ID slotId_;
    SearchState tokenSearch_;
    SessionObjectSearch sessionObjectSearch_;
    P11Operations operations_;
    const CK_SESSION_HANDLE handle_;
    std::atomic<std::uint64_t> opening_{0};
};

} // namespace pkcs11

#endif
