#ifndef KEYPAIRTEST_MARKERBUILDER_H
#define KEYPAIRTEST_MARKERBUILDER_H

#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "qv/Buffer.h"

namespace keypairtest
{

// Key attributes of a marker; bits are the BIT STRING's bit numbers.
struct Attributes {
    std::vector<unsigned> usage;
    boost::optional<std::string> label;
    boost::optional<std::vector<unsigned>> access;
    boost::optional<std::string> startDate, endDate, subject;
};

// A crypto marker (PDU 24) as a client would send it.
struct Marker {
    enum Info { NO_INFO, OTHER_INFO, OTHER_KEY, GENERATE, PAIR, NULL_2, NULL_3 };
    std::string didName;
    boost::optional<std::string> algorithm, containerName;
    Info info = PAIR;
    long modulusBits = 2048;
    bool publicKey = false, publicValue = false, privateKey = false, privateValue = false;
    std::string modulus = "\xC5\x1F", exponent = "\x01\x00\x01";
    std::string p = "\x0B", q = "\x0D", dp = "\x07", dq = "\x05", coefficient = "\x06", d = "\x2F";
    boost::optional<Attributes> publicAttributes, privateAttributes;

    qv::Buffer encode() const;
};

// What describe wrote, read back.
struct Described {
    std::string didName, algorithm;
    boost::optional<std::string> containerName;
    bool publicKey = false, publicValue = false, privateKey = false, privateValue = false;
    std::string modulus, exponent, privateModulus, privateExponentsEmpty;
    // Per key: usage word, label, access bits set, dates, subject.
    struct Attr {
        std::vector<unsigned> usage;
        std::vector<unsigned> access;
        bool hasAccess = false;
        boost::optional<std::string> label, startDate, endDate, subject;
    } publicAttributes, privateAttributes;
};

Described decode(const qv::Buffer &marker);

} // namespace keypairtest

#endif
