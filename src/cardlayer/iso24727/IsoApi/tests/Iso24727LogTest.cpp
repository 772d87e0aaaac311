#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "iso24727/Iso24727Log.h"
#include "qv/QVConfiguration.h"
#include "qvtest/TestEnvironment.h"

namespace
{

const qvtest::Environment &g_environment = qvtest::environment();

class Iso24727LogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qv::QVConfiguration::setLogStatus(true);
        qvtest::Environment::clearLog();
    }
    void TearDown() override { qv::QVConfiguration::setLogStatus(true); }
};

TEST_F(Iso24727LogTest, WritesNothingWithTheSwitchOff)
{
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
        Iso24727Log outer("iso24727-R", "enum iso24727ReturnCode P_Initialize(qv::marshal::in<const ClientData&>)");
        {
            Iso24727Log inner(std::string("iso24727-C"), std::string("iso24727ReturnCode Initialize()"));
            std::thread other([] { Iso24727Log log("iso24727-R", "void iso24727::Framework::worker()"); });
            other.join();
        }
    }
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

} // namespace
