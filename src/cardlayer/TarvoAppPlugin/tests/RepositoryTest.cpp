// The repository's dispatch to the objects' own operations and the
// refusals of secret keys.
#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include "FakeCard.h"
#include "ScriptedChannel.h"
#include "app/ApplicationException.h"
#include "app/object/AbstractCardObject.h"
#include "app/pkcs15/P15Application.h"
#include "app/pkcs15/object/AbstractP15Object.h"
#include "qvtest/TestEnvironment.h"

namespace
{

using app::pkcs15::P15Application;

const qvtest::Environment &environment = qvtest::environment();

std::string textOf(const app::ApplicationException &e)
{
    const char *const *text = boost::get_error_info<app::tag_error_text>(e);
    return text ? *text : "";
}

// Notes which of its operations ran, with which application.
class NotingObject : public app::pkcs15::object::AbstractP15Object, public app::object::AbstractCardObject
{
public:
    const std::vector<app::AccessControlRule> &getAccessControlRules() const override { return rules; }
    void read(card::IChannel &, const P15Application *application) const override { note("read", application); }
    void write(card::IChannel &, const P15Application *application) const override { note("write", application); }
    void remove(card::IChannel &, const P15Application *application) const override
    {
        note("remove", application);
        BOOST_THROW_EXCEPTION(card::CardException() << card::tag_status_code(0x6982));
    }
    mutable std::vector<std::pair<std::string, const P15Application *>> calls;

private:
    void note(const char *what, const P15Application *application) const { calls.emplace_back(what, application); }
    std::vector<app::AccessControlRule> rules;
};

// Another plug-in's object.
class ForeignObject : public app::object::AbstractCardObject
{
public:
    const std::vector<app::AccessControlRule> &getAccessControlRules() const override { return rules; }

private:
    std::vector<app::AccessControlRule> rules;
};

TEST(RepositoryTest, DispatchesToTheObjectsOwnOperations)
{
    const P15Application application(p15test::FakeCard::make(), "label", "");
    card::testing::ScriptedChannel channel;
    NotingObject object;
    application.readCardObject(channel, object);
    application.writeCardObject(channel, object);
    // The object's card error passes through.
    EXPECT_THROW(application.deleteCardObject(channel, object), card::CardException);
    ASSERT_EQ(object.calls.size(), 3u);
    EXPECT_EQ(object.calls[0], std::make_pair(std::string("read"), &application));
    EXPECT_EQ(object.calls[1], std::make_pair(std::string("write"), &application));
    EXPECT_EQ(object.calls[2], std::make_pair(std::string("remove"), &application));

    ForeignObject foreign;
    const std::vector<std::function<void()>> refused = {
        [&] { application.readCardObject(channel, foreign); },
        [&] { application.writeCardObject(channel, foreign); },
        [&] { application.deleteCardObject(channel, foreign); },
    };
    for (const auto &operation : refused) {
        try {
            operation();
            ADD_FAILURE();
        } catch (const app::ApplicationException &e) {
            EXPECT_EQ(textOf(e), "failed to cast to AbstractP15Object");
        }
    }
    EXPECT_TRUE(channel.sent().empty());
}

TEST(RepositoryTest, SecretKeysAreRefused)
{
    const P15Application application(p15test::FakeCard::make(), "label", "");
    card::testing::ScriptedChannel channel;
    try {
        application.getSecretKeys(channel);
        ADD_FAILURE();
    } catch (const app::OperationNotSupportedException &e) {
        EXPECT_EQ(textOf(e), "getSecretKeys not supported");
    }
    for (const int type : {0, 1}) {
        try {
            application.createSecretKey(static_cast<app::object::ISecretKey::SecretKeyType>(type), {});
            ADD_FAILURE();
        } catch (const app::OperationNotSupportedException &e) {
            EXPECT_EQ(textOf(e), "creation of secret keys not supported");
        }
    }
}

} // namespace
