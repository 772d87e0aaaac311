#include "qv/platform/LoadCheck.h"

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {
namespace platform {

std::string formatLoadError(int code, const std::string &text)
{
    char number[32];
    std::snprintf(number, sizeof number, "(0x%x) ", static_cast<unsigned>(code));
    return std::string(number) + (text.empty() ? std::string("unknown error") : text);
}

bool isUntrustedFile(const std::string &path)
{
    struct stat st {
    };
    if (stat(path.c_str(), &st) != 0)
        return false;
    return (st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

std::string untrustedFileText(const std::string &path)
{
    return "Ignoring " + path + ": it is writable by group or others, or not owned by root or the user";
}

} // namespace platform
} // namespace qv
