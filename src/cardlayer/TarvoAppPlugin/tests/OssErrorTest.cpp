// oss::oss_error and the context's life: the message forms, built once,
// and the context kept alive by the error.
#include "app/pkcs15/oss/Records.h"

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>
#include <gtest/gtest.h>

#include <string>

using namespace oss;

namespace
{
const char notATable[1] = {0};
}

TEST(OssError, MessageForms)
{
    // No context: two blanks between the parenthesis and the text.
    EXPECT_STREQ("(4)  no description available", oss_error(4).what());
    EXPECT_STREQ("(-1)  no description available", oss_error(-1).what());

    // A context with an empty text: the code and one blank.
    auto context = boost::make_shared<detail::oss_global>(pkcs15ControlTable);
    EXPECT_STREQ("(-1) ", oss_error(-1, context).what());

    // A context with its text.
    codec c(context);
    qv::Buffer out;
    const int rc = c.encode(app::pkcs15::oss::TokenInfo_PDU, nullptr, out);
    EXPECT_EQ(BAD_ARGUMENT, rc);
    EXPECT_EQ("(1) encode P15-TokenInfo: no value", std::string(oss_error(rc, context).what()));
}

TEST(OssError, WhatIsBuiltOnceAndKept)
{
    auto context = boost::make_shared<detail::oss_global>(pkcs15ControlTable);
    context->fail(DECODE_FAILED, "first");
    oss_error error(DECODE_FAILED, context);
    const char *first = error.what();
    context->fail(DECODE_FAILED, "second");
    EXPECT_EQ(first, error.what());
    EXPECT_STREQ("(4) first", error.what());
}

TEST(OssError, ErrorKeepsItsContextAlive)
{
    boost::weak_ptr<detail::oss_global> watched;
    try {
        codec c;
        watched = c.context();
        app::pkcs15::oss::TokenInfo *value = nullptr;
        std::size_t consumed = 0;
        const unsigned char junk[] = {0x04, 0x01, 0x00};
        c.check(c.decode(app::pkcs15::oss::TokenInfo_PDU, junk, sizeof(junk), value, consumed));
        FAIL() << "an OCTET STRING decoded as TokenInfo";
    } catch (const oss_error &e) {
        EXPECT_FALSE(watched.expired());
        EXPECT_EQ(DECODE_FAILED, e.code());
        EXPECT_EQ(0u, std::string(e.what()).find("(4) decode P15-TokenInfo: "));
    }
    EXPECT_TRUE(watched.expired());
}

TEST(OssError, ContextOfAnotherTableFailsWithoutContext)
{
    const auto *other = reinterpret_cast<const control_table *>(notATable);
    try {
        detail::oss_global global(*other);
        FAIL();
    } catch (const oss_error &e) {
        EXPECT_EQ(INIT_FAILED, e.code());
        EXPECT_FALSE(e.context());
        EXPECT_STREQ("(9)  no description available", e.what());
    }
}
