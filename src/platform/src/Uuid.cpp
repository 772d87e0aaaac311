#include "qv/platform/Uuid.h"

#include <uuid/uuid.h>

namespace qv
{
namespace platform
{

std::string newUuidText()
{
    uuid_t uuid;
    uuid_generate_random(uuid);
    char text[37] = {};
    uuid_unparse_lower(uuid, text);
    return std::string(text, 36);
}

} // namespace platform
} // namespace qv
