/*
 * Tests the way from a CAP file or an item map to the Load File Data Block, and from there to the
 * LOAD commands that carry it. Some tests let a director run the whole build, others call the
 * builder steps by hand to see how each one fails out of order. Expected blocks come from hex
 * files or from maps of a chosen size, and expectLoadCommands puts the commands together again to
 * compare them with the block. Held gives references back at the end of its scope, which the
 * object counts in CapTest::TearDown rely on.
 */
#include <numeric>

#include "CapTest.h"
#include "capfile/Directors.h"

using namespace card::util::capfile;
using captest::CapTest;
using captest::data;
using captest::failure;

namespace
{

class Build : public CapTest
{
};

using Bytes = std::vector<unsigned char>;

// Returns a copy, because the builder that owns the data is released on return.
Bytes loadData(const char *fixture)
{
    Held<ICapFileParser> parser(captest::openParser(fixture));
    Held<ILoadDataBuilder> builder(CreateLoadDataBuilder());
    LoadDataDirector director;
    director.ProcessConstruction(parser.get(), builder.get());
    return builder->GetBuiltData().GetLoadFileData();
}

// An item map with the mandatory components, n bytes of Load File Data
// Block in all (n at least 4 + 7).
IUnzippedItemMap *mapOfBlockSize(std::size_t n)
{
    auto *map = new UnzippedItemMap();
    // A new object starts without a reference. This one passes to the caller, whose Held releases
    // it.
    map->AddRef();
    const char *keys[] = {"Directory.cap",   "Import.cap",       "Class.cap",      "Method.cap",
                          "StaticField.cap", "ConstantPool.cap", "RefLocation.cap"};
    // Four bytes go to the block header and one to each of the seven keys; Header.cap fills the
    // rest. For n = 20 that is 9 bytes, for n = 11 none. A smaller n would wrap around to a huge
    // size.
    Bytes header(n - 4 - 7);
    // The factor 13 is odd, so the values repeat only after 256 bytes and a shifted or swapped
    // piece shows up.
    for (std::size_t i = 0; i < header.size(); ++i)
        header[i] = static_cast<unsigned char>(i * 13 + 1);
    map->Insert({"Header.cap", header});
    for (const char *key : keys)
        map->Insert({key, {static_cast<unsigned char>(key[0])}});
    return map;
}

// Checks every LOAD command against the block it carries.
void expectLoadCommands(const CommandApduGroup &group, const Bytes &block, std::size_t size)
{
    // Rounds up: 500 bytes at 250 need 2 commands, 501 need 3.
    const std::size_t count = (block.size() + size - 1) / size;
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(group.GetCount(), count);
    Bytes joined;
    for (std::size_t i = 0; i < count; ++i) {
        const qv::CommandAPDU *apdu = group.GetData(static_cast<int>(i));
        // The last command takes the rest: for 501 bytes at 250, the one with i = 2 carries a
        // single byte.
        const std::size_t length = std::min(size, block.size() - i * size);
        // Four header bytes, one for Lc and one for Le surround the data.
        ASSERT_EQ(apdu->size(), length + 6) << i;
        EXPECT_EQ(apdu->get(0), 0x80);
        EXPECT_EQ(apdu->get(1), 0xE8);
        // P1 is 80 on the last block only.
        EXPECT_EQ(apdu->get(2), i + 1 == count ? 0x80 : 0x00) << i;
        // P2 has a single byte, so the block number starts again at 0 after 255.
        EXPECT_EQ(apdu->get(3), i & 0xFF) << i;
        EXPECT_EQ(apdu->get(4), length);
        EXPECT_EQ(apdu->get(apdu->size() - 1), 0x00);
        // The data starts at offset 5, behind the header and Lc.
        joined.insert(joined.end(), apdu->data() + 5, apdu->data() + 5 + length);
    }
    EXPECT_EQ(joined, block);
}

// The builder looks components up by key, so the order of the entries in an archive has no
// influence on the block.
TEST_F(Build, LoadFileDataBlockJoinsTheComponentsInLoadOrder)
{
    const Bytes full = captest::fromHexFile("full.lfdb.hex");
    const Bytes minimal = captest::fromHexFile("minimal.lfdb.hex");
    EXPECT_EQ(loadData("full_zipfile.cap"), full);
    EXPECT_EQ(loadData("full_infozip.cap"), full);
    // The manifest is never loaded.
    EXPECT_EQ(loadData("no_manifest.cap"), full);
    // Applet, Export and Descriptor may be missing.
    EXPECT_EQ(loadData("minimal.cap"), minimal);
}

TEST_F(Build, ManifestIsKeptApart)
{
    for (const char *fixture : {"full_zipfile.cap", "no_manifest.cap"}) {
        Held<ICapFileParser> parser(captest::openParser(fixture));
        Held<ILoadDataBuilder> builder(CreateLoadDataBuilder());
        LoadDataDirector().ProcessConstruction(parser.get(), builder.get());
        CapFileLoadData copy;
        builder->CopyBuiltData(copy);
        EXPECT_EQ(copy.GetLoadFileData(), builder->GetBuiltData().GetLoadFileData());
        // Both sides are bool: the manifest has to be empty for the fixture without one and filled
        // for the other.
        EXPECT_EQ(copy.GetManifest().empty(), std::string(fixture) == "no_manifest.cap");
        EXPECT_EQ(copy.GetText(), "");
    }
}

// The three failures come from different stages: a mandatory component missing in BuildDataPart,
// the size check in ValidateBuiltData, and the parser's own check while an entry is read.
TEST_F(Build, LoadDataFailures)
{
    struct Case {
        const char *fixture;
        const char *expected;
    } cases[] = {
        {"no_method.cap", "Builder failed to construct a data part. A requested item was not found but is mandatory."},
        {"oversize.cap", "Builder failed to validate the ready data. The size of the data is invalid."},
        {"corrupt.cap", "Parser failed to close the current item. Maybe corrupted item raw data."},
    };
    for (const Case &c : cases) {
        Held<ICapFileParser> parser(captest::openParser(c.fixture));
        Held<ILoadDataBuilder> builder(CreateLoadDataBuilder());
        LoadDataDirector director;
        EXPECT_EQ(failure([&] { director.ProcessConstruction(parser.get(), builder.get()); }), c.expected);
        // The director both passes the exception on and keeps its text. The kept text may hold
        // more than the description, hence the search instead of a comparison.
        EXPECT_NE(director.GetLastErrorText().find(c.expected), std::string::npos) << director.GetLastErrorText();
    }
}

TEST_F(Build, LoadDataBuilderSteps)
{
    Held<ILoadDataBuilder> builder(CreateLoadDataBuilder());
    const std::string noProvider = "Builder failed to access the respective data provider for no particular reason. "
                                   "Invalid state or error by design.";
    EXPECT_EQ(failure([&] { builder->ApplyDataProvider(nullptr); }),
              "Builder failed to apply the given data provider. The argument is inaccessible.");
    // The missing provider is noticed before the length is written, so the result is still empty
    // for the next check.
    EXPECT_EQ(failure([&] { builder->CompleteBuild(); }), noProvider);
    // Validation checks the size first, then the coded length.
    EXPECT_EQ(failure([&] { builder->ValidateBuiltData(); }),
              "Builder failed to validate the ready data. The size of the data is invalid.");

    Held<IUnzippedItemMap> map(mapOfBlockSize(20));
    builder->ApplyDataProvider(map.get());
    // Applying the same provider again holds it once still.
    builder->ApplyDataProvider(map.get());
    builder->PrepareNewBuild();
    EXPECT_EQ(builder->GetBuiltData().GetLoadFileData(), (Bytes{0xC4, 0x82, 0x00, 0x00}));
    int calls = 0;
    // Counts the calls that return false, one for each row of the component table. The manifest
    // and the optional components count too, although this map has none of them.
    while (!builder->BuildDataPart())
        ++calls;
    EXPECT_EQ(calls, 12);
    // A call after the end changes nothing and still reports the end.
    EXPECT_TRUE(builder->BuildDataPart());
    // The length bytes are still 00 00, so the coded size gives 0 + 4 against 20 real bytes.
    EXPECT_EQ(failure([&] { builder->ValidateBuiltData(); }),
              "Builder failed to validate the ready data. The coded size is not equal to the physical size.");
    builder->CompleteBuild();
    EXPECT_NO_THROW(builder->ValidateBuiltData());
    // The two-byte length form, even below 128.
    const Bytes &block = builder->GetBuiltData().GetLoadFileData();
    ASSERT_EQ(block.size(), 20u);
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 4), (Bytes{0xC4, 0x82, 0x00, 0x10}));
    // The first CompleteBuild gave the provider back, so a second one finds none.
    EXPECT_EQ(failure([&] { builder->CompleteBuild(); }), noProvider);
    // The map went back to the one reference held here.
    EXPECT_EQ(map->AddRef(), 2);
    // Takes back the reference of the check above, without which TearDown would count a live map.
    map->Release();
}

