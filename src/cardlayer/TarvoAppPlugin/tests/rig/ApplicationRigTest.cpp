// The node manager over pcscd, vpcd and the simulator's pkcs15 profile, with
// the real repository loading tarvoappplugin.so and the test card plug-in
// from a library directory of the test's own.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "ifd/IFDContext.h"
#include "iso24727/event/EventBus.h"
#include "iso24727/management/node/CardNode.h"
#include "iso24727/management/node/NodeManager.h"
#include "iso24727/management/node/NodeManagerImpl.h"
#include "iso24727/management/node/NodeSpecification.h"
#include "iso24727/management/plugin/PluginRepository.h"
#include "qvtest/CopyFile.h"
#include "qvtest/Rig.h"
#include "qvtest/TempDir.h"
#include "qvtest/TestEnvironment.h"

namespace
{

using iso24727::management::node::CardNode;
using iso24727::management::node::INode;
using iso24727::management::node::NodeManager;

const qvtest::Environment &environment = qvtest::environment();
// Unescaped, this reads \\localhost\Virtual PCD 00 00\1. applications() uses it as a path prefix
// to keep to the first reader.
const std::string SLOT = "\\\\localhost\\Virtual PCD 00 00\\1";
// The 12 bytes of the AID account for the length byte 0C in the SELECT the tests expect.
const std::string AID_HEX = "A000000063504B43532D3135";
// Path of a child the card node has even when the PKCS#15 application is not found, so the tests
// list it in both cases.
const std::string MANAGEMENT = "E82881C11702";

class AllNodes : public iso24727::management::node::NodeSpecification
{
public:
    // Accepts every node; applications() then filters by type and path.
    bool matches(const boost::shared_ptr<INode> &) const override { return true; }
};

// The log's error lines, but for the other reader's card that no plug-in
// knows.
std::string errorLines()
{
    // rfind with position 0 can only match at the start of the line, so this is a prefix test: a
    // line starting with "L2 " is left out.
    std::istringstream log(qvtest::Environment::log());
    std::string found;
    for (std::string line; std::getline(log, line);)
        if ((line.rfind("L0 ", 0) == 0 || line.rfind("L1 ", 0) == 0) &&
            line.find("Card not recognized!") == std::string::npos)
            found += line + "\n";
    return found;
}

// The arguments carry the quote that closes the script name, as in rig-card.sh' --reader 0; the
// opening one has to come from the helper.
qvtest::RigResult rig(const std::string &arguments)
{
    return qvtest::rig(arguments, true);
}

class ApplicationRigTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { qvtest::useRigReaders("  ProviderMonitoringInterval 1\n"); }
    void SetUp() override
    {
        ASSERT_EQ(rig("rig-pcscd.sh' start"), 0);
        install("tarvoappplugin", "application", " config_file=\"tarvoappplugin.conf\"");
        install("p15_test_card", "card", "");
        // Detection must start from an empty slot, since detect() inserts the card itself.
        rig("rig-card.sh' --reader 0 remove");
    }
    void TearDown() override
    {
        // The node manager works on the readers, so it has to be gone before the IFD context is
        // released and the card is swapped.
        manager_.reset();
        ifd::IFDContext::releaseInstance();
        rig("rig-card.sh' --reader 0 remove");
        rig("rig-card.sh' --reader 0 insert iso7816");
    }
    // Puts a plug-in and its descriptor side by side in the library directory. The attributes are
    // pasted in straight after the entry point, so a non-empty value must begin with a space.
    void install(const std::string &name, const std::string &type, const std::string &attributes)
    {
        qvtest::copyFile(std::string(PLUGIN_DIR) + "/" + name + ".so", libraries_.path() + "/" + name + ".so");
        std::ofstream(libraries_.path() + "/" + name + ".plugin")
            << "<qvplugin type=\"" << type << "\" file_name=\"" << name << "\" entry_point=\"QueryPlugin\""
            << attributes << "/>\n";
    }
    // Inserts the pkcs15 card with the given options and starts the node
    // manager; the commands of the detection.
    std::vector<std::string> detect(const std::string &options)
    {
        // Empty options leave the plain profile. Otherwise "no-cardstatus\n", for example, is
        // written to pkcs15.txt, replacing an earlier row's text, and the profile becomes
        // pkcs15:<path of that file>.
        std::string profile = "pkcs15";
        if (!options.empty()) {
            const std::string file = settings_.path() + "/pkcs15.txt";
            std::ofstream(file, std::ios::trunc) << options;
            profile += ":" + file;
        }
        EXPECT_EQ(rig("rig-card.sh' --reader 0 insert " + profile), 0);
        // Counted after the insertion and before the manager exists: with 5 commands logged here
        // and 7 afterwards, the last 2 are returned as the detection's.
        const std::size_t before = qvtest::rigLoggedCommands(0).size();
        const std::string directory = libraries_.path();
        // The directory is captured by value, so the factory does not depend on this function's
        // locals. The log is read right after construction, so the tests rely on the constructor
        // having finished the first detection.
        manager_.reset(new NodeManager(boost::make_shared<iso24727::event::EventBus>(), [directory] {
            return std::unique_ptr<iso24727::management::plugin::IPluginRepository>(
                new iso24727::management::plugin::PluginRepository(directory));
        }));
        const auto commands = qvtest::rigLoggedCommands(0);
        return std::vector<std::string>(commands.begin() + static_cast<std::ptrdiff_t>(before), commands.end());
    }
    std::vector<std::string> applications()
    {
        std::vector<std::string> paths;
        // The backslash added to SLOT stops slot 1 from also matching a slot 10. The substr call
        // drops the card's path and the separator, leaving just the child's own name. Needs a live
        // manager_.
        for (const auto &node : manager_->getImpl()->find(AllNodes()))
            if (auto card = boost::dynamic_pointer_cast<CardNode>(node))
                if (card->getPath().compare(0, SLOT.size() + 1, SLOT + "\\") == 0)
                    for (const auto &child : card->getChildren())
                        paths.push_back(child->getPath().substr(card->getPath().size() + 1));
        return paths;
    }

