// The chunked reader of the object directory files, over the fake card's
// in-memory files, with a test kind of object.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakeCard.h"
#include "TestDirectory.h"
#include "app/ApplicationException.h"
#include "app/pkcs15/P15Application.h"
#include "app/pkcs15/fs/DirectoryFiles.h"
#include "app/pkcs15/fs/ODF.h"
#include "card/IChannel.h"
#include "qvtest/TestEnvironment.h"

namespace
{

using app::pkcs15::P15Application;
using app::pkcs15::fs::P15File;
using p15test::FakeCard;
using p15test::SizedChannel;
using p15test::TestDataObject;
using p15test::TestDODF;

const qvtest::Environment &environment = qvtest::environment();

// EF.DODF is 4005 in the card initialisation's EF.ODF.
const std::string ODF = "A006300404024001A106300404024002A406300404024004A706300404024005A806300404024003";

std::string entry(const std::string &label, const std::string &pathHex)
{
    p15test::MemoryFile file;
    TestDataObject object(file, std::vector<app::AccessControlRule>{});
    object.setLabel(label);
    object.setPath(qv::Buffer::fromHex(pathHex));
    return object.encode().toHex();
}

std::string zeros(std::size_t n)
{
    return std::string(2 * n, '0');
}
std::string fill(std::size_t n, const char *byteHex)
{
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += byteHex;
    return s;
}

struct Fixture {
    Fixture()
        : card(FakeCard::make()), application(new P15Application(card, "label", "")),
          dodf(new TestDODF(application->getODF()))
    {
        card->state().files["5031"] = qv::Buffer::fromHex(ODF);
    }
    std::vector<std::string> reads() const
    {
        // Those of EF.DODF, after its selection.
        std::vector<std::string> r;
        bool selected = false;
        for (const std::string &c : card->state().calls) {
            selected = selected || c == "selectFile 4005";
            if (selected && c.rfind("readFile", 0) == 0)
                r.push_back(c);
        }
        return r;
    }
    boost::shared_ptr<FakeCard> card;
    boost::shared_ptr<P15Application> application;
    boost::shared_ptr<TestDODF> dodf;
    SizedChannel channel;
};

const std::string A = entry("first", "3F0050154005A001");
const std::string B = entry("second object", "3F0050154005A002");
const std::string C = entry(std::string(300, 'c'), "3F0050154005A003");

TEST(DirectoryReaderTest, ReadsEntriesInChunks)
{
    struct Row {
        const char *name;
        std::string file;
        std::uint16_t chunk;
        std::vector<std::string> listed; // paths
        bool writable;
        std::size_t end; // where the end mark or the first unlisted bytes stand
    };
    const std::size_t a = A.size() / 2, b = B.size() / 2, c = C.size() / 2;
    const std::vector<Row> rows = {
        {"end mark first", "0000" + A, 255, {}, true, 0},
        {"entries, end mark, zeros", A + B + zeros(100), 255, {"3F0050154005A001", "3F0050154005A002"}, true, a + b},
        {"straddles a chunk",
         A + B + zeros(20),
         static_cast<std::uint16_t>(a + 3),
         {"3F0050154005A001", "3F0050154005A002"},
         true,
         a + b},
        {"secure-messaging chunk",
         A + C + B + zeros(4),
         255 - 16,
         {"3F0050154005A001", "3F0050154005A003", "3F0050154005A002"},
         true,
         a + c + b},
        {"entry ends with the read",
         A + B + zeros(2),
         static_cast<std::uint16_t>(a - 2),
         {"3F0050154005A001", "3F0050154005A002"},
         true,
         a + b},
        {"entries fill the file",
         A + B,
         static_cast<std::uint16_t>(a + b - 2),
         {"3F0050154005A001", "3F0050154005A002"},
         true,
         a + b},
        {"one byte left", A + B + "00", 255, {"3F0050154005A001", "3F0050154005A002"}, true, a + b},
        {"malformed second, free space behind",
         A + "30037F7F7F" + zeros(10) + fill(4, "FF"),
         255,
         {"3F0050154005A001"},
         true,
         a},
        {"malformed second, an entry behind", A + "30037F7F7F" + B + zeros(2), 255, {"3F0050154005A001"}, false, a},
        {"torn append at the end", A + B.substr(0, 20), 255, {"3F0050154005A001"}, true, a},
        {"indefinite length", A + "3080" + B + zeros(2), 255, {"3F0050154005A001"}, false, a},
        {"two entries under one key", A + A + zeros(2), 255, {"3F0050154005A001", "3F0050154005A001"}, false, 2 * a},
        // The second is left out of the record; the entry behind it keeps
        // its own offset.
        {"a key twice, an entry behind",
         A + A + B + zeros(2),
         255,
         {"3F0050154005A001", "3F0050154005A001", "3F0050154005A002"},
         false,
         2 * a + b},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f;
        f.channel.max = row.chunk;
        const qv::Buffer content = qv::Buffer::fromHex(row.file);
        f.card->state().files["4005"] = content;
        std::vector<std::string> listed;
        for (const qv::Buffer &path : f.dodf->read(f.channel, f.application->getFileAccessService()))
            listed.push_back(path.toHex());
        EXPECT_EQ(listed, row.listed);
        EXPECT_FALSE(f.dodf->mustRead);
        EXPECT_EQ(f.dodf->writable, row.writable);
        // The record holds the listed entries (a key once) with their bytes
        // at their offsets, side by side from the start in a writable file;
        // endOffset is where the end mark stands.
        std::vector<std::string> keys;
        for (const std::string &path : listed)
            if (std::find(keys.begin(), keys.end(), path) == keys.end())
                keys.push_back(path);
        const auto &recorded = f.application->getEncodedEntries(P15File::EF_DODF);
        ASSERT_EQ(recorded.size(), keys.size());
        std::size_t offset = 0;
        std::size_t i = 0;
        for (const auto &e : recorded) {
            if (row.writable) {
                EXPECT_EQ(e.offset, offset);
            }
            EXPECT_GE(e.offset, offset);
            EXPECT_EQ(e.encoded, content.get(e.offset, e.encoded.size()));
            EXPECT_EQ(e.key.toHex(), keys.at(i++));
            offset = e.offset + e.encoded.size();
        }
        EXPECT_EQ(f.dodf->endOffset, row.end);
    }
}

TEST(DirectoryReaderTest, ReadsNothingBehindTheEndMark)
{
    Fixture f;
    const std::size_t a = A.size() / 2;
    f.card->state().files["4005"] = qv::Buffer::fromHex(A + "0000" + zeros(1000));
    f.dodf->read(f.channel, f.application->getFileAccessService());
    // Head, one chunk holding the end mark.
    EXPECT_EQ(f.reads(), (std::vector<std::string>{"readFile 0 2", "readFile 2 255"}));

    // An entry that ends exactly with the chunk: the two-byte look-ahead.
    Fixture g;
    g.channel.max = static_cast<std::uint16_t>(a - 2);
    g.card->state().files["4005"] = qv::Buffer::fromHex(A + "0000" + zeros(1000));
    g.dodf->read(g.channel, g.application->getFileAccessService());
    EXPECT_EQ(g.reads(), (std::vector<std::string>{"readFile 0 2", "readFile 2 " + std::to_string(a - 2),
                                                   "readFile " + std::to_string(a) + " 2"}));

    // A channel without a limit of its own (a reader connection) answers
    // more than was asked for: still 255-byte chunks, up to the end mark.
    struct Unlimited : SizedChannel {
        std::uint16_t getMaxResponseLength(std::uint16_t) const override { return 0xFFFF; }
    };
    Fixture h;
    Unlimited unlimited;
    h.card->state().files["4005"] = qv::Buffer::fromHex(C + A + "0000" + zeros(1000));
    h.dodf->read(unlimited, h.application->getFileAccessService());
    EXPECT_EQ(h.reads(), (std::vector<std::string>{"readFile 0 2", "readFile 2 255", "readFile 257 255"}));
}

TEST(DirectoryReaderTest, RefusedChunkReadsTheRest)
{
    Fixture f;
    f.card->state().files["4005"] = qv::Buffer::fromHex(A + B);
    f.card->failAt("readFile", 3, // EF.ODF, the head, the chunk
                   p15test::cardFailure(0x6B00));
    const auto listed = f.dodf->read(f.channel, f.application->getFileAccessService());
    EXPECT_EQ(listed.size(), 2u);
    EXPECT_EQ(f.reads(), (std::vector<std::string>{"readFile 0 2", "readFile 2 255", "readFile 2 0"}));
}

TEST(DirectoryReaderTest, AnotherKindEndsTheReadWithoutAList)
{
    Fixture f;
    // A data object of another kind: externalIDO ([1]).
    f.card->state().files["4005"] = qv::Buffer::fromHex(A + "A00830000400A1020400" + zeros(2));
    EXPECT_THROW(f.dodf->read(f.channel, f.application->getFileAccessService()), app::ApplicationException);
    EXPECT_TRUE(f.dodf->mustRead);
}

TEST(DirectoryReaderTest, UnwritableFileRefusesWrites)
{
    Fixture f;
    const std::string file = A + "30037F7F7F" + B + zeros(2);
    f.card->state().files["4005"] = qv::Buffer::fromHex(file);
    f.dodf->read(f.channel, f.application->getFileAccessService());
    f.card->state().calls.clear();
    EXPECT_THROW(f.dodf->writeEncodedAttributes(f.channel, f.application->getFileAccessService(),
                                                qv::Buffer::fromHex("3F0050154005A009"), qv::Buffer::fromHex(B)),
                 app::InvalidDataException);
    EXPECT_TRUE(f.card->state().calls.empty());
    EXPECT_EQ(f.card->state().files["4005"].toHex(), file);

    // Emptied on the card, the file takes entries again.
    f.dodf->clearOnCard(f.channel, f.application->getFileAccessService());
    f.dodf->writeEncodedAttributes(f.channel, f.application->getFileAccessService(),
                                   qv::Buffer::fromHex("3F0050154005A009"), qv::Buffer::fromHex(B));
    EXPECT_EQ(f.card->state().files["4005"].get(0, B.size() / 2 + 2).toHex(), B + "0000");
}

TEST(DirectoryReaderTest, ReadsAtMost65535Bytes)
{
    Fixture f;
    // One entry whose header claims more than the file space holds.
    f.card->state().files["4005"] = qv::Buffer::fromHex("3083010000" + zeros(0x10000));
    f.dodf->read(f.channel, f.application->getFileAccessService());
    std::size_t total = 0;
    for (const std::string &r : f.reads())
        total += std::stoul(r.substr(r.rfind(' ') + 1));
    EXPECT_LE(total, 0xFFFFu);
    EXPECT_FALSE(f.dodf->writable);
}

} // namespace
