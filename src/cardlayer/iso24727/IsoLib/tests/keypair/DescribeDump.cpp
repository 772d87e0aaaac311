// Prints the crypto marker describe writes for each shape of
// DescribeShapes.h, as "name marker-hex"; the second describe of each DID is
// printed too ("name+again"), since it must write the same bytes without
// reading the keys again.
#include <iostream>

#include <boost/exception/get_error_info.hpp>

#include "iso24727/FrameworkException.h"

#include "DescribeShapes.h"
#include "isotest/NullChannel.h"

int main()
{
    for (const char *name : {"pair", "public_only", "private_only", "public_unnamed"}) {
        keypairtest::Shape shape = keypairtest::makeShape(name);
        isotest::NullChannel channel;
        for (const char *suffix : {"", "+again"}) {
            std::string protocol, protocol2;
            qv::Buffer marker, second;
            try {
                shape.did->describe(channel, protocol, marker, protocol2, second);
            } catch (const iso24727::FrameworkException &e) {
                const std::string *cause = boost::get_error_info<iso24727::tag_cause>(e);
                std::cout << name << suffix << " failed " << e.code << ' ' << (cause ? *cause : "") << '\n';
                continue;
            }
            std::cout << name << suffix << ' ' << protocol << ' ' << protocol2 << ' ' << marker.toHex() << '\n';
        }
        std::size_t reads = 0;
        for (const auto &call : shape.application->calls)
            reads += call == "read";
        std::cout << name << " reads " << reads << '\n';
    }
    return 0;
}
