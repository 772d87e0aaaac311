// The loadable module exports every name its version script lists, each as
// a defined function: clients that link against the names, not only those
// that go through C_GetFunctionList, find the whole table.

#include <dlfcn.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace
{

std::set<std::string> listedNames()
{
    std::ifstream map(TARVOPKCS11_EXPORTS_MAP);
    const std::regex entry(R"(^\s*(C_\w+);)");
    std::set<std::string> names;
    std::string line;
    std::smatch match;
    while (std::getline(map, line)) {
        if (std::regex_search(line, match, entry))
            names.insert(match[1]);
    }
    return names;
}

} // namespace

TEST(ModuleExports, EveryListedFunctionIsExported)
{
    const std::set<std::string> names = listedNames();
    ASSERT_EQ(70u, names.size());
    // Left loaded: unloading is the unload test's business, and the
    // sanitizer runtime reports its own type cache of an unloaded module.
    void *module = dlopen(TARVOPKCS11_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, module) << dlerror();
    for (const std::string &name : names)
        EXPECT_NE(nullptr, dlsym(module, name.c_str())) << name;
}
