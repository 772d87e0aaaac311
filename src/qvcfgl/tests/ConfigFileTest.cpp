// The INFO file reader: a file that cannot be read or parsed throws the
// parser's error with the file and the line, and is reported on the
// standard error stream once per process.
#include <fstream>
#include <string>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "qv/ConfigFile.h"
#include "qvtest/TempDir.h"

namespace
{

namespace pt = boost::property_tree;

const char *const kOpen = "a block is not closed by the end of the file (unmatched {)";
const char *const kGood = "IFD\n{\n  Provider\n  {\n    pcscplug \"\"\n  }\n}\n";

TEST(ConfigFile, AFileThatCannotBeParsedNamesTheFileAndTheLineOnce)
{
    struct Row {
        const char *name;
        std::string text; // "-": no file at all
        unsigned long line;
        const char *what;
    };
    const Row rows[] = {
        {"cut short", "IFD\n{\n  Provider\n  {\n    pcscplug \"\"\n  }\n", 6, kOpen},
        {"cut short without a line end", "IFD\n{\n  Provider\n  {\n    pcscplug \"\"\n  }", 6, kOpen},
        {"stray brace", std::string(kGood) + "}\nTARVOPKCS11\n{\n}\n", 8, "unmatched }"},
        {"unterminated text", "IFD\n{\n  Provider \"pcscplug\n}\n", 3, "unexpected end of line"},
        {"missing", "-", 0, "cannot be opened"},
    };
    qvtest::TempDir dir;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string file = dir.path() + "/" + row.name + ".conf";
        if (row.text != "-")
            std::ofstream(file) << row.text;
        for (int round = 0; round < 2; ++round) {
            pt::ptree tree;
            testing::internal::CaptureStderr();
            bool thrown = false;
            try {
                qv::readInfoFile(file, tree);
            } catch (const pt::info_parser_error &error) {
                thrown = true;
                EXPECT_EQ(error.filename(), file);
                EXPECT_EQ(error.line(), row.line);
                EXPECT_EQ(error.message(), row.what);
            }
            const std::string said = testing::internal::GetCapturedStderr();
            EXPECT_TRUE(thrown);
            // The second read of the same file says nothing more.
            EXPECT_EQ(said, round == 0 ? qv::configFileErrorText(file, row.line, row.what) + "\n" : "");
        }
    }
}

TEST(ConfigFile, TheReportNamesTheFileAndTheLineWhenThereIsOne)
{
    EXPECT_EQ(qv::configFileErrorText("/conf/Quorvane.conf", 12, "unmatched {"),
              "configuration file /conf/Quorvane.conf, line 12: unmatched {");
    EXPECT_EQ(qv::configFileErrorText("/conf/Quorvane.conf", 0, "no TARVOPKCS11.AID list"),
              "configuration file /conf/Quorvane.conf: no TARVOPKCS11.AID list");
}

TEST(ConfigFile, AGoodFileIsReadAndNothingIsSaid)
{
    qvtest::TempDir dir;
    const std::string file = dir.path() + "/Quorvane.conf";
    std::ofstream(file) << kGood;
    pt::ptree tree;
    testing::internal::CaptureStderr();
    qv::readInfoFile(file, tree);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(tree.get_child("IFD.Provider").begin()->first, "pcscplug");
}

} // namespace