TEST_F(Build, CommandApduEncoding)
{
    // Longer than the largest Lc tried, so each case has enough bytes behind its pointer.
    const Bytes data(70000, 0x5A);
    // The size is 4 header bytes, Lc, the data and one byte of Le. For 254 bytes that is 4 + 1 +
    // 254 + 1 = 260. From 255 on, Lc takes three bytes with a leading zero, so 4 + 3 + 255 + 1 =
    // 263.
    struct Case {
        std::uint32_t lc;
        std::size_t size;
        Bytes lcBytes;
    } cases[] = {
        {1, 7, {0x01}},
        {254, 260, {0xFE}},
        {255, 263, {0x00, 0x00, 0xFF}},
        {256, 264, {0x00, 0x01, 0x00}},
        {65535, 65543, {0x00, 0xFF, 0xFF}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lc);
        auto apdu = CommandApduGroup::CreateJavaCardIccCommandApdu(0x80, 0xE8, 0x12, 0x34, c.lc, data.data(), 0x77);
        ASSERT_EQ(apdu->size(), c.size);
        EXPECT_EQ(apdu->getControlCode(), 0u);
        EXPECT_EQ(Bytes(apdu->data(), apdu->data() + 4), (Bytes{0x80, 0xE8, 0x12, 0x34}));
        EXPECT_EQ(Bytes(apdu->data() + 4, apdu->data() + 4 + c.lcBytes.size()), c.lcBytes);
        // Le and the data use different values, so a length wrong by one shows in one of these two
        // checks.
        EXPECT_EQ(apdu->get(apdu->size() - 1), 0x77);
        EXPECT_EQ(apdu->get(apdu->size() - 2), 0x5A);
    }
    // 0 and 65536 lie just outside the accepted range of 1 to 65535. The null pointer comes with a
    // valid Lc, so that only the pointer can be the cause.
    EXPECT_EQ(failure([&] { CommandApduGroup::CreateJavaCardIccCommandApdu(0, 0, 0, 0, 0, data.data(), 0); }),
              "Container failed to create the APDU. The given argument for Lc is less than one.");
    EXPECT_EQ(failure([&] { CommandApduGroup::CreateJavaCardIccCommandApdu(0, 0, 0, 0, 65536, data.data(), 0); }),
              "Container failed to create the APDU. The given argument for Lc is to great.");
    EXPECT_EQ(failure([&] { CommandApduGroup::CreateJavaCardIccCommandApdu(0, 0, 0, 0, 1, nullptr, 0); }),
              "Container failed to create the APDU. The given buffer for the APDU data is inaccessible.");
}