    qvtest::TempDir libraries_;
    qvtest::TempDir settings_;
    std::unique_ptr<NodeManager> manager_;
};

// The application's selection and the EF.CardStatus selection are the only
// commands of the detection: the test card plug-in recognises by the ATR.
TEST_F(ApplicationRigTest, NodeManagerFindsThePkcs15Application)
{
    qvtest::Environment::clearLog();
    const auto commands = detect("");
    EXPECT_EQ(applications(), (std::vector<std::string>{MANAGEMENT, AID_HEX}));
    // The whole list is compared, so one additional command during detection fails the test.
    EXPECT_EQ(commands, (std::vector<std::string>{"00A4040C0C" + AID_HEX, "00A4020C029999"}));
    EXPECT_GE(qvtest::Environment::logLinesEndingWith("Identified card: PKCS15 test card"), 1);
}

// Without EF.CardStatus, or with the AID refused: no application, no error.
TEST_F(ApplicationRigTest, NoApplicationWithoutCardStatusOrAid)
{
    struct Row {
        const char *options;
        std::vector<std::string> commands;
    };
    // Without EF.CardStatus the AID is still selected and the second selection fails; with the AID
    // refused the detection stops after the first command.
    const Row rows[] = {
        {"no-cardstatus\n", {"00A4040C0C" + AID_HEX, "00A4020C029999"}},
        {"refuse-aid\n", {"00A4040C0C" + AID_HEX}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.options);
        qvtest::Environment::clearLog();
        EXPECT_EQ(detect(row.options), row.commands);
        EXPECT_EQ(applications(), (std::vector<std::string>{MANAGEMENT}));
        EXPECT_EQ(errorLines(), "");
        // The rows share one fixture, so the manager and the card are put away here to give the
        // next detect() an empty slot.
        manager_.reset();
        rig("rig-card.sh' --reader 0 remove");
    }
}

} // namespace
