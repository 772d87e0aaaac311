/*
 * Pins the numbers and record layout that client and service exchange. The enumerators are
 * compared with literal values, and two functions from a file compiled as C report what the C
 * compiler makes of the same header. A renumbered code or a changed field width therefore fails
 * here, or already at compile time where a static_assert covers it.
 */
#include <gtest/gtest.h>

#include "iso24727/Iso24727Types.h"

// Defined in the C source and declared here with C linkage, as a mangled C++ name would not link.
// The index goes unchecked into an array of five codes, so only 0 to 4 are valid.
extern "C" int isoapiCodeFromC(int index);
// Returns the sum of both ids, the value of Authorization and the size of ClientData.
extern "C" int isoapiPipeRecordFromC(unsigned int pid, unsigned int tid);

namespace
{

// The numbers are written out instead of derived from the enum, so that inserting or moving an
// enumerator fails the test.
TEST(ReturnCode, ValuesAreTheWireNumbers)
{
    // A new return code needs a row here, and API_MAX moves with it.
    const std::pair<iso24727ReturnCode, int> table[] = {{API_OK, 0},
                                                        {API_ALREADY_INITIALIZED, 1},
                                                        {API_INCORRECT_PARAMETER, 2},
                                                        {API_NOT_INITIALIZED, 3},
                                                        {API_COMMUNICATION_FAILURE, 4},
                                                        {API_DID_ALREADY_AUTHENTICATED, 5},
                                                        {API_INAPPROPRIATE_PROTOCOL_FOR_ACTION, 6},
                                                        {API_INSUFFICIENT_RESOURCES, 7},
                                                        {API_INVALID_SIGNATURE, 8},
                                                        {API_NAME_EXISTS, 9},
                                                        {API_NAMED_ENTITY_NOT_FOUND, 10},
                                                        {API_NEXT_REQUEST, 11},
                                                        {API_NO_ACTIVE_SESSION, 12},
                                                        {API_PREREQUISITE_NOT_SATISFIED, 13},
                                                        {API_PROTOCOL_NOT_RECOGNIZED, 14},
                                                        {API_SECURITY_CONDITION_NOT_SATISFIED, 15},
                                                        {API_TOO_MANY_RESULTS, 16},
                                                        {API_WARNING_CONNECTION_DISCONNECTED, 17},
                                                        {API_WARNING_SESSION_ENDED, 18},
                                                        {API_NOT_IMPLEMENTED, 19},
                                                        {API_INTERNAL_ERROR, 20},
                                                        {API_MORE_EVENTS, 21},
                                                        {API_FATAL_ERROR, 22},
                                                        {API_INVALID_HANDLE, 23},
                                                        {API_INVALID_UAD, 24},
                                                        {API_WARNING_AUTHENTICATION_LOST, 25},
                                                        {API_MAX, 26}};
    for (const auto &row : table)
        EXPECT_EQ(static_cast<int>(row.first), row.second);
}

// The indexes follow the order of the array in the C source, not the codes: index 3 there holds
// API_INVALID_HANDLE, which is 23. The sample includes the first and the last named code.
TEST(ReturnCode, CAndCppSeeTheSameValues)
{
    EXPECT_EQ(isoapiCodeFromC(0), API_OK);
    EXPECT_EQ(isoapiCodeFromC(1), API_INCORRECT_PARAMETER);
    EXPECT_EQ(isoapiCodeFromC(2), API_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(isoapiCodeFromC(3), API_INVALID_HANDLE);
    EXPECT_EQ(isoapiCodeFromC(4), API_MAX);
}

} // namespace

// The size is checked by both compilers, here by the static_assert and in C through the returned
// sum.
TEST(PipeRecords, SameLayoutAndValuesInC)
{
    static_assert(sizeof(ClientData) == 8, "two 32-bit fields");
    // The ids 7 and 9, Authorization as 6 and a record of 8 bytes make 30. A different size or
    // service number on the C side would change the sum.
    EXPECT_EQ(isoapiPipeRecordFromC(7, 9), 7 + 9 + 6 + 8);
    EXPECT_EQ(Connection, 1);
    EXPECT_EQ(Authorization, 6);
}

// The same check for the events that CardApplicationNotify hands out, again against literal
// numbers.
TEST(PipeRecords, NotifyEventCodes)
{
    // The _Min and _Max members stretch the enumeration over the whole range of int, which gives
    // it the four bytes expected here.
    static_assert(sizeof(NotifyEvent) == 4, "travels as a 32-bit value");
    const std::pair<NotifyEvent, int> table[] = {{NOTIFY_TIME_OUT, 0},
                                                 {NOTIFY_SLOT_ADDED, 1},
                                                 {NOTIFY_SLOT_REMOVED, 2},
                                                 {NOTIFY_CARD_ADDED, 3},
                                                 {NOTIFY_CARD_REMOVED, 4},
                                                 {NOTIFY_APPLICATION_ADDED, 5},
                                                 {NOTIFY_APPLICATION_REMOVED, 6},
                                                 {NOTIFY_INTERRUPTED, 7},
                                                 {NOTIFY_APPLICATION_CLEARED, 8},
                                                 {NOTIFY_DID_CHANGED, 9},
                                                 {NOTIFY_DSI_CHANGED, 10}};
    for (const auto &row : table)
        EXPECT_EQ(static_cast<int>(row.first), row.second);
    // Any received value is handed on unchanged.
    EXPECT_EQ(static_cast<int>(static_cast<NotifyEvent>(-5)), -5);
}
