#ifndef TARVO_PLUGIN_TESTSUPPORT_H
#define TARVO_PLUGIN_TESTSUPPORT_H

#include <fstream>
#include <map>
#include <string>

#include <sys/stat.h>

#include "plugin/IContext.h"
#include "qvtest/TempDir.h"

namespace plugin_test
{

// The properties a host hands the plug-in.
class Context final : public plugin::IContext
{
public:
    explicit Context(std::map<std::string, std::string> given = {}) : values(std::move(given)) {}
    boost::optional<std::string> getValue(const std::string &key) const override
    {
        const auto it = values.find(key);
        return it == values.end() ? boost::none : boost::optional<std::string>(it->second);
    }

private:
    std::map<std::string, std::string> values;
};

// A recognition file in a folder of the test's own, readable by all and
// writable by its owner only.
class RecognitionFile
{
public:
    explicit RecognitionFile(const std::string &text = "") : filePath(dir.path() + "/recognition.conf") { write(text); }
    void write(const std::string &text) const
    {
        std::ofstream(filePath, std::ios::trunc) << text;
        ::chmod(filePath.c_str(), 0644);
    }
    const std::string &path() const { return filePath; }

private:
    qvtest::TempDir dir;
    std::string filePath;
};

} // namespace plugin_test

#endif
