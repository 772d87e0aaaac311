// A plug-in for the repository tests. The built variants differ in the
// interface the object implements (TEST_PLUGIN_KIND), the version they report
// and the one way each breaks the contract (TEST_PLUGIN_BEHAVIOUR). Every call
// is noted in the journal under TEST_PLUGIN_NAME.
#include <boost/property_tree/ptree.hpp>
#include <stdexcept>
#include <string>

#include "app/IApplicationPlugin.h"
#include "card/IAppletPlugin.h"
#include "card/ICardPlugin.h"
#include "plugin/Info.h"
#include "qvtest/Journal.h"
#include "qvtest/Named.h"

// Macros and not an enum, because #if compares them: the preprocessor replaces a name it does not
// know by 0, so enumerators would all look equal.
#define KIND_PLAIN 0
#define KIND_CARD 1
#define KIND_APPLET 2
#define KIND_APPLICATION 3
#define KIND_CARD_AND_APPLET 4

// These are compared in ordinary code, so each variant compiles all the branches and differs only
// in which one runs.
#define BEHAVIOUR_OK 0
#define BEHAVIOUR_NO_DESTROY_FUNCTION 1
#define BEHAVIOUR_NULL_OBJECT 2
#define BEHAVIOUR_INIT_PTREE 3
#define BEHAVIOUR_INIT_THROWS 4
#define BEHAVIOUR_QUERY_PTREE 5

IFDTEST_JOURNAL_LIFETIME(TEST_PLUGIN_NAME)

namespace
{

// The name, one blank, then the text. The repository tests cut off exactly that prefix:
// "test_card_plugin create #1" is read there as "create #1".
void note(const std::string &what)
{
    qvtest::journal(std::string(TEST_PLUGIN_NAME) + " " + what);
}

// Counts the objects constructed since the library was loaded and is not lowered on destruction,
// so a number is not given twice during one load.
int g_instances = 0;

// Lives in this library only: the host must be done with it before the
// library is unloaded.
class PluginFailure : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The quotes keep a missing value (none) apart from an empty one ('').
std::string shown(const boost::optional<std::string> &value)
{
    return value ? "'" + *value + "'" : "none";
}

#if TEST_PLUGIN_KIND == KIND_PLAIN
#define TEST_PLUGIN_BASES                                                                                              \
public                                                                                                                 \
    plugin::IPlugin
#elif TEST_PLUGIN_KIND == KIND_CARD
#define TEST_PLUGIN_BASES                                                                                              \
public                                                                                                                 \
    card::ICardPlugin
#elif TEST_PLUGIN_KIND == KIND_APPLET
#define TEST_PLUGIN_BASES                                                                                              \
public                                                                                                                 \
    card::IAppletPlugin
#elif TEST_PLUGIN_KIND == KIND_APPLICATION
#define TEST_PLUGIN_BASES                                                                                              \
public                                                                                                                 \
    app::IApplicationPlugin
#else
// Two interfaces in one object, for the library that is registered both as a card and as an
// applet.
#define TEST_PLUGIN_BASES                                                                                              \
public                                                                                                                 \
    card::ICardPlugin, public card::IAppletPlugin
#endif

// All variants implement INamed, so the tests can ask any object for its path whatever its kind.
class TestPlugin final : TEST_PLUGIN_BASES, public qvtest::INamed
{
public:
    TestPlugin() : m_number(++g_instances) { note("create #" + std::to_string(m_number)); }
    ~TestPlugin() override { note("destroy #" + std::to_string(m_number)); }

