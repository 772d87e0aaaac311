#ifndef CAPFILE_TESTS_CAPTEST_H
#define CAPFILE_TESTS_CAPTEST_H

#include <gtest/gtest.h>

#include <exception>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "capfile/CapFileParser.h"
#include "capfile/CommandApduBuilder.h"
#include "capfile/LoadDataBuilder.h"
#include "capfile/UnzippedItemMap.h"
#include "qv/Buffer.h"
#include "qv/Exception.h"

namespace captest
{

inline std::string data(const std::string &name)
{
    return std::string(CAPFILE_TEST_DATA) + "/" + name;
}

// The description a qv::Exception was raised with; what() of any other.
inline std::string description(const std::exception &e)
{
    const std::string text = e.what();
    const std::string marker = ", Description: ";
    const auto at = text.find(marker);
    return at == std::string::npos ? text : text.substr(at + marker.size());
}

// Runs the call and gives the description of the qv::Exception it raised
// ("(none)" when it raised nothing).
inline std::string failure(const std::function<void()> &call)
{
    try {
        call();
    } catch (const qv::Exception &e) {
        return description(e);
    }
    return "(none)";
}

inline std::vector<unsigned char> fromHexFile(const std::string &name)
{
    std::ifstream in(data(name));
    std::string text;
    in >> text;
    const qv::Buffer bytes = qv::Buffer::fromHex(text);
    return std::vector<unsigned char>(bytes.data(), bytes.data() + bytes.size());
}

// Every test ends with no CAP library object alive: a missing Release shows
// up in the test that forgot it, a doubled one as a negative count (or as a
// use after free under AddressSanitizer).
class CapTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        using namespace card::util::capfile;
        EXPECT_EQ(CDisposableImpl<ICapFileParser>::LiveObjects(), 0) << "parsers alive";
        EXPECT_EQ(CDisposableImpl<ICapFileIterator>::LiveObjects(), 0) << "iterators alive";
        EXPECT_EQ(CDisposableImpl<IUnzippedItemMap>::LiveObjects(), 0) << "item maps alive";
        EXPECT_EQ(CDisposableImpl<ILoadDataBuilder>::LiveObjects(), 0) << "load-data builders alive";
        EXPECT_EQ(CDisposableImpl<ICommandApduBuilder>::LiveObjects(), 0) << "command builders alive";
    }
};

// A parser opened on a fixture, with one reference for the caller.
inline card::util::capfile::ICapFileParser *openParser(const std::string &name)
{
    card::util::capfile::Held<card::util::capfile::ICapFileParser> parser(card::util::capfile::CreateCapFileParser());
    parser->Open(data(name));
    parser->AddRef();
    return parser.get();
}

} // namespace captest

#endif
