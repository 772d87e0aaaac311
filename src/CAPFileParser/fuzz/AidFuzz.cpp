// Header and Applet component bytes into the AID answers: an AID or one of
// the library's exceptions, never a read past the component.
#include <cstdint>
#include <cstdlib>

#include "ComponentAids.h"
#include "qv/Exception.h"

using namespace card::util::capfile;

namespace
{

void check(const std::string &aid, std::size_t componentSize)
{
    if (aid.size() % 2 || aid.size() > 32 || aid.size() / 2 > componentSize ||
        aid.find_first_not_of("0123456789ABCDEF") != std::string::npos)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const ItemBytes component(data, data + size);
    try {
        check(packageAidOf(component), size);
    } catch (const qv::Exception &) {
    }
    try {
        const std::string aid = appletAidOf(component);
        check(aid, size);
        if (aid.size() < 10)
            std::abort();
    } catch (const qv::Exception &) {
    }
    return 0;
}
