// Prints what describe answers for PIN objects of several shapes, as
// "name parameters-hex marker-hex".
#include <iostream>

#include "PinFixture.h"

// Each line of output gets a fresh fixture, because the DID keeps the maximum number of tries it
// read first and a shared one would print a stale value.
int main()
{
    struct Shape {
        const char *name;
        unsigned short minLength;
        boost::optional<unsigned short> maxLength;
        boost::optional<std::string> label;
        unsigned short flags;
        std::int16_t tries;
    } shapes[] = {
        {"plain", 4, boost::none, boost::none, 0, 3},
        {"bounded_labelled", 6, 8, std::string("User PIN"), 0x881, 5},
        {"all_flags", 0, 15, std::string(""), 0xFFF, 10},
    };
    for (const auto &shape : shapes) {
        pintest::Fixture f;
        f.pin->minLength = shape.minLength;
        f.pin->maxLength = shape.maxLength;
        f.pin->label = shape.label;
        f.pin->pinFlags = shape.flags;
        f.pin->maxTries = shape.tries;
        // One below the maximum, so that the two counts can be told apart in the output: the plain
        // shape has 3 and 2.
        f.pin->triesLeft = shape.tries - 1;
        std::string protocol, protocol2;
        qv::Buffer parameters, marker;
        f.did->describe(f.channel, protocol, parameters, protocol2, marker);
        std::cout << shape.name << ' ' << parameters.toHex() << ' ' << marker.toHex() << '\n';
    }
    // Each flag alone.
    for (int k = 0; k < 12; ++k) {
        pintest::Fixture f;
        // Walks twelve bits from the highest down: k = 0 gives 0x800, k = 4 gives 0x080 and k = 11
        // gives 0x001.
        f.pin->pinFlags = static_cast<unsigned short>(0x800 >> k);
        std::string protocol, protocol2;
        qv::Buffer parameters, marker;
        f.did->describe(f.channel, protocol, parameters, protocol2, marker);
        std::cout << "flag" << k << ' ' << parameters.toHex() << ' ' << marker.toHex() << '\n';
    }
    return 0;
}
