// The test card plug-in loaded from its module and the simulator's pkcs15
// card through it, for the rig tests of the application's classes; the
// commands sent, read from the simulator's log.
#pragma once

#include <dlfcn.h>

#include <cstddef>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "card/ICardPlugin.h"
#include "plugin/Info.h"
#include "qv/Buffer.h"
#include "qvtest/Rig.h"
#include "rig/ConnectionChannel.h"

namespace rigcard
{

inline const qv::Buffer ATR = qv::Buffer::fromHex("3B890151562D504B43533135AD");

class TestCardRigBase : public qvtest::RigCardTest<card::testing::ConnectionChannel>
{
protected:
    static void TearDownTestSuite() { qvtest::rig("rig-card.sh' --reader 0 insert iso7816"); }
    // Call with ASSERT_NO_FATAL_FAILURE.
    void loadPlugin()
    {
        module_ = dlopen(PLUGIN_DIR "/p15_test_card.so", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module_, nullptr) << dlerror();
        auto query = reinterpret_cast<QueryPluginFunction>(dlsym(module_, "QueryPlugin"));
        ASSERT_NE(query, nullptr);
        query(&info_);
        plugin_ = info_.create();
    }
    // The card of the profile, freshly inserted, as the plug-in makes it.
    // Call with ASSERT_NO_FATAL_FAILURE.
    void insertTestCard(const std::string &profile)
    {
        card_.reset();
        channels.clear();
        channel_ = insert(0, profile);
        ASSERT_TRUE(channel_);
        card_ = dynamic_cast<card::ICardPlugin &>(*plugin_).createCard(*channel_, ATR);
        ASSERT_TRUE(card_);
    }
    void TearDown() override
    {
        card_.reset();
        if (plugin_)
            info_.destroy(plugin_);
        RigCardTest::TearDown();
        if (module_)
            dlclose(module_);
    }
    // The commands sent since the last call.
    std::vector<std::string> sent()
    {
        const auto all = qvtest::rigLoggedCommands(0);
        std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
        seen_ = all.size();
        return fresh;
    }

    void *module_ = nullptr;
    plugin::Info info_{};
    plugin::IPlugin *plugin_ = nullptr;
    boost::shared_ptr<card::testing::ConnectionChannel> channel_;
    boost::shared_ptr<card::ICard> card_;
    std::size_t seen_ = 0;
};

} // namespace rigcard
