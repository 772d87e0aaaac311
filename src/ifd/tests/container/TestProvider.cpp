// A reader provider for the container tests. Each built variant breaks the
// contract in one way, chosen by TEST_PROVIDER_BEHAVIOUR; every call it gets
// is noted in the journal under TEST_PROVIDER_NAME.
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "qvtest/Journal.h"
#include "ifd/plugin/ITerminalFactory.h"

#define BEHAVIOUR_OK 0
#define BEHAVIOUR_NO_DESTROY 1
#define BEHAVIOUR_NO_CREATE 2
#define BEHAVIOUR_CREATE_NULL 3
#define BEHAVIOUR_CREATE_THROWS 4
#define BEHAVIOUR_INIT_THROWS 5
#define BEHAVIOUR_FINALIZE_THROWS 6

#define TEST_EXPORT extern "C" __attribute__((visibility("default")))

IFDTEST_JOURNAL_LIFETIME(TEST_PROVIDER_NAME)

namespace
{

void note(const std::string &what)
{
    qvtest::journal(std::string(TEST_PROVIDER_NAME) + " " + what);
}

// The exception type lives in this library only: the host must be done with
// it before the library goes.
class ProviderFailure : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class TestTerminal final : public ifd::plugin::ITerminal
{
public:
    explicit TestTerminal(const std::string &name) : m_name(name) {}
    ~TestTerminal() override { note("destroy terminal " + m_name); }
    void cancel() override {}
    ifd::plugin::IConnectionChannel *openChannel(unsigned, bool, bool) override { return nullptr; }
    const std::string &getProperty(ifd::plugin::IConnectionChannel *, const std::string &) override { return m_name; }
    const std::map<std::string, std::string> &getProperties(ifd::plugin::IConnectionChannel *) const override
    {
        return m_properties;
    }
    unsigned getSlotCount() override { return 1; }
    unsigned long getState(unsigned, unsigned long state, bool) const override { return state; }
    bool allowsConcurrentChannels() override { return false; }

private:
    std::string m_name;
    std::map<std::string, std::string> m_properties;
};

class TestFactory final : public ifd::plugin::ITerminalFactory
{
public:
    ~TestFactory() override { note("destroy factory"); }
    ifd::plugin::ITerminal *createTerminal(const std::string &name) override { return new TestTerminal(name); }
    const std::string &getType() override { return m_type; }
    std::vector<std::string> listTerminalNames() const override { return {"Reader A", "Reader B"}; }
    void initialize() override
    {
        note("initialize");
        if (TEST_PROVIDER_BEHAVIOUR == BEHAVIOUR_INIT_THROWS)
            throw ProviderFailure("initialize");
    }
    void activate() override { note("activate"); }
    void suspend() override { note("suspend"); }
    void finalize() override
    {
        note("finalize");
        if (TEST_PROVIDER_BEHAVIOUR == BEHAVIOUR_FINALIZE_THROWS)
            throw ProviderFailure("finalize");
    }
    void cancel() override { note("cancel"); }

private:
    std::string m_type = "TEST";
};

} // namespace

#if TEST_PROVIDER_BEHAVIOUR != BEHAVIOUR_NO_CREATE
TEST_EXPORT ifd::plugin::ITerminalFactory *CreateFactory()
{
    note("create factory");
    if (TEST_PROVIDER_BEHAVIOUR == BEHAVIOUR_CREATE_NULL)
        return nullptr;
    if (TEST_PROVIDER_BEHAVIOUR == BEHAVIOUR_CREATE_THROWS)
        throw ProviderFailure("create");
    return new TestFactory();
}
#endif

#if TEST_PROVIDER_BEHAVIOUR != BEHAVIOUR_NO_DESTROY
TEST_EXPORT void DestroyObject(ifd::plugin::PluginBaseObject *object)
{
    delete object;
}
#endif
