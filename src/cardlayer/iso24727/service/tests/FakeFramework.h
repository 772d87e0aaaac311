/*
 * Lets a test drive the entry points without a real framework or card. A test sets expectations on
 * the framework mock, has it hand out the connection mocks from its two connection getters, and
 * gives it to a swap object, which installs a getter that returns it. Calls that reach the
 * framework through that getter then land on the mocks, while the swap notes the flag of each
 * request. The swap has to exist before the first entry point call that should see the mock, and
 * has to outlive the last one.
 */
#ifndef ISO24727_SERVICE_TESTS_FAKEFRAMEWORK_H
#define ISO24727_SERVICE_TESTS_FAKEFRAMEWORK_H

// GoogleMock stand-ins for the framework and its connections, put behind the
// entry points through the framework getter.

#include <gmock/gmock.h>

#include "service/EntryFrame.h"

namespace entrytest
{

using namespace iso24727;
using namespace iso24727::service;

// Each method overrides one of the interface, so a changed signature there stops the build here.
// Without an action set, GoogleMock returns the default value: 0 for the handles of the open calls
// and a null pointer from the connection getters, so a test that goes on to use a connection must
// set both.
class MockFramework : public IEntryFramework
{
public:
    MOCK_METHOD(void, allocateRessources, (std::uint32_t, std::uint32_t), (override));
    MOCK_METHOD(void, releaseRessources, (std::uint32_t), (override));
    MOCK_METHOD(std::vector<std::string>, getCardApplicationPaths, (std::uint32_t, const std::vector<std::string> &),
                (override));
    MOCK_METHOD(unsigned long, openNotificationConnection, (std::uint32_t, const std::string &), (override));
    MOCK_METHOD(void, closeNotificationConnection, (std::uint32_t, unsigned long), (override));
    MOCK_METHOD(std::shared_ptr<INotificationConnection>, getNotificationConnection, (std::uint32_t, unsigned long),
                (override));
    MOCK_METHOD(unsigned long, openApplicationConnection,
                (std::uint32_t, const std::string &, bool, ConnectionShareability), (override));
    MOCK_METHOD(void, closeApplicationConnection, (std::uint32_t, unsigned long), (override));
    MOCK_METHOD(std::shared_ptr<IEntryApplicationConnection>, getApplicationConnection, (std::uint32_t, unsigned long),
                (override));
    MOCK_METHOD(std::vector<std::string>, getSupportedAlgorithms, (std::uint32_t, const std::string &), (override));
    // The result is move-only: an action that returns a ready object can give it away once, so
    // repeated calls need an action that builds a new one each time.
    MOCK_METHOD(std::unique_ptr<IObjectCapabilities>, getObjectCapabilities, (std::uint32_t, const std::string &),
                (override));
};

class MockApplicationConnection : public IEntryApplicationConnection
{
public:
    MOCK_METHOD(std::vector<std::string>, getApplicationList, (), (override));
    MOCK_METHOD(void, initApplication, (const qv::Buffer &, const qv::Buffer &, const std::string &), (override));
    MOCK_METHOD(void, clearApplication, (const qv::Buffer &), (override));
    MOCK_METHOD(std::vector<std::string>, getDataSetList, (), (override));
    MOCK_METHOD(void, selectDataSet, (const std::string &), (override));
    MOCK_METHOD(std::vector<std::string>, getDSIList, (), (override));
    MOCK_METHOD(void, createDSI, (const std::string &, const qv::Buffer &), (override));
    MOCK_METHOD(void, deleteDSI, (const std::string &), (override));
    MOCK_METHOD(void, writeDSIContents, (const std::string &, const qv::Buffer &), (override));
    MOCK_METHOD(qv::Buffer, getDSIContents, (const std::string &), (override));
    MOCK_METHOD(std::vector<std::string>, getDIDList, (const std::string &), (override));
    MOCK_METHOD(void, createDID,
                (const std::string &, const std::string &, const std::vector<qv::Buffer> &, const std::string &,
                 const qv::Buffer &),
                (override));
    // The results leave through the four non-const references; an action has to fill them, since
    // the default one leaves the caller's values as they were.
    MOCK_METHOD(void, getDIDContents, (const std::string &, std::string &, qv::Buffer &, std::string &, qv::Buffer &),
                (override));
    MOCK_METHOD(void, updateDID, (const std::string &, const std::vector<qv::Buffer> &, const qv::Buffer &),
                (override));
    MOCK_METHOD(void, deleteDID, (const std::string &), (override));
    // Returns false by default and leaves the last argument untouched, so a test of the successful
    // path sets both the result and the output.
    MOCK_METHOD(bool, authenticate, (const std::string &, const qv::Buffer &, qv::Buffer &), (override));
    MOCK_METHOD(void, deauthenticate, (const std::string &), (override));
    MOCK_METHOD(qv::Buffer, getACL, (int, const std::string &), (override));
    MOCK_METHOD(qv::Buffer, encipher, (const std::string &, const qv::Buffer &), (override));
    MOCK_METHOD(qv::Buffer, decipher, (const std::string &, const qv::Buffer &), (override));
    MOCK_METHOD(qv::Buffer, getRandom, (unsigned short), (override));
    MOCK_METHOD(qv::Buffer, sign, (const std::string &, const std::string &, const qv::Buffer &), (override));
    MOCK_METHOD(bool, verifySignature,
                (const std::string &, const std::string &, const qv::Buffer &, const qv::Buffer &), (override));
    MOCK_METHOD(qv::Buffer, executeAction, (const std::string &, const std::string &, const qv::Buffer &), (override));
    MOCK_METHOD(void, loadApplet,
                (const std::string &, const std::string &, const std::string &, const std::string &,
                 const std::vector<std::string> &),
                (override));
    MOCK_METHOD(void, deleteApplet, (const std::string &, const std::string &, const std::string &), (override));
    MOCK_METHOD(void, deleteMF, (), (override));
};

class MockNotificationConnection : public INotificationConnection
{
public:
    // The default false leaves the entry unfilled; a test that delivers an event needs an action
    // that writes it and returns true.
    MOCK_METHOD(bool, getNextEvent, (unsigned int, NotificationEntry &), (override));
};

// Puts a framework (or none) behind the entry points for one test and
// records every create flag the entry points asked with.
class FrameworkSwap
{
public:
    explicit FrameworkSwap(std::shared_ptr<IEntryFramework> framework) : m_framework(std::move(framework))
    {
        // The lambda holds this, so the object must stay where it is while installed. It returns
        // the same pointer whatever the flag, so a null framework stays null even when creation is
        // asked for. The vector has no lock: calls must not overlap.
        setFrameworkGetter([this](bool create) {
            m_creates.push_back(create);
            return m_framework;
        });
    }
    // Passes nullptr instead of putting an earlier getter back, so two swaps must not be alive
    // together.
    ~FrameworkSwap() { setFrameworkGetter(nullptr); }
    // In call order: a request with false and then one with true gives {false, true}. The
    // reference is valid only as long as the swap.
    const std::vector<bool> &creates() const { return m_creates; }

private:
    // Shared with the callers of the getter; GoogleMock checks a mock's expectations when its last
    // owner lets go.
    std::shared_ptr<IEntryFramework> m_framework;
    std::vector<bool> m_creates;
};

} // namespace entrytest

#endif
