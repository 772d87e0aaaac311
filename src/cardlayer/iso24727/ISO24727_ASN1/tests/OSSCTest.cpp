#include "ISO24727_ASN1/OSSC.h"
#include <gtest/gtest.h>
TEST(X, Y) { qv::Buffer b; ISO24727_ASN1::encodeRetryCounter(3, b); EXPECT_EQ("3003020103", b.toHex()); }
