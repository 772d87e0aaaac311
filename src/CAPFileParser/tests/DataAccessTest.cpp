/*
 * Tests CapFileDataAccess, which reads the package and applet AIDs from a CAP file and turns the
 * file into LOAD commands. Each AID can be fetched as hex text or as a buffer, and both forms are
 * checked against the same expectation. The outputs are filled with old values before the calls,
 * so the tests also show what a failure leaves behind: emptied AIDs, and a command list that is
 * either untouched or empty.
 */
#include "CapTest.h"
#include "capfile/CapFileDataAccess.h"

using namespace card::util::capfile;
using captest::CapTest;
using captest::data;
using captest::failure;

namespace
{

class DataAccess : public CapTest
{
};

const std::string badLength = "Invalid length coding of package AID length";
const std::string incomplete = "Invalid applet component size - the applet AID is incomplete";

TEST_F(DataAccess, EmptyPathIsRefused)
{
    try {
        // Caught by its exact type instead of through failure(), which returns only the
        // description and would not show which exception was raised.
        CapFileDataAccess access("");
        FAIL() << "constructed";
    } catch (const qv::IllegalArgumentException &e) {
        EXPECT_EQ(captest::description(e), "invalid CAP file path argument");
    }
}

TEST_F(DataAccess, PackageAndAppletAids)
{
    // The columns package and applet hold either the AID in hex or the error text expected in its
    // place. The AID lengths 5 and 16 are accepted, 4 and 17 refused.
    struct Case {
        const char *fixture;
        std::string package, applet;
    } cases[] = {
        // The header continues after the AID with the package name.
        {"full_zipfile.cap", "A000000623010101", "A00000062301010101"},
        {"full_infozip.cap", "A000000623010101", "A00000062301010101"},
        {"aid4.cap", badLength, badLength},
        {"aid5.cap", "A0A1A2A3A4", "A0A1A2A3A4"},
        {"aid16.cap", "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF", "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"},
        {"aid17.cap", badLength, badLength},
        // Thirteen header bytes: the AID length is there, the AID is not.
        {"header13.cap", "", "Applet component not found in cap-file"},
        {"two_applets.cap", "Header component not found in cap-file",
         "Invalid applet aid count in applet component - must be 1"},
        {"short_parts.cap", "Invalid header component size less than 13", incomplete},
        {"applet_cut.cap", "Header component not found in cap-file", incomplete},
        {"applet_size0.cap", "Header component not found in cap-file", "Invalid applet component size - must be > 0"},
        {"minimal.cap", "A000000623010101", "Applet component not found in cap-file"},
        {"corrupt.cap", "Parser failed to close the current item. Maybe corrupted item raw data.",
         "Parser failed to close the current item. Maybe corrupted item raw data."},
        {"missing.cap", "Parser failed to open the new file. The file could not be found.: " + data("missing.cap"),
         "Parser failed to open the new file. The file could not be found.: " + data("missing.cap")},
    };
    // Tells an AID from an error text, which contains characters that are no hex digits. An empty
    // text counts as hex, so the package of header13.cap is expected to succeed with an empty AID.
    const auto isHex = [](const std::string &text) {
        return text.find_first_not_of("0123456789ABCDEF") == std::string::npos;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture);
        // Construction succeeds even for missing.cap; the error appears only when an AID is asked
        // for.
        const CapFileDataAccess access(data(c.fixture));
        std::string text = "stale";
        qv::Buffer bytes(3);
        if (isHex(c.package)) {
            access.getPackageAID(text);
            access.getPackageAID(bytes);
            EXPECT_EQ(text, c.package);
            EXPECT_EQ(bytes.toHex(), c.package);
        } else {
            // Both overloads have to fail with the same text and to clear the old value.
            EXPECT_EQ(failure([&] { access.getPackageAID(text); }), c.package);
            EXPECT_EQ(failure([&] { access.getPackageAID(bytes); }), c.package);
            EXPECT_EQ(text, "");
            EXPECT_EQ(bytes.size(), 0u);
        }
        // Filled again, since the package calls have overwritten both outputs.
        text = "stale";
        bytes = qv::Buffer(3);
        if (isHex(c.applet)) {
            access.getClassAID(text);
            access.getClassAID(bytes);
            EXPECT_EQ(text, c.applet);
            EXPECT_EQ(bytes.toHex(), c.applet);
        } else {
            EXPECT_EQ(failure([&] { access.getClassAID(text); }), c.applet);
            EXPECT_EQ(failure([&] { access.getClassAID(bytes); }), c.applet);
            EXPECT_EQ(text, "");
            EXPECT_EQ(bytes.size(), 0u);
        }
    }
}

TEST_F(DataAccess, LoadCommands)
{
    const std::vector<unsigned char> block = captest::fromHexFile("full.lfdb.hex");
    CapFileDataAccess access(data("full_zipfile.cap"));
    // Two dummy entries make it visible whether a refused call has changed the list.
    std::list<qv::Buffer> apdus(2, qv::Buffer(4));
    // 0 and 255 lie just outside the accepted sizes 1 to 254.
    for (unsigned size : {0u, 255u, 1000u}) {
        try {
            access.getLoadDataApdus(size, apdus);
            ADD_FAILURE() << size << " accepted";
        } catch (const qv::IllegalArgumentException &e) {
            EXPECT_EQ(captest::description(e), "CapFileParser: invalid APDU data size for load APDUs");
        }
        EXPECT_EQ(apdus.size(), 2u) << "the list stays untouched";
    }

    access.getLoadDataApdus(1, apdus);
    // At one data byte per command there are as many commands as the block has bytes.
    ASSERT_EQ(apdus.size(), block.size());
    // In order: 80 E8, P1 00, P2 00, Lc 01, the first block byte C4, and Le 00.
    EXPECT_EQ(apdus.front().toHex(), "80E8000001C400");
    EXPECT_EQ(apdus.back().get(2), 0x80);

    for (unsigned size : {247u, 254u}) {
        access.getLoadDataApdus(size, apdus);
        ASSERT_EQ(apdus.size(), (block.size() + size - 1) / size);
        std::vector<unsigned char> joined;
        unsigned number = 0;
        for (const qv::Buffer &apdu : apdus) {
            // Block numbers count up from 0 and are cut to one byte.
            EXPECT_EQ(apdu.get(3), number++ & 0xFF);
            // Skips the four header bytes and Lc in front and Le at the end, so only the data is
            // joined.
            joined.insert(joined.end(), apdu.data() + 5, apdu.data() + apdu.size() - 1);
        }
        EXPECT_EQ(joined, block);
    }

    const std::pair<const char *, std::string> failures[] = {
        {"no_method.cap", "Builder failed to construct a data part. A requested item was not found but is mandatory."},
        {"oversize.cap", "Builder failed to validate the ready data. The size of the data is invalid."},
        {"missing.cap", "Parser failed to open the new file. The file could not be found.: " + data("missing.cap")},
        {"declared_total.cap", "Item map failed to fill the container. The archive exceeds the size limits."},
    };
    for (const auto &[fixture, expected] : failures) {
        CapFileDataAccess broken(data(fixture));
        // Filled anew for each fixture. Unlike a refused size, a failure during the build has to
        // leave the list empty.
        apdus.assign(2, qv::Buffer(4));
        // 200 is an accepted size, so the error can only come from the file.
        EXPECT_EQ(failure([&] { broken.getLoadDataApdus(200, apdus); }), expected) << fixture;
        EXPECT_TRUE(apdus.empty()) << fixture;
    }
}

} // namespace
