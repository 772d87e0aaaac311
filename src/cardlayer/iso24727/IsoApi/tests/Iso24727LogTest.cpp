/*
 * Checks the text that Iso24727Log scopes leave in the log. The fixture switches logging on and
 * empties the log, a test opens and closes scopes, and the captured output is then compared by
 * line endings, so whatever precedes an ending does not matter. The log and its switch are shared
 * by the tests, which is why both are reset around them.
 */
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "iso24727/Iso24727Log.h"
#include "qv/QVConfiguration.h"
#include "qvtest/TestEnvironment.h"

namespace
{

// Binding this reference at namespace scope sets up the environment before the first test runs.
const qvtest::Environment &g_environment = qvtest::environment();

class Iso24727LogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qv::QVConfiguration::setLogStatus(true);
        qvtest::Environment::clearLog();
    }
    // The first test leaves the switch off; it is turned on again here so that code running later
    // does not inherit that.
    void TearDown() override { qv::QVConfiguration::setLogStatus(true); }
};

TEST_F(Iso24727LogTest, WritesNothingWithTheSwitchOff)
{
    // Switched off before the scopes open, so entry, parameter, return and exit lines must all be
    // missing. The two scopes cover both constructors, the one taking C text and the one taking
    // strings.
    qv::QVConfiguration::setLogStatus(false);
    {
        Iso24727Log log("iso24727-R", "enum iso24727ReturnCode P_Terminate(qv::marshal::in<const ClientData&>)");
        log.addParamIn("handle", 5ul);
        log.addReturnValue("API_OK");
    }
    {
        Iso24727Log log(std::string("iso24727-C"), std::string("iso24727ReturnCode Terminate()"));
    }
    EXPECT_EQ(qvtest::Environment::log(), "");
}

// The channel takes the place of the class name; the lines nest by thread.
TEST_F(Iso24727LogTest, EntryAndExitLinesCarryTheChannelAndNestPerThread)
{
    {
        // The outer scope is at depth 01 and the inner one at 02. The other thread starts while
        // both are open, yet its lines must show 01, since it counts its own depth. It is joined
        // before the inner scope closes.
        Iso24727Log outer("iso24727-R", "enum iso24727ReturnCode P_Initialize(qv::marshal::in<const ClientData&>)");
        {
            Iso24727Log inner(std::string("iso24727-C"), std::string("iso24727ReturnCode Initialize()"));
            std::thread other([] { Iso24727Log log("iso24727-R", "void iso24727::Framework::worker()"); });
            other.join();
        }
    }
    // Read after the scopes have closed, so the exit lines are included.
    const std::string text = qvtest::Environment::log();
    const struct {
        const char *ending;
        int count;
    } table[] = {
        {"(01)    ++ iso24727-R::P_Initialize(...)", 1},  {"(01)    -- iso24727-R::P_Initialize(...)", 1},
        {"(02)       ++ iso24727-C::Initialize(...)", 1}, {"(02)       -- iso24727-C::Initialize(...)", 1},
        {"(01)    ++ iso24727-R::worker(...)", 1},        {"(01)    -- iso24727-R::worker(...)", 1},
    };
    for (const auto &row : table)
        EXPECT_EQ(qvtest::Environment::logLinesEndingWith(row.ending), row.count) << row.ending << "\n" << text;
}

// DID creation data: "(null)", or its three parts in the text and address
// forms; an out octet string reads as the in-form.
TEST_F(Iso24727LogTest, DIDCreationDataAndOutOctetStrings)
{
    // Seven characters: textForm pads them to eight, which is why two spaces follow the colon in
    // the expected line.
    char protocol[] = "urn:pin";
    // The list holds only its end record. The logger writes the address of the list and does not
    // walk it.
    tagMarker markers[1] = {{0xFFFFFFFFu, {nullptr, 0}}};
    tagDIDCreationData data{protocol, markers, nullptr};
    unsigned char bytes[] = {0x00, 0xFF};
    {
        Iso24727Log log(std::string("iso24727-C"), std::string("iso24727ReturnCode DIDCreate()"));
        // The cast picks the overload; a bare nullptr would fit several pointer types.
        log.addParamIn("DIDCreationData", static_cast<const tagDIDCreationData *>(nullptr));
        log.addParamIn("DIDCreationData", &data);
        log.addParamOut("Name", bytes, 2);
    }
    // The two bytes give two lines under the same name, first the length and then the hexadecimal
    // form.
    const struct {
        std::string ending;
        int count;
    } table[] = {
        {"+ DIDCreationData: (null)", 1},
        {"+ DIDCreationData.Protocol:  urn:pin", 1},
        {"+ DIDCreationData.Markers: " + Iso24727Log::addressForm(markers), 1},
        {"+ DIDCreationData.Qualifier: NULL Pointer", 1},
        {"- Name: logged datalength is 2", 1},
        {"- Name: 00 FF", 1},
    };
    for (const auto &row : table)
        EXPECT_EQ(qvtest::Environment::logLinesEndingWith(row.ending), row.count) << row.ending << "\n"
                                                                                  << qvtest::Environment::log();
}

} // namespace
