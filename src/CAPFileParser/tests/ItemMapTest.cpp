#include "CapTest.h"

using namespace card::util::capfile;
using captest::CapTest;
using captest::data;
using captest::failure;

namespace
{

class ItemMap : public CapTest
{
};

const std::vector<std::string> packageKeys = {
    "Applet.cap", "Class.cap",  "ConstantPool.cap", "Descriptor.cap", "Directory.cap",   "Export.cap",
    "Header.cap", "Import.cap", "MANIFEST.MF",      "Method.cap",     "RefLocation.cap", "StaticField.cap",
};

std::vector<std::string> keysOf(IUnzippedItemMap *map, const std::vector<std::string> &candidates)
{
    std::vector<std::string> found;
    for (const std::string &key : candidates)
        if (map->Contains(key))
            found.push_back(key);
    return found;
}

std::string text(const ItemBytes &bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

TEST_F(ItemMap, PackagesFromBothToolsGiveBareFileNames)
{
    for (const char *fixture : {"full_zipfile.cap", "full_infozip.cap"}) {
        SCOPED_TRACE(fixture);
        Held<IUnzippedItemMap> map(CreateUnzippedItemMap());
        map->FillFromFile(data(fixture));
        EXPECT_EQ(map->GetFileName(), data(fixture));
        EXPECT_EQ(map->GetCount(), 12u);
        EXPECT_EQ(keysOf(map.get(), packageKeys), packageKeys);
        ItemBytes header;
        ASSERT_TRUE(map->GetItem("Header.cap", header));
        EXPECT_EQ(qv::Buffer(header.data(), header.size()).toHex(), "010021DECAFFED0102040001"
                                                                    "08A000000623010101"
                                                                    "0E636F6D2F746172766F2F64656D6F");
        ItemPair pair("MANIFEST.MF", {1, 2, 3});
        EXPECT_TRUE(map->GetItem(pair));
        EXPECT_EQ(text(pair.second).substr(0, 22), "Manifest-Version: 1.0\r");
    }
}

TEST_F(ItemMap, Keys)
{
    struct Case {
        const char *fixture;
        const char *key;
        bool present;
        std::string bytes;
    } cases[] = {
        // The first of two equal file names in central-directory order.
        {"duplicate.cap", "Header.cap", true, "first"},
        {"duplicate.cap", "Other.cap", true, "other"},
        // Keys keep their case.
        {"case.cap", "Header.cap", false, ""},
        {"case.cap", "HEADER.CAP", true, "x"},
        {"empty_entry.cap", "Empty.cap", true, ""},
        {"empty_entry.cap", "Some.cap", true, "some"},
        {"empty_entry.cap", "", false, ""},
        {"empty_entry.cap", "pkg/Some.cap", false, ""},
        // The backslash separates folders too.
        {"backslash.cap", "Back.cap", true, "back"},
        {"backslash.cap", "Plain.cap", true, "plain"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " " + c.key);
        Held<IUnzippedItemMap> map(CreateUnzippedItemMap());
        map->FillFromFile(data(c.fixture));
        ItemBytes bytes{9, 9};
        EXPECT_EQ(map->GetItem(c.key, bytes), c.present);
        EXPECT_EQ(map->Contains(c.key), c.present);
        EXPECT_EQ(text(bytes), c.bytes);
    }
}

TEST_F(ItemMap, FillOutcomes)
{
    const std::string limits = "Item map failed to fill the container. The archive exceeds the size limits.";
    struct Case {
        const char *fixture;
        std::string failure;
        unsigned count;
    } cases[] = {
        {"empty_archive.cap", "(none)", 0},
        // Java tools mark folders by the trailing slash alone.
        {"no_manifest.cap", "(none)", 11},
        {"corrupt.cap", "Parser failed to close the current item. Maybe corrupted item raw data.", 0},
        {"declared_entry.cap", limits, 0},
        {"declared_4gib.cap", limits, 0},
        {"declared_total.cap", limits, 0},
        {"many_entries.cap", limits, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture);
        Held<IUnzippedItemMap> map(CreateUnzippedItemMap());
        EXPECT_EQ(failure([&] { map->FillFromFile(data(c.fixture)); }), c.failure);
        EXPECT_EQ(map->GetCount(), c.count);
        EXPECT_EQ(map->IsEmpty(), c.count == 0);
    }
}

TEST_F(ItemMap, ProviderMustBeAnOpenParser)
{
    Held<IUnzippedItemMap> map(CreateUnzippedItemMap());
    Held<ICapFileParser> closed(CreateCapFileParser());
    Held<ILoadDataBuilder> other(CreateLoadDataBuilder());
    EXPECT_EQ(failure([&] { map->FillFromProvider(nullptr); }),
              "Item map faild to fill the container. The given argument is inaccessible.");
    EXPECT_EQ(failure([&] { map->FillFromProvider(other.get()); }),
              "Item map faild to fill the container. The given argument does not support the expected interface.");
    EXPECT_EQ(failure([&] { map->FillFromProvider(closed.get()); }),
              "Item map faild to fill the container. The given argument is in an invalid state.");
    EXPECT_EQ(failure([&] { map->FillFromFile(data("missing.cap")); }),
              "Parser failed to open the new file. The file could not be found.: " + data("missing.cap"));
}

TEST_F(ItemMap, RefillReplacesAndTheMapOutlivesTheParser)
{
    Held<IUnzippedItemMap> map(CreateUnzippedItemMap());
    {
        Held<ICapFileParser> parser(captest::openParser("duplicate.cap"));
        map->FillFromProvider(parser.get());
    }
    EXPECT_EQ(map->GetCount(), 2u);
    map->FillFromFile(data("empty_entry.cap"));
    EXPECT_FALSE(map->Contains("Header.cap"));
    EXPECT_EQ(map->GetCount(), 2u);
    map->Clear();
    EXPECT_TRUE(map->IsEmpty());
    EXPECT_EQ(map->GetFileName(), "");
}

TEST_F(ItemMap, InsertKeepsTheFirstAndRefusesAnEmptyKey)
{
    Held<UnzippedItemMap> map(new UnzippedItemMap());
    map->AddRef();
    map->Insert({"A.cap", {1}});
    map->Insert({"A.cap", {2}});
    ItemBytes bytes;
    ASSERT_TRUE(map->GetItem("A.cap", bytes));
    EXPECT_EQ(bytes, ItemBytes{1});
    EXPECT_EQ(failure([&] {
                  map->Insert({"", {3}});
              }),
              "Item map failed to insert a new element pair. The given key is invalid or empty.");
}

TEST_F(ItemMap, KeyIsTheTextAfterTheLastSeparator)
{
    const std::pair<const char *, const char *> cases[] = {
        {"Header.cap", "Header.cap"},
        {"a/b/Header.cap", "Header.cap"},
        {"a\\b\\Header.cap", "Header.cap"},
        {"a\\b/c\\Header.cap", "Header.cap"},
        {"a/", ""},
        {"noext", "noext"},
        {"a/.hidden", ".hidden"},
        {"a.b/c.d.e", "c.d.e"},
    };
    for (const auto &[name, key] : cases)
        EXPECT_EQ(ItemKey(name), key) << name;
}

} // namespace
