#ifndef P11TEST_FAKEHUB_HUBCONTRACT_H
#define P11TEST_FAKEHUB_HUBCONTRACT_H

// What the fake card service and the real one answer alike, checked through
// a library's function table: the same assertions run over the fake and,
// on the card rig, over libhubclient.so with cardhub.

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hubclient/iso24727.h"

namespace p11test
{
namespace fakehub
{

// Paths the service knows (a slot, the card in it and one application of
// the card, which gives 1 to 256 random bytes and refuses other lengths
// with 2) and one it does not. The process has initialised already.
struct ContractPaths {
    std::string slot;
    std::string card;
    std::string application;
    std::string unknown;
};

// A handle the service never gave.
constexpr unsigned long kNeverGiven = 0x7FFFFF01UL;

inline void checkRecord(const tagFunctionList &api, const std::string &path, int kind, int size)
{
    SCOPED_TRACE(path);
    PathCapabilities *record = nullptr;
    ASSERT_EQ(api.PathObjectCapabilities(const_cast<char *>(path.c_str()), &record), API_OK);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->type, kind);
    EXPECT_EQ(record->size, size);
    EXPECT_EQ(api.iso24727Free(record), API_OK);
}

inline void checkContract(const tagFunctionList &api, const ContractPaths &paths)
{
    char *const application = const_cast<char *>(paths.application.c_str());
    char *const unknown = const_cast<char *>(paths.unknown.c_str());
    // The process has initialised already.
    EXPECT_EQ(api.Initialize(), API_ALREADY_INITIALIZED);

    // The three kinds of capability records and their sizes.
    checkRecord(api, paths.slot, 0, 2068);
    checkRecord(api, paths.card, 1, 1304);
    checkRecord(api, paths.application, 2, 2580);

    // A path the service does not know.
    PathCapabilities *record = nullptr;
    EXPECT_EQ(api.PathObjectCapabilities(unknown, &record), API_NAMED_ENTITY_NOT_FOUND);
    EXPECT_EQ(record, nullptr);
    unsigned long handle = 0;
    EXPECT_EQ(api.CardApplicationConnect(unknown, false, &handle), API_NAMED_ENTITY_NOT_FOUND);
    char **algorithms = nullptr;
    EXPECT_EQ(api.CardApplicationAlgorithms(unknown, &algorithms), API_NAMED_ENTITY_NOT_FOUND);
    EXPECT_EQ(algorithms, nullptr);

    // The application's algorithm list: a null-terminated block.
    ASSERT_EQ(api.CardApplicationAlgorithms(application, &algorithms), API_OK);
    ASSERT_NE(algorithms, nullptr);
    EXPECT_EQ(api.iso24727Free(algorithms), API_OK);

    // A handle it never gave.
    tagOctetString random{nullptr, 0};
    EXPECT_EQ(api.GetRandom(kNeverGiven, 16, &random), API_INVALID_HANDLE);
    EXPECT_EQ(random.data, nullptr);
    EXPECT_EQ(api.CardApplicationDisconnect(kNeverGiven), API_INCORRECT_PARAMETER);

    // Two connections to one application, each with its own handle.
    unsigned long first = 0, second = 0;
    ASSERT_EQ(api.CardApplicationConnect(application, false, &first), API_OK);
    ASSERT_EQ(api.CardApplicationConnect(application, false, &second), API_OK);
    EXPECT_NE(first, 0UL);
    EXPECT_NE(second, 0UL);
    EXPECT_NE(first, second);

    // Random bytes of the length asked. (The rig's card answers 8 bytes to
    // a request of 256: its GET CHALLENGE reads Le 00 so.)
    for (unsigned short length : {1, 16, 255}) {
        SCOPED_TRACE(length);
        tagOctetString bytes{nullptr, 0};
        ASSERT_EQ(api.GetRandom(first, length, &bytes), API_OK);
        EXPECT_EQ(bytes.length, length);
        EXPECT_NE(bytes.data, nullptr);
        EXPECT_EQ(api.iso24727Free(bytes.data), API_OK);
    }

    // A closed connection is unknown: 23, and 2 when closed again; the
    // other stays.
    EXPECT_EQ(api.CardApplicationDisconnect(first), API_OK);
    EXPECT_EQ(api.GetRandom(first, 16, &random), API_INVALID_HANDLE);
    EXPECT_EQ(api.CardApplicationDisconnect(first), API_INCORRECT_PARAMETER);
    ASSERT_EQ(api.GetRandom(second, 8, &random), API_OK);
    EXPECT_EQ(random.length, 8u);
    EXPECT_EQ(api.iso24727Free(random.data), API_OK);
    random = tagOctetString{nullptr, 0};

    // Lengths outside the application's range, and a connection to a path
    // that is no application.
    EXPECT_EQ(api.GetRandom(second, 0, &random), API_INCORRECT_PARAMETER);
    EXPECT_EQ(api.GetRandom(second, 257, &random), API_INCORRECT_PARAMETER);
    EXPECT_EQ(random.data, nullptr);
    unsigned long card = 0;
    EXPECT_EQ(api.CardApplicationConnect(const_cast<char *>(paths.card.c_str()), false, &card),
              API_INCORRECT_PARAMETER);

    // After Terminate every call answers 3 until the process initialises
    // again; its connections are gone then.
    unsigned long third = 0;
    ASSERT_EQ(api.CardApplicationConnect(application, false, &third), API_OK);
    EXPECT_EQ(api.Terminate(), API_OK);
    EXPECT_EQ(api.GetRandom(third, 8, &random), API_NOT_INITIALIZED);
    EXPECT_EQ(api.PathObjectCapabilities(application, &record), API_NOT_INITIALIZED);
    EXPECT_EQ(api.CardApplicationConnect(application, false, &handle), API_NOT_INITIALIZED);
    EXPECT_EQ(api.CardApplicationDisconnect(third), API_NOT_INITIALIZED);
    EXPECT_EQ(api.Terminate(), API_NOT_INITIALIZED);
    EXPECT_EQ(api.Initialize(), API_OK);
    EXPECT_EQ(api.GetRandom(third, 8, &random), API_INVALID_HANDLE);
    EXPECT_EQ(api.CardApplicationDisconnect(third), API_INCORRECT_PARAMETER);
    EXPECT_EQ(random.data, nullptr);
    EXPECT_EQ(record, nullptr);
}

} // namespace fakehub
} // namespace p11test

#endif