TEST_F(Build, GroupIndexingAndCopies)
{
    CommandApduGroup group;
    EXPECT_TRUE(group.IsEmpty());
    const unsigned char bytes[] = {1, 2, 3};
    // The APDU at index i gets i + 1 bytes, so its size tells later which element was returned.
    // AddOwnership answers with the index of the new element.
    for (unsigned char i = 0; i < 3; ++i)
        EXPECT_EQ(group.AddOwnership(std::make_unique<qv::CommandAPDU>(i + 1, bytes)), i);
    EXPECT_EQ(failure([&] { group.AddOwnership(nullptr); }),
              "Container failed to add a new element to the array. The given argument is inaccessible.");
    const std::string outOfBounds =
        "Container failed to return an element within the array. The given index is invalid or out of bounds.";
    // Negative indexes count from the end, so three elements allow -3 to 2. INT32_MIN has no
    // positive counterpart in 32 bits, which tests the range check at its edge.
    const std::pair<int, std::string> indexes[] = {{0, "(none)"},           {2, "(none)"},    {-1, "(none)"},
                                                   {-3, "(none)"},          {3, outOfBounds}, {-4, outOfBounds},
                                                   {INT32_MIN, outOfBounds}};
    // A C++17 lambda may not capture a structured binding by name, hence the index = index.
    for (const auto &[index, expected] : indexes)
        EXPECT_EQ(failure([&, index = index] { group.GetData(index); }), expected) << index;
    EXPECT_EQ(group.GetData(-1)->size(), 3u);
    EXPECT_EQ(group.GetData(-3)->size(), 1u);

    CommandApduGroup copy;
    copy = group;
    // Assigning a group to itself has to keep its elements.
    copy = copy;
    ASSERT_EQ(copy.GetCount(), 3u);
    // The copy has to own APDUs of its own: the addresses differ, and a write to one group does
    // not show in the other.
    EXPECT_NE(copy.GetData(0), group.GetData(0));
    copy.GetData(0)->data()[0] = 0xEE;
    EXPECT_EQ(group.GetData(0)->get(0), 1);

    // Starts with five entries to show that CopyToBuffers replaces the list instead of adding to
    // it.
    std::list<qv::Buffer> buffers(5, qv::Buffer(2));
    group.CopyToBuffers(buffers);
    ASSERT_EQ(buffers.size(), 3u);
    EXPECT_EQ(buffers.back(), qv::Buffer(bytes, 3));
    // The buffers are copies too, so this write must not reach the group.
    buffers.front().data()[0] = 0xEE;
    EXPECT_EQ(group.GetData(0)->get(0), 1);
    // Emptying the source leaves the earlier copy with its three elements.
    group.RemoveAll();
    EXPECT_TRUE(group.IsEmpty());
    EXPECT_EQ(copy.GetCount(), 3u);
}

