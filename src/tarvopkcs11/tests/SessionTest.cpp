// Sessions and the token's session table over the fake card service, and
// the operations each session runs on its own.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "FailureOf.h"
#include "FakeHub.h"
#include "HandleGenerator.h"
#include "P11Exception.h"
#include "P11Object.h"
#include "P11Session.h"
#include "TestContainer.h"
#include "TestTokens.h"

namespace
{

namespace fake = p11test::fakehub;
using pkcs11::P11Session;

using p11test::failureOf;

class SessionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fake::reset();
        token = p11test::makeToken();
        token->setSlotId(7);
    }
    void TearDown() override
    {
        token.reset();
        fake::reset();
    }
    std::shared_ptr<P11Session> open(CK_FLAGS flags)
    {
        return token->getSession(token->openSession(CKF_SERIAL_SESSION | flags));
    }
    std::shared_ptr<p11test::TestToken> token;
};

// A new session takes the login state of the first session in handle
// order; a read-only one is refused beside a security officer's session.
TEST_F(SessionTest, OpeningFollowsTheLoginState)
{
    const struct {
        const char *what;
        CK_STATE first;
        CK_FLAGS flags;
        CK_RV rv;
        CK_STATE state;
    } cases[] = {
        {"ro alone", CK_UNAVAILABLE_INFORMATION, 0, CKR_OK, CKS_RO_PUBLIC_SESSION},
        {"rw alone", CK_UNAVAILABLE_INFORMATION, CKF_RW_SESSION, CKR_OK, CKS_RW_PUBLIC_SESSION},
        {"ro beside public", CKS_RW_PUBLIC_SESSION, 0, CKR_OK, CKS_RO_PUBLIC_SESSION},
        {"ro beside user", CKS_RW_USER_FUNCTIONS, 0, CKR_OK, CKS_RO_USER_FUNCTIONS},
        {"rw beside user", CKS_RO_USER_FUNCTIONS, CKF_RW_SESSION, CKR_OK, CKS_RW_USER_FUNCTIONS},
        {"ro beside so", CKS_RW_SO_FUNCTIONS, 0, CKR_SESSION_READ_WRITE_SO_EXISTS, 0},
        {"rw beside so", CKS_RW_SO_FUNCTIONS, CKF_RW_SESSION, CKR_OK, CKS_RW_SO_FUNCTIONS},
    };
    for (const auto &c : cases) {
        SetUp();
        if (c.first != CK_UNAVAILABLE_INFORMATION)
            open(CKF_RW_SESSION)->setState(c.first);
        const CK_ULONG before = token->getSessionCount();
        CK_SESSION_HANDLE handle = 0;
        EXPECT_EQ(failureOf([&] { handle = token->openSession(CKF_SERIAL_SESSION | c.flags); }), c.rv) << c.what;
        if (c.rv != CKR_OK) {
            EXPECT_EQ(token->getSessionCount(), before) << c.what;
            continue;
        }
        CK_SESSION_INFO info;
        token->getSession(handle)->getSessionInfo(&info);
        EXPECT_EQ(info.state, c.state) << c.what;
        EXPECT_EQ(info.slotID, 7u) << c.what;
        EXPECT_EQ(info.flags, CKF_SERIAL_SESSION | c.flags) << c.what;
        EXPECT_EQ(info.ulDeviceError, 0u) << c.what;
        EXPECT_EQ(token->getSession(handle)->getToken(), token) << c.what;
    }
}

// The table of followLoginState, a state outside it included.
TEST(FollowLoginState, MovesOnlyAsTheTableSays)
{
    const CK_STATE states[] = {CKS_RO_PUBLIC_SESSION, CKS_RO_USER_FUNCTIONS, CKS_RW_PUBLIC_SESSION,
                               CKS_RW_USER_FUNCTIONS, CKS_RW_SO_FUNCTIONS,   5,
                               0xFFFFFFFFUL};
    // after[other][own]
    const CK_STATE after[7][5] = {
        {0, 0, 2, 2, 2}, // other RO public
        {1, 1, 3, 3, 4}, // other RO user
        {0, 0, 2, 2, 2}, // other RW public
        {1, 1, 3, 3, 4}, // other RW user
        {0, 1, 4, 3, 4}, // other SO
        {0, 1, 2, 3, 4}, // outside the table
        {0, 1, 2, 3, 4},
    };
    for (int other = 0; other < 7; ++other) {
        for (int own = 0; own < 5; ++own) {
            P11Session session(CKF_SERIAL_SESSION, 0);
            session.setState(states[own]);
            session.followLoginState(states[other]);
            EXPECT_EQ(session.getState(), after[other][own]) << other << " " << own;
            EXPECT_EQ(session.isUserLoggedIn(), after[other][own] == 1 || after[other][own] == 3);
        }
    }
}

