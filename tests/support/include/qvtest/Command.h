#ifndef QVTEST_COMMAND_H
#define QVTEST_COMMAND_H

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace qvtest
{

// Runs a shell command and gives what it wrote (standard error too); when it
// does not exit with 0, the text starts with "failed (status): ", so that
// an assertion on it shows why.
inline std::string runCommand(const std::string &command)
{
    std::string output;
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return "failed (popen): ";
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    const int status = pclose(pipe);
    return status == 0 ? output : "failed (" + std::to_string(status) + "): " + output;
}

// Whether the command exited with 0; what it wrote is ignored.
inline bool commandSucceeds(const std::string &command)
{
    return runCommand(command).rfind("failed (", 0) == std::string::npos;
}

// Bytes for a command to read: anything with data() and size().
template <typename Bytes> void writeFileBytes(const std::string &path, const Bytes &bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The bytes a command wrote; empty when the file cannot be read.
inline std::string readFileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace qvtest

#endif