// The sizes lie around the borders of a block: exact multiples such as 500 at 250, one byte more
// such as 251 at 250, and a block that fits into one command. The last case, 254 * 3 + 1 = 763
// bytes at 254, ends with a command of one byte.
TEST_F(Build, BlocksOfTheLoadFileDataBlock)
{
    struct Case {
        std::size_t n, size;
    } cases[] = {
        {20, 1},    {20, 4},    {20, 5},    {21, 5},      {11, 250},          {250, 250},
        {251, 250}, {500, 250}, {501, 250}, {10000, 247}, {254 * 3 + 1, 254},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + " at " + std::to_string(c.size));
        Held<IUnzippedItemMap> map(mapOfBlockSize(c.n));
        Held<ICommandApduBuilder> builder(CreateCommandApduBuilder());
        // Set before the director runs, since the block is cut during the build.
        builder->SetApduDataSize(static_cast<unsigned>(c.size));
        CommandApduDirector director;
        director.ProcessConstruction(map.get(), builder.get());
        // Builds the expected block from the same map by the other director, so the commands are
        // compared with a separate result.
        Held<ILoadDataBuilder> loadData(CreateLoadDataBuilder());
        LoadDataDirector().ProcessConstruction(map.get(), loadData.get());
        expectLoadCommands(builder->GetBuiltData(), loadData->GetBuiltData().GetLoadFileData(), c.size);
    }
    // The minimum: 41 commands for 10,000 bytes at 247.
    Held<IUnzippedItemMap> map(mapOfBlockSize(10000));
    Held<ICommandApduBuilder> builder(CreateCommandApduBuilder());
    builder->SetApduDataSize(247);
    CommandApduDirector().ProcessConstruction(map.get(), builder.get());
    // 40 commands carry 9,880 bytes, and the remaining 120 need one more.
    EXPECT_EQ(builder->GetBuiltData().GetCount(), 41u);
}

