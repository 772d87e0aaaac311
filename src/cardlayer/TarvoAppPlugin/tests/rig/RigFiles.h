// Shell commands and files of the application's rig tests: what openssl,
// Python and PC/SC clients print, and the byte buffers handed to them and
// read back through files.
#pragma once

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "qv/Buffer.h"

namespace rigfiles
{

// The command's standard output; "failed: " before it when the command
// fails, "failed" when it does not start.
inline std::string run(const std::string &command)
{
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return "failed";
    std::string output;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe))
        output += line;
    return pclose(pipe) == 0 ? output : "failed: " + output;
}

inline qv::Buffer bytes(const std::string &text)
{
    return qv::Buffer(reinterpret_cast<const unsigned char *>(text.data()), text.size());
}

// The file's bytes; none when it cannot be read.
inline qv::Buffer fileBytes(const std::string &path)
{
    qv::Buffer content;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return content;
    int c;
    while ((c = std::fgetc(f)) != EOF)
        content.append(static_cast<unsigned char>(c));
    std::fclose(f);
    return content;
}

inline void writeFile(const std::string &path, const qv::Buffer &content)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
}

} // namespace rigfiles
