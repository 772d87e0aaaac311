// The application's record of directory entries and the allocation of file
// identifiers and key references that reads it.
#include <map>
#include <random>
#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include "FakeCard.h"
#include "app/ApplicationException.h"
#include "app/pkcs15/P15Application.h"
#include "app/pkcs15/detail/util.h"
#include "app/pkcs15/fs/P15File.h"
#include "qvtest/TestEnvironment.h"

namespace
{

using app::pkcs15::P15Application;
using app::pkcs15::fs::P15File;
namespace fs = app::pkcs15::fs;
using Entry = P15Application::EncodedEntry;

const qvtest::Environment &environment = qvtest::environment();

struct TestFile : P15File {
    explicit TestFile(int type) : P15File(type, nullptr) {}
};

// A SEQUENCE of exactly the given length (content bytes all `fill`). The
// long length forms are used from 130 bytes on, also where the content
// would fit the short one.
qv::Buffer entry(std::size_t length, unsigned char fill)
{
    std::vector<unsigned char> bytes{0x30};
    if (length - 2 < 0x80) {
        bytes.push_back(static_cast<unsigned char>(length - 2));
    } else if (length - 3 < 0x100) {
        bytes.insert(bytes.end(), {0x81, static_cast<unsigned char>(length - 3)});
    } else {
        const std::size_t content = length - 4;
        bytes.insert(bytes.end(),
                     {0x82, static_cast<unsigned char>(content >> 8), static_cast<unsigned char>(content)});
    }
    bytes.resize(length, fill);
    return qv::Buffer(bytes.data(), bytes.size());
}

qv::Buffer hex(const std::string &text)
{
    return qv::Buffer::fromHex(text);
}

qv::Buffer toKey(unsigned n)
{
    return app::pkcs15::toFileIdBuffer(0x4400 + n);
}

std::string textOf(const app::ApplicationException &e)
{
    const char *const *text = boost::get_error_info<app::tag_error_text>(e);
    return text ? *text : "";
}

class RecordTest : public ::testing::Test
{
protected:
    RecordTest() : application(p15test::FakeCard::make(), "label", ""), cdf(P15File::EF_CDF) {}
    std::string offsets(int type = P15File::EF_CDF) const
    {
        std::string text;
        for (const Entry &e : application.getEncodedEntries(type))
            text += (text.empty() ? "" : " ") + e.key.toHex() + "@" + std::to_string(e.offset);
        return text;
    }