TEST_F(Build, BlockNumbersRepeatAfter256)
{
    const Bytes block = loadData("large.cap");
    // 63,232 is 256 * 247. One byte more forces a 257th command, the first whose block number
    // wraps.
    ASSERT_GT(block.size(), 63232u);
    Held<ICapFileParser> parser(captest::openParser("large.cap"));
    Held<ICommandApduBuilder> builder(CreateCommandApduBuilder());
    builder->SetApduDataSize(247);
    CommandApduDirector().ProcessConstruction(parser.get(), builder.get());
    expectLoadCommands(builder->GetBuiltData(), block, 247);
    // Index 256 is the 257th command, and 256 & 0xFF is 0.
    EXPECT_EQ(builder->GetBuiltData().GetData(256)->get(3), 0x00);
}

TEST_F(Build, CommandBuilderSteps)
{
    Held<ICommandApduBuilder> builder(CreateCommandApduBuilder());
    // SetApduDataSize returns the size that was set before: 250 is the default, and the 1 returned
    // next shows that 0 was raised to 1.
    EXPECT_EQ(builder->SetApduDataSize(0), 250u);
    EXPECT_EQ(builder->SetApduDataSize(7), 1u);
    EXPECT_EQ(failure([&] { builder->ApplyDataProvider(nullptr); }),
              "Builder failed to apply the given data provider. The argument is inaccessible.");
    // The command builder needs its provider already in PrepareNewBuild, whereas the load-data
    // builder asks for it first in BuildDataPart.
    EXPECT_EQ(failure([&] { builder->PrepareNewBuild(); }),
              "Builder failed to access the respective data provider for no particular reason. Invalid state or "
              "error by design.");
    EXPECT_EQ(failure([&] { builder->ValidateBuiltData(); }),
              "Builder failed to validate the ready built APDU's. The collection is empty.");
    // A load-data builder that never ran is accepted as a provider; that it holds no data is
    // noticed only in PrepareNewBuild.
    Held<ILoadDataBuilder> empty(CreateLoadDataBuilder());
    builder->ApplyDataProvider(empty.get());
    EXPECT_EQ(failure([&] { builder->PrepareNewBuild(); }),
              "Builder failed to access the required data to build APDU's. The given source container is empty.");

    // A single block: P1 80, P2 00.
    Held<IUnzippedItemMap> map(mapOfBlockSize(12));
    Held<ILoadDataBuilder> loadData(CreateLoadDataBuilder());
    LoadDataDirector().ProcessConstruction(map.get(), loadData.get());
    // Replaces the 7 set above, which would cut the 12 bytes into two commands.
    builder->SetApduDataSize(250);
    CommandApduDirector().ProcessConstruction(loadData.get(), builder.get());
    ASSERT_EQ(builder->GetBuiltData().GetCount(), 1u);
    EXPECT_EQ(builder->GetBuiltData().GetData(0)->get(2), 0x80);
    EXPECT_EQ(builder->GetBuiltData().GetData(0)->get(3), 0x00);
    CommandApduGroup copy;
    // The return value has to be the target itself, not another group.
    EXPECT_EQ(&builder->CopyBuiltData(copy), &copy);
    EXPECT_EQ(*copy.GetData(0), *builder->GetBuiltData().GetData(0));
}

