/*
 * Runs PluginRepository over a temporary directory that a test fills with copies of built plug-in
 * libraries and with XML descriptors, and checks what it hands out. The evidence is the lists from
 * getPlugins, the log lines, and a journal in which the test libraries note how they are loaded,
 * created, initialised and released. The files must be in place before the repository is
 * constructed, because construction reads the directory and initialises the plug-ins. Several
 * tests end the repository's life in an inner block, so that the journal read afterwards shows
 * what its destruction released and what a kept pointer still holds.
 */
#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <fstream>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app/IApplicationPlugin.h"
#include "card/IAppletPlugin.h"
#include "card/ICardPlugin.h"
#include "iso24727/management/plugin/PluginRepository.h"
#include "qvtest/CopyFile.h"
#include "qvtest/Journal.h"
#include "qvtest/Named.h"
#include "qvtest/TestEnvironment.h"

namespace fs = boost::filesystem;
using iso24727::management::plugin::PluginRepository;
using PluginList = std::vector<boost::shared_ptr<plugin::IPlugin>>;

namespace
{

const qvtest::Environment &g_environment = qvtest::environment();

// A refused plug-in is looked for under each of these, so that one filed under another type than
// its descriptor names would be noticed as well.
const char *const kTypes[] = {"card", "applet", "application"};

// The journal lines of one test library, without its name.
std::vector<std::string> journalOf(const std::string &library)
{
    // The blank belongs to the prefix: without it, the lines of a library whose name merely begins
    // with this one would be taken too.
    const std::string prefix = library + " ";
    std::vector<std::string> lines;
    for (const std::string &line : qvtest::readJournal()) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            lines.push_back(line.substr(prefix.size()));
    }
    return lines;
}

std::string pathOf(const boost::shared_ptr<plugin::IPlugin> &plugin)
{
    // A cross-cast from the plug-in interface to the test's own one. A null pointer or an object
    // without INamed gives "?", which equals no installed path, so the comparison fails instead of
    // crashing.
    auto named = dynamic_cast<qvtest::INamed *>(plugin.get());
    return named ? named->path() : "?";
}

// A library directory of the test's own, holding copies of the built test
// plug-ins and descriptors written by the test.
class PluginRepositoryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The tests compare whole journals and count log lines exactly, so lines left by an
        // earlier test would break them.
        qvtest::clearJournal();
        qvtest::Environment::clearLog();
    }

    std::string dir() const { return m_dir.path(); }

    // Copies the built library under name ("<name>.so") and gives its path.
    std::string install(const std::string &built, const std::string &name = "")
    {
        // A name of its own lets one built library stand in the directory several times:
        // install("test_card_plugin", "card_alpha") gives card_alpha.so.
        const std::string target = dir() + "/" + (name.empty() ? built : name) + ".so";
        qvtest::copyFile(std::string(TEST_PLUGIN_DIR) + "/" + built + ".so", target);
        return target;
    }

    std::string write(const std::string &fileName, const std::string &content)
    {
        const std::string path = dir() + "/" + fileName;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a repository can read it.
        std::ofstream(path) << content;
        return path;
    }

    // The text in extra goes straight behind the last attribute, so it has to begin with a blank,
    // as in " config_file=\"\"". Nothing is escaped; the values must be fit for XML as they stand.
    std::string describe(const std::string &fileName, const std::string &type, const std::string &library,
                         const std::string &extra = "")
    {
        return write(fileName, "<qvplugin type=\"" + type + "\" file_name=\"" + library +
                                   "\" entry_point=\"QueryPlugin\"" + extra + "/>\n");
    }

    // The descriptors of the directory in the order a listing gives them.
    std::vector<std::string> listedDescriptors() const
    {
        // The order of a directory iterator is unspecified, so the names are kept as they come and
        // not sorted. A test that expects a certain order has to take it from here.
        std::vector<std::string> names;
        for (fs::directory_iterator it(dir()), end; it != end; ++it) {
            if (it->path().extension() == ".plugin")
                names.push_back(it->path().filename().string());
        }
        return names;
    }

    qvtest::TempDir m_dir;
};

