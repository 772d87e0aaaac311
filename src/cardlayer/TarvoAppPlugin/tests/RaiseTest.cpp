// The plug-in's one raising function: class, text, data only where given,
// location, and a copy through boost::current_exception.
#include "app/pkcs15/Raise.h"

#include <boost/exception/get_error_info.hpp>
#include <boost/exception_ptr.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace
{

int lineOfRaise = 0;

[[noreturn]] void rejectModulus()
{
    lineOfRaise = __LINE__ + 1;
    APP_RAISE_DATA(app::InvalidDataException, "modulus size not supported", 4096);
}

struct Case {
    const char *what;
    std::function<void()> raise;
    bool hasData;
    unsigned int data;
};

} // namespace

TEST(Raise, EachClassCaughtAsItsBaseAndAsStdException)
{
    const Case cases[] = {
        {"application exception", [] { APP_RAISE(app::ApplicationException, "the text"); }, false, 0},
        {"invalid data exception", [] { APP_RAISE_DATA(app::InvalidDataException, "the text", 4096); }, true, 4096},
        {"operation not supported exception", [] { APP_RAISE(app::OperationNotSupportedException, "the text"); }, false,
         0},
        {"out of memory exception", [] { APP_RAISE_DATA(app::OutOfMemoryException, "the text", 0u); }, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.raise();
            FAIL();
        } catch (const app::ApplicationException &e) {
            EXPECT_STREQ(c.what, e.what());
            ASSERT_NE(nullptr, boost::get_error_info<app::tag_error_text>(e));
            EXPECT_STREQ("the text", *boost::get_error_info<app::tag_error_text>(e));
            const unsigned int *data = boost::get_error_info<app::tag_error_data>(e);
            EXPECT_EQ(c.hasData, data != nullptr);
            if (data) {
                EXPECT_EQ(c.data, *data);
            }
            ASSERT_NE(nullptr, boost::get_error_info<boost::throw_function>(e));
            EXPECT_NE(nullptr, std::strstr(*boost::get_error_info<boost::throw_function>(e), "lambda"));
            ASSERT_NE(nullptr, boost::get_error_info<boost::throw_file>(e));
            EXPECT_NE(nullptr, std::strstr(*boost::get_error_info<boost::throw_file>(e), "RaiseTest.cpp"));
        }
        try {
            c.raise();
        } catch (const std::exception &e) {
            EXPECT_STREQ(c.what, e.what());
        }
    }
}

TEST(Raise, CopyThroughCurrentExceptionKeepsDetailsAndLocation)
{
    boost::exception_ptr copy;
    try {
        rejectModulus();
    } catch (const app::ApplicationException &) {
        copy = boost::current_exception();
    }
    ASSERT_TRUE(copy);
    try {
        boost::rethrow_exception(copy);
    } catch (const app::InvalidDataException &e) {
        EXPECT_STREQ("invalid data exception", e.what());
        EXPECT_STREQ("modulus size not supported", *boost::get_error_info<app::tag_error_text>(e));
        EXPECT_EQ(4096u, *boost::get_error_info<app::tag_error_data>(e));
        EXPECT_STREQ("void {anonymous}::rejectModulus()", *boost::get_error_info<boost::throw_function>(e));
        EXPECT_EQ(lineOfRaise, *boost::get_error_info<boost::throw_line>(e));
    }
}