// A builder that fails with something that is no standard exception.
class Unstable : public CDisposableImpl<ILoadDataBuilder>
{
public:
    bool QueryInterface(const char *name, void **out) override
    {
        return AnswerInterface(name, "ILoadDataBuilder", out);
    }
    void ApplyDataProvider(IUnzippedItemMap *) override {}
    // An int matches no handler for std::exception, so the director has to deal with it on its own
    // path.
    void PrepareNewBuild() override { throw 42; }
    bool BuildDataPart() override { return true; }
    void CompleteBuild() override {}
    void ValidateBuiltData() const override {}
    const CapFileLoadData &GetBuiltData() const override { return data_; }
    CapFileLoadData &CopyBuiltData(CapFileLoadData &target) const override { return target = data_; }

private:
    CapFileLoadData data_;
};

TEST_F(Build, DirectorsAcceptTheirProvidersAndKeepTheLastFailure)
{
    const std::string unsupported =
        "Director failed to process the construction. The given data provider does not support the expected interface.";
    const std::string inaccessible =
        "Director failed to process the construction. One or more arguments are inaccessible.";
    Held<ICapFileParser> parser(captest::openParser("full_zipfile.cap"));
    Held<IUnzippedItemMap> map(CreateUnzippedItemMap());
    map->FillFromProvider(parser.get());
    Held<ICommandApduBuilder> commands(CreateCommandApduBuilder());
    const Bytes full = captest::fromHexFile("full.lfdb.hex");

    LoadDataDirector loadDirector;
    // The casts give the list one element type. Both the open parser and the filled map have to
    // lead to the same block.
    for (IDisposableBase *provider :
         {static_cast<IDisposableBase *>(parser.get()), static_cast<IDisposableBase *>(map.get())}) {
        Held<ILoadDataBuilder> builder(CreateLoadDataBuilder());
        loadDirector.ProcessConstruction(provider, builder.get());
        EXPECT_EQ(builder->GetBuiltData().GetLoadFileData(), full);
    }
    Held<ILoadDataBuilder> builder(CreateLoadDataBuilder());
    // A command builder is a valid object but neither a parser nor an item map, so it is refused
    // for its interface and not as null.
    EXPECT_EQ(failure([&] { loadDirector.ProcessConstruction(commands.get(), builder.get()); }), unsupported);
    EXPECT_NE(loadDirector.GetLastErrorText().find(unsupported), std::string::npos);
    EXPECT_EQ(failure([&] { loadDirector.ProcessConstruction(nullptr, builder.get()); }), inaccessible);
    EXPECT_EQ(failure([&] { loadDirector.ProcessConstruction(map.get(), nullptr); }), inaccessible);

    CommandApduDirector commandDirector;
    Held<ILoadDataBuilder> finished(CreateLoadDataBuilder());
    // The director that has just failed three times has to work again here.
    loadDirector.ProcessConstruction(map.get(), finished.get());
    // The command director takes one kind of provider more than the load director: a load-data
    // builder that has finished its build.
    for (IDisposableBase *provider :
         {static_cast<IDisposableBase *>(parser.get()), static_cast<IDisposableBase *>(map.get()),
          static_cast<IDisposableBase *>(finished.get())}) {
        Held<ICommandApduBuilder> target(CreateCommandApduBuilder());
        target->SetApduDataSize(100);
        commandDirector.ProcessConstruction(provider, target.get());
        expectLoadCommands(target->GetBuiltData(), full, 100);
    }
    Held<ICommandApduBuilder> target(CreateCommandApduBuilder());
    EXPECT_EQ(failure([&] { commandDirector.ProcessConstruction(commands.get(), target.get()); }), unsupported);
    EXPECT_NE(commandDirector.GetLastErrorText().find(unsupported), std::string::npos);
    EXPECT_EQ(failure([&] { commandDirector.ProcessConstruction(map.get(), nullptr); }), inaccessible);

    Held<Unstable> unstable(new Unstable());
    // A new object has no reference yet; Held releases the one added here.
    unstable->AddRef();
    // The exception reaches the caller with its own type, while the director keeps a fixed text in
    // place of the last failure.
    EXPECT_THROW(loadDirector.ProcessConstruction(map.get(), unstable.get()), int);
    EXPECT_EQ(loadDirector.GetLastErrorText(), "Director failed to process the building. An unresolved exception "
                                               "has been raised. The system my become unstable!");
}

} // namespace
