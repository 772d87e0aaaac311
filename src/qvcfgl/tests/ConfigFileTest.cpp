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

const char *const kOpen = "the block opened on line 2 is not closed by the end of the file (unmatched {)";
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

// A file cut short, or missing a closing brace, is found out at its end; the
// report names that line and where each block left open begins.
TEST(ConfigFile, ABlockLeftOpenIsNamedByTheLineWhereItOpens)
{
    struct Row {
        const char *name;
        const char *text;
        unsigned long line; // the file's last line
        std::string what;
    };
    const auto one = [](unsigned long line) {
        return "the block opened on line " + std::to_string(line) +
               " is not closed by the end of the file (unmatched {)";
    };
    const Row rows[] = {
        {"nested blocks", "IFD\n{\n  Provider\n  {\n    pcscplug \"\"\n", 5,
         "the blocks opened on lines 2 and 4 are not closed by the end of the file (unmatched {)"},
        {"three nested blocks", "a {\n  b\n  {\n    c {\n      d 1\n", 5,
         "3 blocks, the outermost opened on line 1 and the innermost on line 4, are not closed by the end of "
         "the file (unmatched {)"},
        {"opened on the first line", "IFD {\n  ProviderMonitoringInterval 1\n", 2, one(1)},
        {"opened on the only line", "IFD {", 1, one(1)},
        {"after closed blocks", "IFD\n{\n  Provider\n  {\n  }\n}\nTARVOPKCS11\n{\n  AID\n  {\n  }\n  MECH {\n  }\n", 13,
         one(8)},
        // The inner block takes the outer one's brace: the outer one is left.
        {"a brace missing inside", "IFD\n{\n  Provider\n  {\n    pcscplug \"\"\n  Interval 1\n}\nX\n{\n}\n", 10,
         one(2)},
        {"braces in comments, texts and words", "IFD\n{\n  ; }\n  Name \"}\\\"}\"\n  Word a}b\n  x {\n  }\n", 7,
         one(2)},
        {"a continued text", "IFD {\n  Name \"a}\" \\\n       \"b}\"\n", 3, one(1)},
    };
    qvtest::TempDir dir;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string file = dir.path() + "/" + row.name + ".conf";
        std::ofstream(file) << row.text;
        pt::ptree tree;
        testing::internal::CaptureStderr();
        try {
            qv::readInfoFile(file, tree);
            ADD_FAILURE() << "read";
        } catch (const pt::info_parser_error &error) {
            EXPECT_EQ(error.filename(), file);
            EXPECT_EQ(error.line(), row.line);
            EXPECT_EQ(error.message(), row.what);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), qv::configFileErrorText(file, row.line, row.what) + "\n");
    }
}

// The parser reads an included file on its own: a block it leaves open is
// named in that file, by its lines.
TEST(ConfigFile, ABlockLeftOpenInAnIncludedFileIsNamedThere)
{
    qvtest::TempDir dir;
    const std::string included = dir.path() + "/included.conf";
    const std::string file = dir.path() + "/Quorvane.conf";
    std::ofstream(included) << "; included\nTARVOPKCS11\n{\n  AID\n  {\n  }\n";
    std::ofstream(file) << "IFD\n{\n}\n#include \"" + included + "\"\nX\n{\n}\n";
    const std::string what = "the block opened on line 3 is not closed by the end of the file (unmatched {)";
    pt::ptree tree;
    testing::internal::CaptureStderr();
    try {
        qv::readInfoFile(file, tree);
        ADD_FAILURE() << "read";
    } catch (const pt::info_parser_error &error) {
        EXPECT_EQ(error.filename(), included);
        EXPECT_EQ(error.line(), 6u);
        EXPECT_EQ(error.message(), what);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), qv::configFileErrorText(included, 6, what) + "\n");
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