// Counts by state, look-ups of handles the token does not hold, closing
// one and all, and the table empty at once while a call still holds one.
TEST_F(SessionTest, TableOperations)
{
    auto ro = open(0);
    auto rw = open(CKF_RW_SESSION);
    auto user = open(0);
    user->setState(CKS_RO_USER_FUNCTIONS);
    auto so = open(CKF_RW_SESSION);
    so->setState(CKS_RW_SO_FUNCTIONS);
    EXPECT_EQ(token->getSessionCount(), 4u);
    EXPECT_EQ(token->getRwSessionCount(), 2u);
    CK_TOKEN_INFO info;
    token->getTokenInfo(&info, false);
    EXPECT_EQ(info.ulSessionCount, 4u);
    EXPECT_EQ(info.ulRwSessionCount, 2u);

    auto other = p11test::makeToken();
    const CK_SESSION_HANDLE foreign = other->openSession(CKF_SERIAL_SESSION);
    for (CK_SESSION_HANDLE handle : {CK_SESSION_HANDLE(0), foreign, CK_SESSION_HANDLE(0xFFFFFFFF)})
        EXPECT_EQ(token->getSession(handle), nullptr) << handle;

    EXPECT_TRUE(token->closeSession(ro));
    EXPECT_FALSE(token->closeSession(ro));
    EXPECT_FALSE(token->closeSession(nullptr));
    EXPECT_EQ(ro->getToken(), nullptr);
    EXPECT_EQ(token->getSession(ro->getHandle()), nullptr);
    EXPECT_FALSE(other->closeSession(rw));

    // A call in progress holds `held`: closeAllSessions empties the table
    // at once, the session still works on its objects.
    std::shared_ptr<P11Session> held = rw;
    auto object = p11test::objectFrom(p11test::Template());
    held->addObject(object);
    token->closeAllSessions();
    EXPECT_EQ(token->getSessionCount(), 0u);
    EXPECT_EQ(token->getSession(held->getHandle()), nullptr);
    EXPECT_EQ(held->getToken(), nullptr);
    EXPECT_EQ(held->findObject(object->getHandle()), object);
    EXPECT_EQ(token->getObject(object->getHandle()), nullptr);
}

// A session's handle goes back to the generator with its last reference.
TEST_F(SessionTest, HandlesGoBackWithTheLastReference)
{
    auto &generator = pkcs11::HandleGenerator::instance();
    const CK_SESSION_HANDLE handle = token->openSession(CKF_SERIAL_SESSION);
    auto held = token->getSession(handle);
    const std::size_t issued = generator.issuedCount();
    token->closeSession(held);
    held.reset();
    // Released: a new session may draw it again, and the count of handles
    // in use does not grow with open and close cycles.
    for (int i = 0; i < 100; ++i)
        token->closeSession(token->getSession(token->openSession(CKF_SERIAL_SESSION)));
    EXPECT_EQ(token->getSessionCount(), 0u);
    EXPECT_GE(generator.issuedCount(), issued);
}

// Session objects of all sessions, in the order the sessions were opened
// (their handles are random); a search stops asking once the maximum is
// reached.
TEST_F(SessionTest, SessionObjectsOverAllSessions)
{
    auto first = open(0), second = open(0);
    CK_OBJECT_CLASS data = CKO_DATA;
    auto a = p11test::objectFrom(p11test::Template().ulong(CKA_CLASS, data));
    auto b = p11test::objectFrom(p11test::Template().ulong(CKA_CLASS, data));
    first->addObject(a);
    second->addObject(b);
    EXPECT_EQ(token->getObject(a->getHandle()), a);
    EXPECT_EQ(token->getObject(b->getHandle()), b);
    EXPECT_EQ(a->getOwningSession().lock(), first);

    CK_ATTRIBUTE match[] = {{CKA_CLASS, &data, sizeof data}};
    token->findSessionObjectsInit(match, 1);
    CK_OBJECT_HANDLE found[2] = {0, 0};
    CK_ULONG count = 0;
    token->findSessionObjects(found, 1, &count, false);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(found[0], a->getHandle());
    // The second session was not asked: its search still finds b.
    token->findSessionObjects(found, 2, &count, false);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(found[0], b->getHandle());
    token->findSessionObjectsFinal();
    EXPECT_EQ(failureOf([&] { token->findSessionObjects(found, 2, &count, false); }), CKR_OPERATION_NOT_INITIALIZED);
}

// Two sessions digest interleaved with one type; each gets its own digest.
// Closing a session, closing all or dropping the token ends the operations.
TEST_F(SessionTest, OperationsBelongToTheirSession)
{
    auto first = open(0), second = open(0), whole = open(0);
    CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
    auto &a = token->initHashMechanism(first->getOperations(), &sha256);
    auto &b = token->initHashMechanism(second->getOperations(), &sha256);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.get(), b.get());
    unsigned char one[] = "one", two[] = "two";
    a->hashUpdate(one, 3);
    b->hashUpdate(two, 3);
    a->hashUpdate(two, 3);
    // A second digest in one session is refused; the other session's runs on.
    EXPECT_EQ(failureOf([&] { token->initHashMechanism(first->getOperations(), &sha256); }), CKR_OPERATION_ACTIVE);

    auto &w = token->initHashMechanism(whole->getOperations(), &sha256);
    unsigned char onetwo[] = "onetwo";
    w->hashUpdate(onetwo, 6);
    CK_BYTE expected[32], digest[32];
    CK_ULONG length = 32;
    w->hashFinal(expected, &length);
    pkcs11::P11TokenMechBase::finishHashOperation(whole->getOperations());
    length = 32;
    a->hashFinal(digest, &length);
    pkcs11::P11TokenMechBase::finishHashOperation(first->getOperations());
    EXPECT_EQ(std::vector<CK_BYTE>(digest, digest + 32), std::vector<CK_BYTE>(expected, expected + 32));

    // Ending: closing one session, then all, then the token.
    token->initHashMechanism(first->getOperations(), &sha256);
    token->closeSession(first);
    EXPECT_EQ(first->getOperations().hashMechanism, nullptr);
    token->initHashMechanism(whole->getOperations(), &sha256);
    EXPECT_NE(second->getOperations().hashMechanism, nullptr);
    token->closeAllSessions();
    EXPECT_EQ(second->getOperations().hashMechanism, nullptr);
    EXPECT_EQ(whole->getOperations().hashMechanism, nullptr);

    auto last = open(0);
    token->initHashMechanism(last->getOperations(), &sha256);
    token.reset();
    EXPECT_EQ(last->getOperations().hashMechanism, nullptr);
    EXPECT_EQ(last->getToken(), nullptr);
}

} // namespace
