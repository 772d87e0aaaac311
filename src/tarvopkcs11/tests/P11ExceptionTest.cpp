#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "P11Exception.h"

namespace
{

int raiseLine = 0;

void raiseDataLenRange()
{
    raiseLine = __LINE__ + 1;
    P11_THROW(CKR_DATA_LEN_RANGE);
}

TEST(P11ExceptionTest, CarriesTheValueAndWhereItWasRaised)
{
    try {
        raiseDataLenRange();
        FAIL() << "nothing thrown";
    } catch (const P11Exception &e) {
        EXPECT_EQ(CKR_DATA_LEN_RANGE, e.getReturnValue());
        const std::string text = e.what();
        const std::string head = "Error in: src/tarvopkcs11/tests/P11ExceptionTest.cpp (" + std::to_string(raiseLine) + ") ";
        EXPECT_EQ(0u, text.rfind(head, 0)) << text;
        EXPECT_NE(std::string::npos, text.find("raiseDataLenRange()")) << text;
        const std::string tail = ", Description: ";
        ASSERT_GE(text.size(), tail.size());
        EXPECT_EQ(tail, text.substr(text.size() - tail.size())) << text;

        const P11Exception copy(e);
        EXPECT_EQ(e.getReturnValue(), copy.getReturnValue());
        EXPECT_STREQ(e.what(), copy.what());
    }
}

TEST(P11ExceptionTest, SameTextWhateverTheCatchType)
{
    const P11Exception original(__FILE__, "void f()", 7, CKR_FUNCTION_FAILED, "");
    std::string asBase;
    std::string asStd;
    try {
        throw original;
    } catch (const qv::Exception &e) {
        asBase = e.what();
    }
    try {
        throw original;
    } catch (const std::exception &e) {
        asStd = e.what();
    }
    EXPECT_EQ(original.what(), asBase);
    EXPECT_EQ(asBase, asStd);
}

} // namespace