    P15Application application;
    TestFile cdf;
};

// Records E1 (40 bytes at 0) and E2 (30 bytes at 40), then one change each.
TEST_F(RecordTest, ChangesOfARecordOfTwoEntries)
{
    const qv::Buffer e1 = entry(40, 0x11), e2 = entry(30, 0x22);
    struct Row {
        const char *name;
        const char *key;
        qv::Buffer encoded;
        qv::Buffer written;
        const char *offsets;
        unsigned end, write;
    };
    const auto join = [](std::initializer_list<qv::Buffer> parts) {
        qv::Buffer all;
        for (const qv::Buffer &part : parts)
            all.append(part);
        return all;
    };
    const qv::Buffer mark = hex("0000");
    const Row rows[] = {
        {"E1 same length", "01", entry(40, 0x33), entry(40, 0x33), "01@0 02@40", 70, 0},
        {"E1 longer", "01", entry(45, 0x33), join({entry(45, 0x33), e2, mark}), "01@0 02@45", 75, 0},
        // What was freed at the end is zeroed, up to where the old end mark stood.
        {"E1 shorter", "01", entry(35, 0x33), join({entry(35, 0x33), e2, mark, qv::Buffer(3)}), "01@0 02@35", 65, 0},
        {"E1 removed", "01", qv::Buffer(), join({e2, mark, qv::Buffer(38)}), "02@0", 30, 0},
        {"E2 removed", "02", qv::Buffer(), join({mark, qv::Buffer(28)}), "01@0", 40, 40},
        {"E2 longer", "02", entry(31, 0x44), join({entry(31, 0x44), mark}), "01@0 02@40", 71, 40},
        {"new entry", "03", entry(20, 0x55), join({entry(20, 0x55), mark}), "01@0 02@40 03@70", 90, 70},
        {"new empty entry", "03", qv::Buffer(), mark, "01@0 02@40 03@70", 70, 70},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TestFile file(P15File::EF_PrKDF);
        application.clearContent(&file);
        application.updateEncodedAttributes(&file, hex("01"), e1);
        application.updateEncodedAttributes(&file, hex("02"), e2);
        ASSERT_EQ(file.endOffset, 70);
        const qv::Buffer &expected = row.written;
        EXPECT_EQ(application.updateEncodedAttributes(&file, hex(row.key), row.encoded).toHex(), expected.toHex());
        EXPECT_EQ(offsets(P15File::EF_PrKDF), row.offsets);
        EXPECT_EQ(file.endOffset, row.end);
        EXPECT_EQ(file.writeOffset, row.write);
    }
}

TEST_F(RecordTest, AppendsAfterClearingAndKeepsTheListsApart)
{
    TestFile dodf(P15File::EF_DODF);
    EXPECT_EQ(application.updateEncodedAttributes(&cdf, hex("0D01"), entry(10, 1)).toHex(),
              entry(10, 1).toHex() + "0000");
    application.updateEncodedAttributes(&dodf, hex("0D02"), entry(12, 2));
    EXPECT_EQ(offsets(P15File::EF_CDF), "0D01@0");
    EXPECT_EQ(offsets(P15File::EF_DODF), "0D02@0");
    cdf.writeOffset = 77;
    application.clearContent(&cdf);
    EXPECT_EQ(cdf.endOffset, 0);
    EXPECT_EQ(cdf.writeOffset, 77);
    EXPECT_EQ(offsets(P15File::EF_CDF), "");
    application.updateEncodedAttributes(&cdf, hex("0D03"), entry(8, 3));
    EXPECT_EQ(offsets(P15File::EF_CDF), "0D03@0");
    EXPECT_EQ(offsets(P15File::EF_DODF), "0D02@0");
    // Keys match by length and bytes: 0D03 is not 0D0300.
    application.updateEncodedAttributes(&cdf, hex("0D0300"), entry(8, 4));
    EXPECT_EQ(offsets(P15File::EF_CDF), "0D03@0 0D0300@8");
}

TEST_F(RecordTest, Refusals)
{
    for (const int type : {-1, 6, 7}) {
        TestFile other(type);
        try {
            application.updateEncodedAttributes(&other, hex("01"), entry(4, 1));
            ADD_FAILURE() << type;
        } catch (const app::ApplicationException &e) {
            EXPECT_EQ(textOf(e), "unable to update encoded attributes for requested file id");
        }
        try {
            application.clearContent(&other);
            ADD_FAILURE() << type;
        } catch (const app::ApplicationException &e) {
            EXPECT_EQ(textOf(e), "unable to update encoded attributes for requested file id");
        }
    }
    // Offsets stay within the file's 16-bit space: refused before anything
    // changes.
    application.updateEncodedAttributes(&cdf, hex("01"), entry(40000, 1));
    application.updateEncodedAttributes(&cdf, hex("02"), entry(25000, 2));
    ASSERT_EQ(cdf.endOffset, 65000);
    const auto tryChange = [this](const char *key, const qv::Buffer &encoded) {
        try {
            application.updateEncodedAttributes(&cdf, hex(key), encoded);
            ADD_FAILURE() << key;
        } catch (const app::OutOfMemoryException &e) {
            EXPECT_EQ(textOf(e), "directory file full");
        }
        EXPECT_EQ(offsets(), "01@0 02@40000");
        EXPECT_EQ(cdf.endOffset, 65000);
    };
    tryChange("03", entry(535, 3));
    tryChange("01", entry(40535, 3));
    tryChange("02", entry(25535, 3));
    // Exactly up to the end of the space: accepted.
    application.updateEncodedAttributes(&cdf, hex("03"), entry(534, 3));
    EXPECT_EQ(cdf.endOffset, 65534);
}

// Random appends, replacements and removals on one record, each result
// written at writeOffset into an in-memory file, which a reader of its own
// walks after every step.
TEST_F(RecordTest, TheFileAlwaysHoldsTheRecordedEntries)
{
    for (const unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        TestFile file(P15File::EF_PuKDF);
        application.clearContent(&file);
        std::vector<unsigned char> card(8192, 0xEE);
        card[0] = card[1] = 0;
        std::size_t written = 2;
        for (int step = 0; step < 300; ++step) {
            const qv::Buffer key = toKey(random() % 12);
            const std::size_t length = random() % 3 == 0 ? 0 : 2 + random() % 300;
            const qv::Buffer encoded = length ? entry(length, static_cast<unsigned char>(step)) : qv::Buffer();
            const qv::Buffer bytes = application.updateEncodedAttributes(&file, key, encoded);
            ASSERT_LE(file.writeOffset + bytes.size(), card.size());
            std::copy(bytes.begin(), bytes.end(), card.begin() + file.writeOffset);
            written = std::max(written, file.writeOffset + bytes.size());

            // The walk: DER lengths only, up to the end mark.
            std::vector<std::pair<std::size_t, std::string>> found;
            std::size_t at = 0;
            while (card[at] != 0) {
                std::size_t header = 2, content = card[at + 1];
                if (content == 0x81) {
                    header = 3;
                    content = card[at + 2];
                } else if (content == 0x82) {
                    header = 4;
                    content = card[at + 2] << 8 | card[at + 3];
                }
                found.emplace_back(at, qv::Buffer(&card[at], header + content).toHex());
                at += header + content;
            }
            ASSERT_EQ(card[at + 1], 0) << step;
            std::vector<std::pair<std::size_t, std::string>> recorded;
            for (const Entry &e : application.getEncodedEntries(P15File::EF_PuKDF))
                if (!e.encoded.empty())
                    recorded.emplace_back(e.offset, e.encoded.toHex());
            ASSERT_EQ(found, recorded) << step;
            ASSERT_EQ(at, file.endOffset) << step;
            // Nothing of a removed or shrunk entry stays behind the end mark.
            for (std::size_t i = at; i < written; ++i)
                ASSERT_EQ(card[i], 0) << step << " at " << i;
        }
    }
}

// ---------------------------------------------------------------------------
// Allocation

TEST(AllocationTest, FileIdBytes)
{
    const std::pair<unsigned, const char *> rows[] = {
        {0, ""},          {1, "01"},        {0xFF, "FF"},          {0x100, "0100"},
        {0x0D81, "0D81"}, {0xFFFF, "FFFF"}, {0x10000, "00010000"}, {0xDF020D81, "DF020D81"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(app::pkcs15::toFileIdBuffer(row.first).toHex(), row.second) << row.first;
}

TEST(AllocationTest, KeyIdentifierBytes)
{
    EXPECT_EQ(app::pkcs15::util::encodeKID(0), 0x80);
    EXPECT_EQ(app::pkcs15::util::encodeKID(31, true), 0x9F);
    for (const unsigned char id : {32, 33, 255}) {
        try {
            app::pkcs15::util::encodeKID(id);
            ADD_FAILURE() << int(id);
        } catch (const card::InvalidDataException &e) {
            EXPECT_STREQ(*boost::get_error_info<card::tag_error_text>(e), "invalid key reference");
            EXPECT_EQ(*boost::get_error_info<card::tag_error_data>(e), id);
        }
    }
}

class FreeIdTest : public RecordTest
{
protected:
    void record(int type, const char *key)
    {
        TestFile file(type);
        file.endOffset = 0;
        // The record's own lists: offsets do not matter here.
        application.updateEncodedAttributes(&file, hex(key), entry(4, 1));
    }
};

TEST_F(FreeIdTest, FreeFileIds)
{
    const P15Application inApplet(p15test::FakeApplet::make(), "label", "");
    EXPECT_EQ(application.getFreeFileId(fs::DataObject).toHex(), "DF020D81");
    EXPECT_EQ(inApplet.getFreeFileId(fs::DataObject).toHex(), "0D81");
    EXPECT_EQ(application.getFreeFileId(fs::Certificate).toHex(), "DF02C001");
    EXPECT_EQ(inApplet.getFreeFileId(fs::Certificate).toHex(), "C001");
    EXPECT_EQ(application.getFreeFileId(fs::PrivateKey1536).toHex(), "0F07");
    EXPECT_THROW(inApplet.getFreeFileId(fs::PublicKey1024), app::ApplicationException);
    // Without a write in between, the same identifier twice.
    EXPECT_EQ(application.getFreeFileId(fs::DataObject).toHex(), "DF020D81");

    record(P15File::EF_DODF, "DF020D81");
    EXPECT_EQ(application.getFreeFileId(fs::DataObject).toHex(), "DF020D82");
    // Protected objects: numbers of data objects and certificates alike.
    record(P15File::EF_CDF, "0D01");
    record(P15File::EF_DODF, "0D02");
    EXPECT_EQ(application.getFreeFileId(fs::ProtectedObject).toHex(), "0D03");
    record(P15File::EF_PrKDF, "0F07");
    EXPECT_EQ(application.getFreeFileId(fs::PrivateKey1536).toHex(), "0F08");
    EXPECT_EQ(application.getFreeFileId(fs::PublicKey1536).toHex(), "0E07");

    for (unsigned n = 0x0D81; n <= 0x0DFF; ++n)
        record(P15File::EF_DODF, app::pkcs15::toFileIdBuffer(0xDF020000 | n).toHex().c_str());
    try {
        application.getFreeFileId(fs::DataObject);
        ADD_FAILURE();
    } catch (const app::ApplicationException &e) {
        EXPECT_EQ(textOf(e), "unable to find free file id");
    }
}

TEST_F(FreeIdTest, FreeKeyReferences)
{
    const P15Application inApplet(p15test::FakeApplet::make(), "label", "");
    struct Row {
        const P15Application *on;
        fs::AppObjectType type;
        unsigned number, size;
        const char *path;
    };
    const Row rows[] = {
        {&application, fs::PrivateKey1024, 0x81, 1024, "0F01"}, {&application, fs::PublicKey1024, 0x81, 1024, "0E01"},
        {&application, fs::PublicKey2048, 0x8D, 2048, "0E0D"},  {&application, fs::PrivateKey1536, 0x87, 1536, "0F07"},
        {&inApplet, fs::PrivateKey1536, 0x80, 1536, ""},        {&inApplet, fs::PublicKey2048, 0x80, 2048, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(int(row.type));
        const card::service::KeyRef key = row.on->getFreeKeyReference(row.type);
        EXPECT_EQ(key.keyNumber, row.number);
        EXPECT_EQ(key.keySize, row.size);
        EXPECT_EQ(key.fileId.toHex(), row.path);
        EXPECT_EQ(key.global, 0);
    }
    // Taken: an entry whose key starts with the reference byte.
    record(P15File::EF_PrKDF, "810F01");
    const card::service::KeyRef next = application.getFreeKeyReference(fs::PrivateKey1024);
    EXPECT_EQ(next.keyNumber, 0x82);
    EXPECT_EQ(next.fileId.toHex(), "0F02");
    EXPECT_EQ(application.getFreeKeyReference(fs::PublicKey1024).keyNumber, 0x81);
    for (const char *key : {"820F02", "830F03", "840F04", "850F05", "860F06"})
        record(P15File::EF_PrKDF, key);
    const std::pair<fs::AppObjectType, const char *> refusals[] = {
        {fs::PrivateKey1024, "unable to find free key reference"},
        {fs::ProtectedObject, "unable to get key reference for non-key type"},
        {fs::DataObject, "unable to get key reference for non-key type"},
        {fs::Certificate, "unable to get key reference for non-key type"},
    };
    for (const auto &refusal : refusals) {
        try {
            application.getFreeKeyReference(refusal.first);
            ADD_FAILURE() << refusal.second;
        } catch (const app::ApplicationException &e) {
            EXPECT_EQ(textOf(e), refusal.second);
        }
    }
}

} // namespace
