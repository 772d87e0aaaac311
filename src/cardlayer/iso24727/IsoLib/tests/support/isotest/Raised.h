#ifndef ISOTEST_RAISED_H
#define ISOTEST_RAISED_H

#include <functional>
#include <string>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include "iso24727/FrameworkException.h"

namespace isotest
{

// The code that no FrameworkException carries: what raisedBy gives when the
// call returned.
const int kNothingRaised = -1;

// The FrameworkException a call raised: its code, its cause, if any, and
// whether it marks the card's memory. With mustRaise, a call that returns
// is a test failure.
struct Raised {
    int code = kNothingRaised;
    std::string cause;
    bool hasCause = false;
    bool cardMemory = false;
};

inline Raised raisedBy(const std::function<void()> &call, bool mustRaise = false)
{
    Raised raised;
    try {
        call();
        if (mustRaise)
            ADD_FAILURE() << "nothing thrown";
    } catch (const iso24727::FrameworkException &e) {
        raised.code = e.code;
        if (const std::string *cause = boost::get_error_info<iso24727::tag_cause>(e)) {
            raised.hasCause = true;
            raised.cause = *cause;
        }
        if (const bool *cardMemory = boost::get_error_info<iso24727::tag_card_memory>(e))
            raised.cardMemory = *cardMemory;
    }
    return raised;
}

} // namespace isotest

#endif
