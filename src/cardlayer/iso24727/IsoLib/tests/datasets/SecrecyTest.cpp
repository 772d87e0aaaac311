// The content of a private data object never reaches the trace, neither as
// text nor as hexadecimal, when it is written and read through the private
// data set and the packed container.
#include <algorithm>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "iso24727/application/DataSets.h"
#include "isotest/FakeObjects.h"
#include "isotest/NullChannel.h"
#include "qvtest/TestEnvironment.h"

using isotest::bytes;

namespace
{
// Tracing on, into a log of this program's own.
const qvtest::Environment &g_environment = qvtest::environment();
} // namespace

TEST(DataSetSecrecy, PrivateContentNotInTheTrace)
{
    qvtest::Environment::clearLog();
    const std::string secret = "Zq7-private-payload-91";
    {
        auto application = boost::make_shared<isotest::FakeApplication>();
        isotest::NullChannel channel;
        iso24727::application::PrivateDataDS privateData(application);
        privateData.createDSI(channel, "secret", bytes(secret));
        privateData.writeDSI(channel, "secret", bytes(secret + "2"));
        EXPECT_EQ(privateData.readDSI(channel, "secret"), bytes(secret + "2"));
        iso24727::application::ContainerNamesDS names(application);
        names.createDSI(channel, "box", bytes(secret));
        EXPECT_EQ(names.readDSI(channel, "box"), bytes(secret));
        EXPECT_EQ(names.dsiFindValue(channel, bytes(secret)), "box");
    }
    const std::string log = qvtest::Environment::log();
    ASSERT_NE(log.find("CardObjectContainer"), std::string::npos) << "tracing is off";
    const qv::Buffer value = bytes(secret);
    for (const std::string separator : {"", " ", ":"}) {
        std::string upper = value.toHex(separator), lower = upper;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        for (const std::string &form : {upper, lower})
            EXPECT_EQ(log.find(form.substr(0, 16)), std::string::npos) << form;
    }
    EXPECT_EQ(log.find(secret), std::string::npos);
}