    void initialize(plugin::IContext &context) override
    {
        // The context is handed over only here, so the path is kept for path(), which is called
        // later on.
        m_path = context.getValue("plugin.path").value_or("");
        // Noted before either throw below, so the journal shows the call even when it fails. The
        // last lookup differs from "plugin.path" in case only and is expected to give none.
        note("initialize #" + std::to_string(m_number) + " path=" + shown(context.getValue("plugin.path")) +
             " conf=" + shown(context.getValue("plugin.conf")) + " other=" + shown(context.getValue("PLUGIN.PATH")));
        // The two failures differ in type: a Boost property tree error makes the host skip this
        // plug-in, while PluginFailure, unknown to the host, passes through the repository's
        // constructor as a std::runtime_error.
        if (TEST_PLUGIN_BEHAVIOUR == BEHAVIOUR_INIT_PTREE)
            throw boost::property_tree::ptree_bad_path("no such key", boost::property_tree::path("plugin.key"));
        if (TEST_PLUGIN_BEHAVIOUR == BEHAVIOUR_INIT_THROWS)
            throw PluginFailure("initialize failed");
    }
    void start() override {}
    void stop() override {}
    void finalize() override { note("finalize #" + std::to_string(m_number)); }
    std::string path() const override { return m_path; }
#if TEST_PLUGIN_KIND == KIND_CARD || TEST_PLUGIN_KIND == KIND_CARD_AND_APPLET
    boost::shared_ptr<card::ICard> createCard(card::IChannel &, const qv::Buffer &) override
    {
        return {};
    }
#endif
#if TEST_PLUGIN_KIND == KIND_APPLET || TEST_PLUGIN_KIND == KIND_CARD_AND_APPLET
    std::vector<boost::shared_ptr<card::IApplet>> getApplets(card::IChannel &,
                                                             const boost::shared_ptr<card::ICard> &) const override
    {
        return {};
    }
#endif
#if TEST_PLUGIN_KIND == KIND_APPLICATION
    std::vector<boost::shared_ptr<app::IApplication>> getApplications(const boost::shared_ptr<const card::ICard> &,
                                                                      const boost::shared_ptr<card::IApplet> &,
                                                                      card::IChannel &) const override
    {
        return {};
    }
    std::vector<boost::shared_ptr<app::IApplication>> getApplications(const boost::shared_ptr<const card::ICard> &,
                                                                      card::IChannel &) const override
    {
        return {};
    }
#endif

private:
    int m_number;
    std::string m_path;
};

// The caller owns the object and gives it back through destroyPlugin. The null variant makes no
// TestPlugin, so nothing is initialised, finalised or destroyed afterwards.
plugin::IPlugin *createPlugin()
{
    if (TEST_PLUGIN_BEHAVIOUR == BEHAVIOUR_NULL_OBJECT) {
        note("create null");
        return nullptr;
    }
    // Through the kind's interface, as the host uses it.
#if TEST_PLUGIN_KIND == KIND_CARD_AND_APPLET
    return static_cast<card::ICardPlugin *>(new TestPlugin());
#else
    return new TestPlugin();
#endif
}

// The object is deleted in the library that allocated it, so new and delete belong together.
void destroyPlugin(plugin::IPlugin *object)
{
    delete object;
}

} // namespace

// extern "C" keeps the symbol name as it is written, so the lookup of the descriptor's entry_point
// finds it; "queryPlugin" does not match. The visibility attribute exports it even in a build that
// hides symbols by default.
extern "C" __attribute__((visibility("default"))) void QueryPlugin(plugin::Info *info)
{
    // Thrown before info is filled in and before an object exists, so the journal holds just load
    // and unload.
    if (TEST_PLUGIN_BEHAVIOUR == BEHAVIOUR_QUERY_PTREE)
        throw boost::property_tree::ptree_error("query failed");
    info->major = TEST_PLUGIN_MAJOR;
    info->minor = TEST_PLUGIN_MINOR;
    info->create = createPlugin;
    // create is set even when destroy is not, and the host must refuse the pair before calling it:
    // the test expects no create line.
    info->destroy = TEST_PLUGIN_BEHAVIOUR == BEHAVIOUR_NO_DESTROY_FUNCTION ? nullptr : destroyPlugin;
}
