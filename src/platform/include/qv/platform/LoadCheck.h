#ifndef QV_PLATFORM_LOADCHECK_H
#define QV_PLATFORM_LOADCHECK_H

#include <string>

namespace qv {
namespace platform {

// "(0x<code in lower-case hex>) " followed by the loader's text, or by
// "unknown error" when there is none.
std::string formatLoadError(int code, const std::string &text);

// True for an existing file that must not be used because it names or holds
// code that others could have changed: owned by neither root nor the
// effective user, or writable by group or others. A file whose status cannot
// be read is left to the caller's own open to report.
bool isUntrustedFile(const std::string &path);

// The error line for a file that isUntrustedFile refuses.
std::string untrustedFileText(const std::string &path);

} // namespace platform
} // namespace qv

#endif