TEST_F(PluginRepositoryTest, EmptyDirectoryGivesNoPlugins)
{
    PluginRepository repository(dir());
    // An unknown type, an empty one or one in other case gives an empty list, not an error.
    for (const char *type : {"card", "applet", "application", "", "Card", "reader"})
        EXPECT_TRUE(repository.getPlugins(type).empty()) << type;
}

TEST_F(PluginRepositoryTest, UnreadableDirectoryEndsConstruction)
{
    // A directory that does not exist is told apart from an empty one: the file system error
    // leaves the constructor.
    EXPECT_THROW(PluginRepository(dir() + "/missing"), fs::filesystem_error);
}

TEST_F(PluginRepositoryTest, HandsOutEachKindUnderItsTypeAndInterface)
{
    const std::string card = install("test_card_plugin");
    const std::string applet = install("test_applet_plugin");
    const std::string application = install("test_app_plugin");
    // Declaration, children, text and further attributes are not looked at.
    write("card.plugin", "<?xml version=\"1.0\"?>\n<qvplugin type=\"card\" file_name=\"test_card_plugin\" "
                         "entry_point=\"QueryPlugin\" vendor=\"x\">\n  <note>text</note>\n</qvplugin>\n");
    describe("applet.plugin", "applet", "test_applet_plugin");
    describe("application.plugin", "application", "test_app_plugin");

    PluginRepository repository(dir());
    PluginList cards = repository.getPlugins("card");
    PluginList applets = repository.getPlugins("applet");
    PluginList applications = repository.getPlugins("application");
    ASSERT_EQ(cards.size(), 1u);
    ASSERT_EQ(applets.size(), 1u);
    ASSERT_EQ(applications.size(), 1u);
    // The plug-in reports the path it got from its context, so this also shows that "plugin.path"
    // is the full path with the directory and ".so", though the descriptor gives the bare name.
    EXPECT_EQ(pathOf(cards[0]), card);
    EXPECT_EQ(pathOf(applets[0]), applet);
    EXPECT_EQ(pathOf(applications[0]), application);

    // The type information of the interfaces is one across the boundary.
    EXPECT_NE(dynamic_cast<card::ICardPlugin *>(cards[0].get()), nullptr);
    // The casts that must fail matter as much as the others: they show that a plug-in is not taken
    // for a kind it does not implement.
    EXPECT_EQ(dynamic_cast<card::IAppletPlugin *>(cards[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<card::IAppletPlugin *>(applets[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<app::IApplicationPlugin *>(applications[0].get()), nullptr);
    EXPECT_EQ(dynamic_cast<card::ICardPlugin *>(applications[0].get()), nullptr);

    for (const char *name : {"card.plugin", "applet.plugin", "application.plugin"})
        EXPECT_EQ(qvtest::Environment::logLinesEndingWith(std::string("registering plugin ") + name), 1);
}

TEST_F(PluginRepositoryTest, OnlyAppletsMeansNoCards)
{
    install("test_applet_plugin");
    describe("applet.plugin", "applet", "test_applet_plugin");
    PluginRepository repository(dir());
    EXPECT_TRUE(repository.getPlugins("card").empty());
    EXPECT_EQ(repository.getPlugins("applet").size(), 1u);
}

// One plug-in that must not be registered. The test puts the installed library's path for the
// first "$LIB" in errorLine and the test directory for the first "$DIR" in a journal line; the
// descriptor is written as it stands.
struct Refusal {
    std::string name;
    std::string library;    // built library copied into the directory, "" for none
    std::string descriptor; // "$LIB" stands for the library's path
    std::string errorLine;  // "" when nothing is logged
    // The complete journal in order, not a selection: an additional line fails the test just as a
    // lacking one does.
    std::vector<std::string> journal;
};

class RefusedPluginTest : public PluginRepositoryTest, public ::testing::WithParamInterface<Refusal>
{
};

// Nothing of a refused plug-in stays: no entry, no object, no library.
TEST_P(RefusedPluginTest, IsSkippedAndLeavesNothingLoaded)
{
    const Refusal &c = GetParam();
    std::string libraryPath;
    if (!c.library.empty())
        libraryPath = install(c.library);
    write("refused.plugin", c.descriptor);
    // The case is shared and constant, so the placeholders are replaced in copies. They are needed
    // because the directory's name is not known before the fixture exists.
    std::string errorLine = c.errorLine;
    const std::string marker = "$LIB";
    if (errorLine.find(marker) != std::string::npos)
        errorLine.replace(errorLine.find(marker), marker.size(), libraryPath);
    std::vector<std::string> expected = c.journal;
    for (std::string &line : expected) {
        if (line.find("$DIR") != std::string::npos)
            line.replace(line.find("$DIR"), 4, dir());
    }

    {
        // The journal is compared with the same list inside and after this block. The first
        // comparison shows that the refused plug-in was released while the repository still lived,
        // the second that destroying the repository adds nothing.
        PluginRepository repository(dir());
        for (const char *type : kTypes)
            EXPECT_TRUE(repository.getPlugins(type).empty()) << type;
        // This line is expected for refused plug-ins too: it announces the attempt and does not
        // tell that it succeeded.
        EXPECT_EQ(qvtest::Environment::logLinesEndingWith("registering plugin refused.plugin"), 1);
        if (!errorLine.empty()) {
            EXPECT_EQ(qvtest::Environment::logLinesEndingWith(errorLine), 1) << qvtest::Environment::log();
        }
        EXPECT_EQ(journalOf(c.library), expected);
    }
    EXPECT_EQ(journalOf(c.library), expected);
}

const std::string kCard = "<qvplugin type=\"card\" file_name=\"test_card_plugin\" entry_point=\"QueryPlugin\"/>";

// Type and entry point are fixed and right here, so a case built with this is refused for what its
// library does, not for its descriptor.
std::string cardDescriptor(const std::string &library)
{
    return "<qvplugin type=\"card\" file_name=\"" + library + "\" entry_point=\"QueryPlugin\"/>";
}

// The journals show how far each case gets. An empty one means that the descriptor was refused
// before the library was loaded, as with the type "Card" or the file name "./test_card_plugin".
// "load" and "unload" alone mean that the library was opened but gave no object, as with a version
// mismatch. Where an object was created, it is finalised and destroyed before the unload, even if
// initialize threw. The names become part of the test names, so they must be unique and free of
// blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Contract, RefusedPluginTest,
    ::testing::Values(
        Refusal{"MinorAboveHost",
                "test_plugin_v01",
                cardDescriptor("test_plugin_v01"),
                "Version mismatch detected",
                {"load", "unload"}},
        Refusal{"OtherMajor",
                "test_plugin_v10",
                cardDescriptor("test_plugin_v10"),
                "Version mismatch detected",
                {"load", "unload"}},
        Refusal{"NoDestroyFunction",
                "test_plugin_no_destroy",
                cardDescriptor("test_plugin_no_destroy"),
                "Required plugin functions not set by plugin",
                {"load", "unload"}},
        Refusal{"NullObject",
                "test_plugin_null_object",
                cardDescriptor("test_plugin_null_object"),
                "",
                {"load", "create null", "unload"}},
        Refusal{"UnknownEntryPoint",
                "test_card_plugin",
                "<qvplugin type=\"card\" file_name=\"test_card_plugin\" entry_point=\"queryPlugin\"/>",
                "Could not get expected entry point function",
                {"load", "unload"}},
        Refusal{"CapitalisedType",
                "test_card_plugin",
                "<qvplugin type=\"Card\" file_name=\"test_card_plugin\" entry_point=\"QueryPlugin\"/>",
                "Referenced library $LIB is an unsupported plugin type: Card",
                {}},
        Refusal{"TypeWithLeadingBlank",
                "test_card_plugin",
                "<qvplugin type=\" card\" file_name=\"test_card_plugin\" entry_point=\"QueryPlugin\"/>",
                "Referenced library $LIB is an unsupported plugin type:  card",
                {}},
        Refusal{"FileNameWithExtension",
                "test_card_plugin",
                "<qvplugin type=\"card\" file_name=\"test_card_plugin.so\" entry_point=\"QueryPlugin\"/>",
                "Referenced library test_card_plugin.so does not exist",
                {}},
        Refusal{"FileNameWithDirectory",
                "test_card_plugin",
                "<qvplugin type=\"card\" file_name=\"./test_card_plugin\" entry_point=\"QueryPlugin\"/>",
                "Referenced library ./test_card_plugin does not exist",
                {}},
        Refusal{"FileNameLeavingTheDirectory",
                "test_card_plugin",
                "<qvplugin type=\"card\" file_name=\"../lib/test_card_plugin\" entry_point=\"QueryPlugin\"/>",
                "Referenced library ../lib/test_card_plugin does not exist",
                {}},
        Refusal{"MissingEntryPoint",
                "test_card_plugin",
                "<qvplugin type=\"card\" file_name=\"test_card_plugin\"/>",
                "Could not parse plugin configuration file",
                {}},
        Refusal{"OtherTopLevelElement",
                "test_card_plugin",
                "<plugin type=\"card\" file_name=\"test_card_plugin\" entry_point=\"QueryPlugin\"/>",
                "Could not parse plugin configuration file",
                {}},
        Refusal{"MalformedXml",
                "test_card_plugin",
                "<qvplugin type=\"card\"",
                "Could not parse plugin configuration file",
                {}},
        // The object must implement its type's interface: it is finalised
        // and destroyed without ever being initialised.
        Refusal{"WrongInterface",
                "test_plain_plugin",
                cardDescriptor("test_plain_plugin"),
                "Referenced library $LIB does not implement the plugin type: card",
                {"load", "create #1", "finalize #1", "destroy #1", "unload"}},
        Refusal{"AppletUnderCardType",
                "test_applet_plugin",
                cardDescriptor("test_applet_plugin"),
                "Referenced library $LIB does not implement the plugin type: card",
                {"load", "create #1", "finalize #1", "destroy #1", "unload"}},
        Refusal{"ParseErrorFromInitialize",
                "test_plugin_init_ptree",
                cardDescriptor("test_plugin_init_ptree"),
                "Could not parse plugin configuration file",
                {"load", "create #1", "initialize #1 path='$DIR/test_plugin_init_ptree.so' conf=none other=none",
                 "finalize #1", "destroy #1", "unload"}},
        Refusal{"ParseErrorFromEntryFunction",
                "test_plugin_query_ptree",
                cardDescriptor("test_plugin_query_ptree"),
                "Could not parse plugin configuration file",
                {"load", "unload"}}),
    [](const ::testing::TestParamInfo<Refusal> &p) { return p.param.name; });

// The file has the right name and place, so the check for existence passes and it is the loading
// itself that fails.
TEST_F(PluginRepositoryTest, LibraryThatIsNoLibraryCannotBeLoaded)
{
    write("test_card_plugin.so", "not a shared object\n");
    write("broken.plugin", kCard);
    PluginRepository repository(dir());
    EXPECT_TRUE(repository.getPlugins("card").empty());
    EXPECT_EQ(qvtest::Environment::logLinesEndingWith("Could not load plugin"), 1);
}

TEST_F(PluginRepositoryTest, OnlyFilesEndingInThePluginExtensionAreRead)
{
    // The library is there and kCard is a valid descriptor for it, so the list below can be empty
    // only because the files were passed over, not because registering failed.
    install("test_card_plugin");
    write("upper.PLUGIN", kCard);
    write("card.plugin.bak", kCard);
    // A directory whose name does end in the extension: the name alone is not enough, and the scan
    // must go on past it without an error.
    fs::create_directory(dir() + "/folder.plugin");
    PluginRepository repository(dir());
    EXPECT_TRUE(repository.getPlugins("card").empty());
    EXPECT_EQ(qvtest::Environment::logLinesEndingWith("registering plugin upper.PLUGIN"), 0);
    EXPECT_EQ(qvtest::Environment::logLinesEndingWith("registering plugin folder.plugin"), 0);
    EXPECT_TRUE(journalOf("test_card_plugin").empty());
}

// One value of the config_file attribute and its effect. The attribute brings its leading blank
// along, and conf is written the way the plug-in notes it: none for a key that is not set, '' for
// one set to an empty string.
struct ContextCase {
    std::string name;
    std::string attribute; // the config_file attribute, "" for none
    std::string conf;      // what the plug-in sees under "plugin.conf"
};

class PluginContextTest : public PluginRepositoryTest, public ::testing::WithParamInterface<ContextCase>
{
};

TEST_P(PluginContextTest, HoldsThePathAndTheResolvedConfiguration)
{
    const ContextCase &c = GetParam();
    // The file is written for each case, so it is the attribute that decides the outcome and not
    // whether test_card.ini exists.
    std::ofstream(g_environment.userConfigDir() + "/test_card.ini") << "[card]\n";
    const std::string library = install("test_card_plugin");
    describe("card.plugin", "card", "test_card_plugin", c.attribute);
    std::string conf = c.conf;
    // The quotes of the expected text stay in place: '$CONF/test_card.ini' becomes the quoted full
    // path in the user's configuration folder.
    if (conf.find("$CONF") != std::string::npos)
        conf.replace(conf.find("$CONF"), 5, g_environment.userConfigDir());

    PluginRepository repository(dir());
    ASSERT_EQ(repository.getPlugins("card").size(), 1u);
    // A key differing only in case is another key.
    EXPECT_EQ(journalOf("test_card_plugin"),
              (std::vector<std::string>{"load", "create #1",
                                        "initialize #1 path='" + library + "' conf=" + conf + " other=none"}));
}

// "Absent" and "Empty" differ on purpose: without the attribute the key is missing, while an empty
// attribute sets it to an empty string. A name that is not found or is not a plain file name gives
// the empty string as well, and the plug-in is still registered.
INSTANTIATE_TEST_SUITE_P(
    ConfigFile, PluginContextTest,
    ::testing::Values(ContextCase{"Absent", "", "none"}, ContextCase{"Empty", " config_file=\"\"", "''"},
                      ContextCase{"FoundNowhere", " config_file=\"nowhere.ini\"", "''"},
                      ContextCase{"NotAPlainName", " config_file=\"../conf/test_card.ini\"", "''"},
                      ContextCase{"FoundInTheUsersFolder", " config_file=\"test_card.ini\"", "'$CONF/test_card.ini'"}),
    [](const ::testing::TestParamInfo<ContextCase> &p) { return p.param.name; });

// The two descriptors differ in their file name alone. Which of them is read first does not
// matter, since the journal numbers objects by creation and not by descriptor.
TEST_F(PluginRepositoryTest, SecondDescriptorOfTheSameNameIsDroppedSilently)
{
    install("test_card_plugin");
    describe("first.plugin", "card", "test_card_plugin");
    describe("second.plugin", "card", "test_card_plugin");
    {
        PluginRepository repository(dir());
        PluginList cards = repository.getPlugins("card");
        ASSERT_EQ(cards.size(), 1u);
        // Both were created and initialised; the later one went at once,
        // and the library stayed loaded through the first.
        const std::vector<std::string> journal = journalOf("test_card_plugin");
        ASSERT_EQ(journal.size(), 7u);
        EXPECT_EQ(journal[0], "load");
        EXPECT_EQ(journal[1], "create #1");
        EXPECT_EQ(journal[3], "create #2");
        EXPECT_EQ(journal[5], "finalize #2");
        EXPECT_EQ(journal[6], "destroy #2");
        EXPECT_EQ(qvtest::Environment::log().find("L1"), std::string::npos) << qvtest::Environment::log();
    }
    const std::vector<std::string> journal = journalOf("test_card_plugin");
    // Once the repository is gone the first object follows, and the unload comes last: an object
    // destroyed after it would run code that is no longer mapped.
    EXPECT_EQ(std::vector<std::string>(journal.end() - 3, journal.end()),
              (std::vector<std::string>{"finalize #1", "destroy #1", "unload"}));
}

// Duplicates are judged within one type: the same library is dropped as a second card, but kept
// when it comes as a card and as an applet, with an object of its own for each.
TEST_F(PluginRepositoryTest, SameLibraryUnderTwoTypesIsLoadedTwice)
{
    const std::string library = install("test_dual_plugin");
    describe("as-card.plugin", "card", "test_dual_plugin");
    describe("as-applet.plugin", "applet", "test_dual_plugin");

    boost::shared_ptr<plugin::IPlugin> kept;
    {
        PluginRepository repository(dir());
        PluginList cards = repository.getPlugins("card");
        PluginList applets = repository.getPlugins("applet");
        ASSERT_EQ(cards.size(), 1u);
        ASSERT_EQ(applets.size(), 1u);
        EXPECT_NE(cards[0], applets[0]);
        EXPECT_NE(dynamic_cast<card::IAppletPlugin *>(applets[0].get()), nullptr);
        // This copy is the only thing that holds the card's object once the block ends.
        kept = cards[0];
    }
    // The applet's object is gone; the card's load keeps the library.
    std::vector<std::string> journal = journalOf("test_dual_plugin");
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "unload"), 0);
    // The rfind call with position 0 is a test for the beginning of the line. The number is left
    // open because the listing order decides whether the applet's object is #1 or #2.
    EXPECT_EQ(std::count_if(journal.begin(), journal.end(),
                            [](const std::string &line) { return line.rfind("destroy #", 0) == 0; }),
              1);
    // Calls into the library after the repository has gone, which works only while the library is
    // still mapped.
    EXPECT_EQ(pathOf(kept), library);

    kept.reset();
    journal = journalOf("test_dual_plugin");
    // Releasing the last pointer destroys the object first and then lets the library go, so
    // nothing may follow the unload.
    EXPECT_EQ(journal.back(), "unload");
}

// The pointer handed out carries the whole release with it. Finalising, destroying and unloading
// wait for the last copy and not for the end of the repository.
TEST_F(PluginRepositoryTest, CallersCopyOutlivesTheRepository)
{
    install("test_card_plugin");
    describe("card.plugin", "card", "test_card_plugin");
    boost::shared_ptr<plugin::IPlugin> kept;
    {
        PluginRepository repository(dir());
        // at(0) throws on an empty list, so a plug-in that was not registered ends the test here
        // instead of reading past the list.
        kept = repository.getPlugins("card").at(0);
    }
    EXPECT_EQ(journalOf("test_card_plugin").size(), 3u); // load, create, initialize
    kept.reset();
    const std::vector<std::string> journal = journalOf("test_card_plugin");
    EXPECT_EQ(std::vector<std::string>(journal.begin() + 3, journal.end()),
              (std::vector<std::string>{"finalize #1", "destroy #1", "unload"}));
}

TEST_F(PluginRepositoryTest, PluginsOfOneTypeComeInListingOrder)
{
    std::vector<std::string> libraries;
    for (const char *name : {"alpha", "beta", "gamma", "delta"}) {
        // One built library under four names: with a single name the later descriptors would be
        // dropped as duplicates, and the reported paths could not tell the plug-ins apart.
        libraries.push_back(install("test_card_plugin", std::string("card_") + name));
        describe(std::string(name) + ".plugin", "card", std::string("card_") + name);
    }
    std::vector<std::string> expected;
    // The 7 is the length of ".plugin": "alpha.plugin" becomes "alpha", and the expected path ends
    // in "/card_alpha.so". The order is read from the directory after the last file was written,
    // so nothing changes between this listing and the repository's own.
    for (const std::string &descriptor : listedDescriptors())
        expected.push_back(dir() + "/card_" + descriptor.substr(0, descriptor.size() - 7) + ".so");

    PluginRepository repository(dir());
    std::vector<std::string> handedOut;
    for (const auto &plugin : repository.getPlugins("card"))
        handedOut.push_back(pathOf(plugin));
    EXPECT_EQ(handedOut, expected);
}

// Exactly one file of an otherwise valid pair is altered by mode and, if owner is not 0, by owner.
// The other file keeps what it was created with.
struct UntrustedCase {
    const char *name;
    bool descriptor; // which file is made untrusted: descriptor or library
    mode_t mode;
    uid_t owner; // 0 keeps the caller's
};

class UntrustedFileTest : public PluginRepositoryTest, public ::testing::WithParamInterface<UntrustedCase>
{
};

TEST_P(UntrustedFileTest, IsRefusedWithAnErrorLine)
{
    const UntrustedCase &c = GetParam();
    const std::string library = install("test_card_plugin");
    const std::string descriptor = describe("card.plugin", "card", "test_card_plugin");
    const std::string &file = c.descriptor ? descriptor : library;
    // chmod sets the mode exactly, whereas the mode of a newly created file depends on the umask.
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    if (c.owner != 0) {
        // Giving a file to another user takes root, so the two cases with a foreign owner are
        // skipped in an ordinary run. GTEST_SKIP returns from the test at once.
        if (geteuid() != 0)
            GTEST_SKIP() << "changing the owner needs root";
        // A group of -1 leaves the group as it is, so the owner is all that changes.
        ASSERT_EQ(chown(file.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    }
    PluginRepository repository(dir());
    EXPECT_TRUE(repository.getPlugins("card").empty());
    EXPECT_EQ(qvtest::Environment::logLinesEndingWith("Ignoring " + file +
                                                      ": it is writable by group or others, or not owned by "
                                                      "root or the user"),
              1)
        << qvtest::Environment::log();
    // The refusal comes before loading: no code of the library has run, even where the library is
    // the altered file.
    EXPECT_TRUE(journalOf("test_card_plugin").empty());
}

// 0664 has the write bit for the group (020) and 0757 the one for others (002). 0644 and 0755 have
// neither, so in the foreign cases the owner alone is the reason for the refusal.
INSTANTIATE_TEST_SUITE_P(Files, UntrustedFileTest,
                         ::testing::Values(UntrustedCase{"GroupWritableDescriptor", true, 0664, 0},
                                           UntrustedCase{"ForeignDescriptor", true, 0644, 4242},
                                           UntrustedCase{"OthersWritableLibrary", false, 0757, 0},
                                           UntrustedCase{"ForeignLibrary", false, 0755, 4242}),
                         [](const ::testing::TestParamInfo<UntrustedCase> &p) { return p.param.name; });

// A property tree error thrown by initialize merely skips the plug-in, as ParseErrorFromInitialize
// shows. Another exception leaves the constructor, and no repository comes into being.
TEST_F(PluginRepositoryTest, OtherErrorFromInitializeEndsConstruction)
{
    install("test_applet_plugin");
    install("test_plugin_init_throws");
    describe("applet.plugin", "applet", "test_applet_plugin");
    describe("failing.plugin", "card", "test_plugin_init_throws");

    try {
        PluginRepository repository(dir());
        FAIL() << "construction went through";
    } catch (const std::runtime_error &e) {
        // The exception's type lives in the plug-in's library, which must
        // still be there while the exception is.
        EXPECT_STREQ(e.what(), "initialize failed");
    }
    // Whatever was registered before is released again.
    const std::vector<std::string> applet = journalOf("test_applet_plugin");
    // The listing order decides whether the applet was registered before the failure. If the
    // failing plug-in came first, the applet's library was not loaded and its journal is empty.
    if (!applet.empty()) {
        EXPECT_EQ(applet.back(), "unload");
    }
    const std::vector<std::string> failing = journalOf("test_plugin_init_throws");
    // Without two lines the iterator arithmetic below would reach before the beginning of the
    // list.
    ASSERT_GE(failing.size(), 2u);
    // The journal ends with destroy and not with unload: the object has been released, but the
    // library is still loaded at this point.
    EXPECT_EQ(std::vector<std::string>(failing.end() - 2, failing.end()),
              (std::vector<std::string>{"finalize #1", "destroy #1"}));
}

} // namespace
