#ifndef QV_PLATFORM_UUID_H
#define QV_PLATFORM_UUID_H

#include <string>

namespace qv
{
namespace platform
{

// A new random UUID as its 36-character text, lower-case hexadecimal in
// groups 8-4-4-4-12; empty when the system could not make one.
std::string newUuidText();

} // namespace platform
} // namespace qv

#endif
