#ifndef HALCYTE_TEST_HALCYTERIGFILES_H
#define HALCYTE_TEST_HALCYTERIGFILES_H

// Byte buffers, files in the test environment's temporary folder and quiet
// openssl runs, shared by the Halcyte rig tests.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "qv/Buffer.h"

namespace halcyte_rig
{

inline qv::Buffer hex(const std::string &text)
{
    return qv::Buffer::fromHex(text);
}

inline qv::Buffer bytes(const std::string &text)
{
    return qv::Buffer(reinterpret_cast<const unsigned char *>(text.data()), text.size());
}

// A file in the test environment's temporary folder.
inline std::string temp(const std::string &name)
{
    const char *dir = std::getenv("TEMP");
    const std::string folder = dir && *dir ? dir : "/tmp";
    boost::filesystem::create_directories(folder);
    return folder + "/" + name;
}

inline void writeFile(const std::string &path, const qv::Buffer &data)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline qv::Buffer readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes(text);
}

// Runs a shell command with its output discarded; its exit status.
inline int run(const std::string &command)
{
    return std::system((command + " >/dev/null 2>&1").c_str());
}

} // namespace halcyte_rig

#endif
