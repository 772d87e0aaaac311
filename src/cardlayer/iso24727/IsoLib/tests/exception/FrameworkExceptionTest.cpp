/*
 * Checks the framework's exception type from construction to catch: the text made from its code,
 * the location and cause attached when it is raised, and whether both survive a capture for
 * another thread or a second raise. Two helpers raise from known functions, one with a cause and
 * one without, so the tests can compare the recorded function with a fixed string. Those strings
 * use GCC's spelling of the anonymous namespace, so renaming a helper or moving this source
 * changes what the tests must expect.
 */
#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/exception_ptr.hpp>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "iso24727/FrameworkException.h"
#include "iso24727/Iso24727Types.h"

namespace
{

using iso24727::FrameworkException;

TEST(FrameworkException, WhatGivesTheCodeInHexadecimal)
{
    // The code appears in lower-case hexadecimal without padding, so 10 gives "(0xa)" and 26 gives
    // "(0x1a)". The closing newline is part of the text.
    const struct {
        int code;
        const char *text;
    } table[] = {
        {0, "(0x0) no description available\n"},   {2, "(0x2) no description available\n"},
        {10, "(0xa) no description available\n"},  {23, "(0x17) no description available\n"},
        {26, "(0x1a) no description available\n"}, {255, "(0xff) no description available\n"},
    };
    for (const auto &row : table) {
        FrameworkException e(row.code);
        EXPECT_EQ(e.code, row.code);
        EXPECT_STREQ(e.what(), row.text);
        // Built once: the same text at the same place on every call.
        const char *first = e.what();
        // On two char pointers EXPECT_EQ compares the addresses, while EXPECT_STREQ compares the
        // characters.
        EXPECT_EQ(e.what(), first);
        EXPECT_STREQ(e.what(), row.text);
    }
    // The bare description has neither the code nor the newline; what() adds both.
    EXPECT_EQ(FrameworkException::getDescription(3), "no description available");
}

// The path from the source root (a compiler cache with a base directory
// may leave a relative prefix in front of it; never the absolute path).
bool namesThisSource(const std::string &file)
{
    const std::string tail = "src/cardlayer/iso24727/IsoLib/tests/exception/FrameworkExceptionTest.cpp";
    // The size test must come before compare: for a shorter name the unsigned subtraction would
    // wrap around and compare would throw std::out_of_range.
    return !file.empty() && file[0] != '/' && file.size() >= tail.size() &&
           file.compare(file.size() - tail.size(), tail.size(), tail) == 0;
}

void failWithCause()
{
    ISO24727_RAISE(FrameworkException(API_INVALID_HANDLE) << iso24727::tag_cause("no such connection"));
}

void failPlain()
{
    ISO24727_RAISE(FrameworkException(API_NOT_INITIALIZED));
}

TEST(FrameworkException, RaiseRecordsTheLocationAndTheCause)
{
    try {
        failWithCause();
        FAIL() << "no exception";
    } catch (const FrameworkException &e) {
        EXPECT_EQ(e.code, API_INVALID_HANDLE);
        // get_error_info gives null for a missing item, so this must stop the test before the next
        // line dereferences it.
        ASSERT_NE(boost::get_error_info<boost::throw_function>(e), nullptr);
        EXPECT_STREQ(*boost::get_error_info<boost::throw_function>(e), "void {anonymous}::failWithCause()");
        EXPECT_TRUE(namesThisSource(*boost::get_error_info<boost::throw_file>(e)))
            << *boost::get_error_info<boost::throw_file>(e);
        // Just a positive number, so that edits higher up do not break the test.
        EXPECT_GT(*boost::get_error_info<boost::throw_line>(e), 0);
        ASSERT_NE(boost::get_error_info<iso24727::tag_cause>(e), nullptr);
        EXPECT_EQ(*boost::get_error_info<iso24727::tag_cause>(e), "no such connection");
        const std::string diagnostic = boost::diagnostic_information(e);
        EXPECT_NE(diagnostic.find("no such connection"), std::string::npos) << diagnostic;
        // API_INVALID_HANDLE is 23, hence 0x17 in the what() text that Boost includes.
        EXPECT_NE(diagnostic.find("(0x17) no description available"), std::string::npos) << diagnostic;
        EXPECT_NE(diagnostic.find("failWithCause"), std::string::npos) << diagnostic;
    }
}

TEST(FrameworkException, CapturedAndRethrownElsewhereKeepsEverything)
{
    boost::exception_ptr captured;
    try {
        failWithCause();
    } catch (...) {
        captured = boost::current_exception();
    }
    ASSERT_TRUE(captured);
    // The lambda takes the captured exception by reference; joining at once keeps it alive while
    // the thread uses it.
    std::thread([&] {
        try {
            boost::rethrow_exception(captured);
        } catch (const FrameworkException &e) {
            EXPECT_EQ(e.code, API_INVALID_HANDLE);
            EXPECT_STREQ(e.what(), "(0x17) no description available\n");
            EXPECT_STREQ(*boost::get_error_info<boost::throw_function>(e), "void {anonymous}::failWithCause()");
            EXPECT_NE(*boost::get_error_info<boost::throw_line>(e), 0);
            EXPECT_EQ(*boost::get_error_info<iso24727::tag_cause>(e), "no such connection");
            return;
        }
        ADD_FAILURE() << "not a FrameworkException";
    }).join();
}

TEST(FrameworkException, WithoutCauseAndRaisedAgainUnchanged)
{
    try {
        try {
            failPlain();
        } catch (const FrameworkException &e) {
            EXPECT_EQ(boost::get_error_info<iso24727::tag_cause>(e), nullptr);
            // The second form throws the located exception as it is.
            iso24727::raiseFrameworkException(e);
        }
    } catch (const FrameworkException &e) {
        EXPECT_EQ(e.code, API_NOT_INITIALIZED);
        // Still the function of the first raise. Had the second raise recorded its own place, this
        // would name the test body instead.
        EXPECT_STREQ(*boost::get_error_info<boost::throw_function>(e), "void {anonymous}::failPlain()");
        EXPECT_NE(dynamic_cast<const std::exception *>(&e), nullptr);
    }
}

} // namespace
