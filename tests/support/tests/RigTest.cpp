#include <gtest/gtest.h>
#include <string>

#include "qvtest/Rig.h"

namespace
{

// A rig script that fails shows what it said where an assertion on it
// reports the failure; it needs no running rig to refuse a reader.
TEST(Rig, AScriptThatFailsShowsWhatItSaid)
{
    const auto result = qvtest::rig("rig-card.sh' --reader 7 status", true);
    EXPECT_NE(result, 0);
    const std::string shown = ::testing::PrintToString(result);
    EXPECT_NE(shown.find("rig: reader must be 0 or 1"), std::string::npos) << shown;
}

} // namespace
