#ifndef CARD_TESTING_PLUGINLOADSUPPORT_H
#define CARD_TESTING_PLUGINLOADSUPPORT_H

// Checks shared by the load tests of the built plug-in libraries: the entry
// function's record, the library's exported symbols and the simulator's
// Gemalto card made by the card plug-in.
#include <cstdio>
#include <string>

#include <boost/shared_ptr.hpp>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "ScriptedChannel.h"
#include "card/ICard.h"
#include "card/ICardPlugin.h"
#include "plugin/Info.h"

namespace card
{
namespace testing
{

// Opens the plug-in library at path and calls its entry function on info:
// version 0.0, both functions set, and destroy takes a null object. The
// caller closes library; call under ASSERT_NO_FATAL_FAILURE.
inline void queryPluginEntry(const std::string &path, void *&library, plugin::Info &info)
{
    library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    auto query = reinterpret_cast<QueryPluginFunction>(::dlsym(library, "QueryPlugin"));
    ASSERT_NE(query, nullptr);
    query(&info);
    EXPECT_EQ(info.major, 0u);
    EXPECT_EQ(info.minor, 0u);
    ASSERT_NE(info.create, nullptr);
    ASSERT_NE(info.destroy, nullptr);
    info.destroy(nullptr);
}

// Code symbols of the library at path: QueryPlugin alone. Type information
// is exported on purpose, so that casts and catches work across the
// boundary.
inline void expectOnlyEntryExported(const std::string &path)
{
    std::FILE *pipe = ::popen(("nm -D --defined-only '" + path + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string others;
    char line[1024];
    bool queryFound = false;
    while (std::fgets(line, sizeof line, pipe)) {
        const std::string entry(line);
        const std::string name = entry.substr(entry.rfind(' ') + 1, entry.size() - entry.rfind(' ') - 2);
        const char kind = entry.size() > 17 ? entry[17] : '?';
        if (name == "QueryPlugin")
            queryFound = true;
        else if (kind == 'T' || kind == 'W' || kind == 'i' ||
                 (name.rfind("_ZTI", 0) != 0 && name.rfind("_ZTS", 0) != 0))
            others += name + " ";
    }
    ::pclose(pipe);
    EXPECT_TRUE(queryFound);
    EXPECT_EQ(others, "");
}

// The ATR of the simulator's Gemalto card.
const char gemaltoAtr[] = "3B8E0151562D5245432D47454D414C544F85";

// The simulator's Gemalto card as the card plug-in makes it from its ATR:
// the card selects the security domain and asks for its CPLC, which the
// channel refuses.
inline boost::shared_ptr<ICard> makeGemalto(ICardPlugin &cards, ScriptedChannel &channel)
{
    channel.expect("00A4040007A000000003000000", "9000").expect("80CA9F7F00", "6A88");
    return cards.createCard(channel, qv::Buffer::fromHex(gemaltoAtr));
}

} // namespace testing
} // namespace card

#endif
