#ifndef TARVO_JAVACARD_TESTSUPPORT_H
#define TARVO_JAVACARD_TESTSUPPORT_H

#include <cstdint>
#include <string>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include "card/CardException.h"
#include "qv/Buffer.h"

namespace javacard_test
{

inline qv::Buffer hex(const std::string &text)
{
    return qv::Buffer::fromHex(text);
}

const std::string atrHex = "3B8F8001804F0CA000000306030001000000006A";

// 42 bytes: IC fabricator 4790, IC serial number A0B1C2D3, IC batch
// identifier 0102, ICC manufacturer 1981; the other fields differ from
// these so that a wrong field shows.
const std::string cplcHex = "4790"
                            "5167"
                            "4791"
                            "2081"
                            "3B00"
                            "1234"
                            "A0B1C2D3"
                            "0102"
                            "5555"
                            "6666"
                            "1981"
                            "7777"
                            "8888"
                            "9999"
                            "AAAAAAAA"
                            "BBBB"
                            "CCCC"
                            "DDDDDDDD";
const std::string cplcSerial = "47900102A0B1C2D3";

const std::string selectCardManager = "00A4040007A000000003000000";
const std::string selectByEmptyName = "00A4040000";
const std::string getCplc = "80CA9F7F00";
const std::string cplcAnswer = "9F7F2A" + cplcHex + "9000";

// Runs call, expects a CardException and answers its status word and command.
template <class Call> std::pair<std::uint16_t, std::string> cardError(Call call)
{
    try {
        call();
    } catch (const card::CardException &e) {
        const std::uint16_t *status = boost::get_error_info<card::tag_status_code>(e);
        const char *const *command = boost::get_error_info<card::tag_command>(e);
        return {status ? *status : 0, command ? *command : ""};
    }
    ADD_FAILURE() << "no CardException";
    return {0, ""};
}

} // namespace javacard_test

#endif
