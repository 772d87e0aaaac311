#ifndef TARVOAPPPLUGIN_TESTS_TESTDIRECTORY_H
#define TARVOAPPPLUGIN_TESTS_TESTDIRECTORY_H

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestDataObject.h"
#include "app/pkcs15/fs/DirectoryFiles.h"
#include "card/IChannel.h"

namespace p15test
{

// A channel whose response size is chosen; it sends nothing.
class SizedChannel : public card::IChannel
{
public:
    card::IChannel &setMode(int) override { return *this; }
    card::Response operator<<(const card::Apdu &) const override { throw std::logic_error("no commands"); }
    std::uint16_t getMaxResponseLength(std::uint16_t wanted) const override { return std::min(wanted, max); }
    std::uint16_t getMaxCommandLength(std::uint16_t wanted) const override { return wanted; }
    std::string getProtocol() const override { return "T=1"; }
    std::uint8_t getLogicalChannel() const override { return 0; }
    int getMode() const override { return 0; }
    const std::string getProperty(const std::string &) const override { return {}; }
    const std::map<std::string, std::string> &getProperties() const override { return properties; }
    std::uint16_t max = 255;

private:
    std::map<std::string, std::string> properties;
};

// EF.DODF read with the test kind; the entry key is the value's path.
class TestDODF : public app::pkcs15::fs::DODF
{
public:
    using DODF::DODF;
    std::vector<qv::Buffer> read(card::IChannel &channel, const card::service::IFileAccessService &files) const
    {
        std::vector<qv::Buffer> paths;
        readEntries(channel, files, [&](const qv::Buffer &bytes) {
            TestDataObject object(memory, bytes);
            object.decode();
            paths.push_back(object.getPath());
            return object.getPath();
        });
        return paths;
    }
    mutable p15test::MemoryFile memory;
};

} // namespace p15test

#endif
