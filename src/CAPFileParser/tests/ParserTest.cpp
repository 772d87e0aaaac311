#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "CapTest.h"

using namespace card::util::capfile;
using captest::CapTest;
using captest::data;
using captest::failure;

namespace
{

class Parser : public CapTest
{
};

const std::string notFound = "Parser failed to open the new file. The file could not be found.: ";

TEST_F(Parser, OpenRefusesWhatIsNotAnArchiveFile)
{
    char folder[] = "/tmp/capfile-test-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string fifo = std::string(folder) + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string text = std::string(folder) + "/text.cap";
    {
        std::ofstream out(text);
        out << "not a zip archive";
    }
    struct Case {
        std::string path, expected;
    } cases[] = {
        {"", "Parser failed to open the new file. One or more arguments are invalid."},
        {data("missing.cap"), notFound + data("missing.cap")},
        {folder, notFound + folder},
        // Opened without blocking although no writer is there.
        {fifo, notFound + fifo},
        {text, "Parser failed to open the new file. The file could not be accessed."},
    };
    for (const Case &c : cases) {
        Held<ICapFileParser> parser(CreateCapFileParser());
        EXPECT_EQ(failure([&] { parser->Open(c.path); }), c.expected) << c.path;
        EXPECT_FALSE(parser->IsOpen());
        EXPECT_EQ(parser->GetFileName(), "");
        EXPECT_EQ(parser->GetItemCount(), -1);
    }
    ::unlink(fifo.c_str());
    ::unlink(text.c_str());
    ::rmdir(folder);
}

TEST_F(Parser, SecondOpenNeedsAClose)
{
    Held<ICapFileParser> parser(CreateCapFileParser());
    parser->Open(data("full_zipfile.cap"));
    EXPECT_TRUE(parser->IsOpen());
    EXPECT_EQ(parser->GetFileName(), data("full_zipfile.cap"));
    EXPECT_EQ(parser->GetItemCount(), 17);
    const std::string again = "Parser failed to open the new file. A previous file is currently open.";
    EXPECT_EQ(failure([&] { parser->Open(data("full_zipfile.cap")); }), again);
    EXPECT_EQ(failure([&] { parser->Open(data("minimal.cap")); }), again);
    parser->Close();
    EXPECT_FALSE(parser->IsOpen());
    EXPECT_EQ(parser->GetFileName(), "");
    parser->Open(data("minimal.cap"));
    EXPECT_EQ(parser->GetItemCount(), 8);
    parser->Close();
    // The end record at the very start: an archive without entries.
    parser->Open(data("empty_archive.cap"));
    EXPECT_EQ(parser->GetItemCount(), 0);
}

TEST_F(Parser, OperationsNeedAnOpenArchive)
{
    Held<CapFileParser> parser(new CapFileParser());
    parser->AddRef();
    CapFileItemInfo info;
    std::vector<unsigned char> bytes;
    unsigned char buffer[4];
    std::uint32_t read = 7;
    struct Case {
        std::function<void()> call;
        const char *expected;
    } cases[] = {
        {[&] { parser->GotoFirstItem(); }, "Parser failed to select the first item. No file is currently open."},
        {[&] { parser->GotoNextItem(); }, "Parser failed to select the next item. No file is currently open."},
        {[&] { parser->ReadCurrentItemInfo(info); },
         "Parser failed to read the current item attributes. No file is currently open."},
        {[&] { parser->OpenCurrentItem(); }, "Parser failed to open an item. No file is currently open."},
        {[&] { parser->ReadCurrentItemData(bytes); },
         "Parser failed to read the current item attributes. No file is currently open."},
        {[&] { parser->ReadDataFromCurrentItem(buffer, 0, read); },
         "Parser failed to read the current item raw data. One or more arguments are invalid."},
        {[&] { parser->ReadDataFromCurrentItem(nullptr, 4, read); },
         "Parser failed to read the current item raw data. One or more arguments are invalid."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(failure(c.call), c.expected);
    EXPECT_EQ(read, 0u);
    EXPECT_NO_THROW(parser->CloseCurrentItem(false));
    EXPECT_NO_THROW(parser->Close());
}

TEST_F(Parser, IteratorWalksTheCentralDirectory)
{
    Held<ICapFileParser> parser(captest::openParser("full_infozip.cap"));
    Held<ICapFileIterator> iterator(parser->CreateIterator());
    ASSERT_TRUE(iterator->GotoFirstItem());
    std::vector<std::string> names;
    std::set<std::string> folders;
    CapFileItemInfo info;
    do {
        iterator->ReadCurrentItemInfo(info);
        EXPECT_EQ(info.size, 60u);
        names.push_back(info.name);
        if (info.externalAttributes & 0x10)
            folders.insert(info.name);
        if (info.name == "com/tarvo/demo/javacard/Header.cap") {
            EXPECT_EQ(info.uncompressedSize, 36u);
            EXPECT_EQ(info.reserved[0] | info.reserved[1] | info.reserved[2] | info.reserved[3], 0u);
        }
    } while (iterator->GotoNextItem());
    EXPECT_EQ(names.size(), 17u);
    // Info-ZIP marks its folders with the MS-DOS attribute.
    EXPECT_EQ(folders, (std::set<std::string>{"META-INF/", "com/", "com/tarvo/", "com/tarvo/demo/",
                                              "com/tarvo/demo/javacard/"}));
    EXPECT_FALSE(iterator->GotoNextItem());
}

TEST_F(Parser, LongEntryIsReadInChunksOf1025)
{
    Held<ICapFileParser> parser(captest::openParser("big_entry.cap"));
    Held<ICapFileIterator> iterator(parser->CreateIterator());
    ASSERT_TRUE(iterator->GotoFirstItem());
    std::vector<unsigned char> bytes;
    std::vector<unsigned char> whole;
    EXPECT_TRUE(iterator->ReadCurrentItemData(bytes));
    EXPECT_EQ(bytes.size(), 1025u);
    whole.insert(whole.end(), bytes.begin(), bytes.end());
    EXPECT_TRUE(iterator->ReadCurrentItemData(bytes));
    EXPECT_EQ(bytes.size(), 1025u);
    whole.insert(whole.end(), bytes.begin(), bytes.end());
    // The short read ends the entry and closes it, CRC checked.
    EXPECT_FALSE(iterator->ReadCurrentItemData(bytes));
    EXPECT_EQ(bytes.size(), 950u);
    whole.insert(whole.end(), bytes.begin(), bytes.end());
    EXPECT_EQ(whole.size(), 3000u);

    // Read again from the start, whole: the same bytes.
    ASSERT_TRUE(iterator->GotoFirstItem());
    std::vector<unsigned char> once(3001, 0);
    EXPECT_FALSE(iterator->ReadCurrentItemData(once));
    EXPECT_EQ(once, whole);
}

TEST_F(Parser, ChunkReadsContinueAnOpenEntry)
{
    Held<ICapFileParser> parser(captest::openParser("big_entry.cap"));
    Held<ICapFileIterator> iterator(parser->CreateIterator());
    ASSERT_TRUE(iterator->GotoFirstItem());
    std::vector<unsigned char> buffer(2000);
    CAPFILE_ITEMDATA_TAG chunk;
    chunk.buffer = buffer.data();
    chunk.capacity = 2000;
    EXPECT_EQ(chunk.size, 24u);
    EXPECT_TRUE(iterator->ReadCurrentItemChunk(chunk));
    EXPECT_EQ(chunk.bytesRead, 2000u);
    EXPECT_FALSE(iterator->ReadCurrentItemChunk(chunk));
    EXPECT_EQ(chunk.bytesRead, 1000u);
}

TEST_F(Parser, CorruptedEntryFailsOnClose)
{
    Held<ICapFileParser> parser(captest::openParser("corrupt.cap"));
    Held<ICapFileIterator> iterator(parser->CreateIterator());
    ASSERT_TRUE(iterator->GotoFirstItem());
    std::vector<unsigned char> bytes(100, 0);
    EXPECT_EQ(failure([&] { iterator->ReadCurrentItemData(bytes); }),
              "Parser failed to close the current item. Maybe corrupted item raw data.");
    EXPECT_TRUE(bytes.empty());
}

TEST_F(Parser, UndecodableEntryFailsTheRead)
{
    Held<ICapFileParser> parser(captest::openParser("corrupt_deflate.cap"));
    Held<ICapFileIterator> iterator(parser->CreateIterator());
    ASSERT_TRUE(iterator->GotoFirstItem());
    std::vector<unsigned char> bytes;
    EXPECT_EQ(failure([&] { iterator->ReadCurrentItemData(bytes); }),
              "Parser failed to read the current item raw data. Maybe corrupted item.");
    EXPECT_TRUE(bytes.empty());
    // The entry was closed on the way out; it can be opened again.
    EXPECT_EQ(failure([&] { iterator->ReadCurrentItemData(bytes); }),
              "Parser failed to read the current item raw data. Maybe corrupted item.");
}

TEST_F(Parser, NothingSelectedInAnArchiveWithoutEntries)
{
    Held<CapFileParser> parser(new CapFileParser());
    parser->AddRef();
    parser->Open(data("empty_archive.cap"));
    EXPECT_FALSE(parser->GotoFirstItem());
    CapFileItemInfo info;
    EXPECT_EQ(failure([&] { parser->ReadCurrentItemInfo(info); }),
              "Parser failed to read the current item attributes. No item maybe selected.");
    EXPECT_EQ(failure([&] { parser->OpenCurrentItem(); }),
              "Parser failed to open the item. No item accessible or selected.");
}

TEST_F(Parser, ReleasedParserLeavesTheIteratorEmptyHanded)
{
    // Without a parser (after the final release took it), an iterator answers
    // nothing; here reached through the hook directly.
    struct Orphan : CapFileIterator {
        explicit Orphan(CapFileParser *p) : CapFileIterator(p) { OnFinalRelease(); }
    };
    Held<CapFileParser> parser(new CapFileParser());
    parser->AddRef();
    Held<Orphan> orphan(new Orphan(parser.get()));
    orphan->AddRef();
    CapFileItemInfo info;
    info.name = "x";
    std::vector<unsigned char> bytes(3);
    CAPFILE_ITEMDATA_TAG chunk;
    chunk.bytesRead = 5;
    EXPECT_FALSE(orphan->GotoFirstItem());
    EXPECT_FALSE(orphan->GotoNextItem());
    orphan->ReadCurrentItemInfo(info);
    EXPECT_EQ(info.name, "");
    EXPECT_FALSE(orphan->ReadCurrentItemData(bytes));
    EXPECT_TRUE(bytes.empty());
    EXPECT_FALSE(orphan->ReadCurrentItemChunk(chunk));
    EXPECT_EQ(chunk.bytesRead, 0u);
}

} // namespace
