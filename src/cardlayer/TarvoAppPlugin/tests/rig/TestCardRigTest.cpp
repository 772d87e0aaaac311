// The test card plug-in's file services against the simulator's pkcs15
// card, and the application's directory files through them: the commands
// each call sends, read from the simulator's log. The application's classes
// come from its static core, the card from the test card module.
#include <dlfcn.h>

#include <cstdio>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <gtest/gtest.h>

#include "app/pkcs15/P15Application.h"
#include "app/pkcs15/fs/DirectoryFiles.h"
#include "app/pkcs15/fs/ODF.h"
#include "card/CardException.h"
#include "card/ICardPlugin.h"
#include "card/service/IFileAccessService.h"
#include "plugin/Info.h"
#include "qvtest/Rig.h"
#include "qvtest/TempDir.h"
#include "qvtest/TestEnvironment.h"
#include "rig/ConnectionChannel.h"

#include "RigFiles.h"
#include "TestCardRig.h"

namespace
{

using card::testing::ConnectionChannel;
using rigfiles::fileBytes;

const qvtest::Environment &environment = qvtest::environment();
const std::string AID("\xA0\x00\x00\x00\x63PKCS-15", 12);
const qv::Buffer ODF = qv::Buffer::fromHex("A006300404024001A106300404024002A406300404024004A706300404024005"
                                           "A806300404024003");

std::uint16_t statusOf(const card::CardException &e)
{
    const auto *sw = boost::get_error_info<card::tag_status_code>(e);
    return sw ? *sw : 0;
}

class TestCardRig : public rigcard::TestCardRigBase
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(loadPlugin());
        ASSERT_NO_FATAL_FAILURE(insertTestCard("pkcs15"));
        files_ = boost::dynamic_pointer_cast<card::service::IFileAccessService>(card_);
        ASSERT_TRUE(files_);
    }
    void TearDown() override
    {
        files_.reset();
        TestCardRigBase::TearDown();
    }
    void raw(const std::string &hex)
    {
        const card::Response answer = channel_->setMode(0) << card::Apdu(qv::Buffer::fromHex(hex));
        ASSERT_EQ(answer.getSW(), 0x9000) << hex;
    }

    // The card of another profile, with the test card's objects made anew.
    void reinsert(const std::string &profile)
    {
        files_.reset();
        ASSERT_NO_FATAL_FAILURE(insertTestCard(profile));
        files_ = boost::dynamic_pointer_cast<card::service::IFileAccessService>(card_);
        seen_ = qvtest::rigLoggedCommands(0).size();
    }
    // The commands sent since the last call, each in short: "select <id>",
    // "read <offset> <Le>", "update <offset> <Lc>", "create <id>",
    // "activate", "delete <id>".
    std::vector<std::string> sentShapes()
    {
        std::vector<std::string> shapes;
        for (const std::string &c : sent()) {
            const std::string ins = c.substr(2, 2);
            if (ins == "A4")
                shapes.push_back("select " + (c.size() > 10 ? c.substr(10) : c.substr(4, 2)));
            else if (ins == "B0")
                shapes.push_back("read " + c.substr(4, 4) + " " + c.substr(8));
            else if (ins == "D6")
                shapes.push_back("update " + c.substr(4, 4) + " " + c.substr(8, 2));
            else if (ins == "E0")
                shapes.push_back("create " + c.substr(c.size() - 4));
            else if (ins == "44")
                shapes.push_back("activate");
            else if (ins == "E4")
                shapes.push_back("delete " + c.substr(10));
            else
                shapes.push_back(c);
        }
        return shapes;
    }

    boost::shared_ptr<card::service::IFileAccessService> files_;
};

// Two-byte identifiers under the PKCS#15 DF, four-byte ones under DF02, the
// way back to the PKCS#15 DF, reads to the end and updates in 255-byte
// commands, and the card's refusals passed on with their status words.
TEST_F(TestCardRig, FileServicesSendOneCommandPerChunk)
{
    // A 300-byte EF 0201 in DF02, made with the card's own commands.
    card_->selectApplication(*channel_, AID);
    raw("00A4010C02DF02");
    raw("00E000000D620B8002012C82010183020201");
    raw("0044000000");
    card_->selectApplication(*channel_, AID);
    sent();

    qv::Buffer data;
    for (int i = 0; i < 300; ++i)
        data.append(static_cast<unsigned char>(i * 7));
    files_->selectFile(*channel_, qv::Buffer::fromHex("DF020201"));
    files_->updateFile(*channel_, data, 0);
    EXPECT_EQ(files_->readFile(*channel_, 0, 0), data);
    EXPECT_EQ(files_->readFile(*channel_, 290, 20), qv::Buffer(data.data() + 290, 10));
    const std::string head = qv::Buffer(data.data(), 255).toHex();
    const std::string tail = qv::Buffer(data.data() + 255, 45).toHex();
    EXPECT_EQ(sent(), (std::vector<std::string>{"00A4090C04DF020201", "00D60000FF" + head, "00D600FF2D" + tail,
                                                "00B0000000", "00B0010000", "00B0012214"}));

    // A two-byte identifier after DF02 was left current goes back first;
    // the next one does not.
    files_->selectFile(*channel_, qv::Buffer::fromHex("5031"));
    qv::Buffer odf = ODF;
    while (odf.size() < 100)
        odf.append(static_cast<unsigned char>(0));
    EXPECT_EQ(files_->readFile(*channel_, 0, 0), odf);
    files_->selectFile(*channel_, qv::Buffer::fromHex("4001"));
    files_->updateFile(*channel_, qv::Buffer::fromHex("0000"), 1998);
    EXPECT_EQ(sent(), (std::vector<std::string>{"00A4030C", "00A4020C025031", "00B0000000", "00A4020C024001",
                                                "00D607CE020000"}));

    struct Refusal {
        const char *what;
        std::function<void()> call;
        std::uint16_t sw;
    };
    const Refusal refusals[] = {
        {"read beyond the end", [&] { files_->readFile(*channel_, 2001, 1); }, 0x6B00},
        {"update past the end", [&] { files_->updateFile(*channel_, qv::Buffer(3), 1998); }, 0x6700},
        {"missing file", [&] { files_->selectFile(*channel_, qv::Buffer::fromHex("4444")); }, 0x6A82},
    };
    for (const Refusal &row : refusals) {
        SCOPED_TRACE(row.what);
        try {
            row.call();
            ADD_FAILURE() << "no exception";
        } catch (const card::CardException &e) {
            EXPECT_EQ(statusOf(e), row.sw);
        }
    }
    EXPECT_THROW(files_->selectFile(*channel_, qv::Buffer::fromHex("40")), card::InvalidDataException);
}

// The PKCS#15 application reads EF.ODF once, at the first operation that
// needs a directory file, and clearOnCard leaves the end mark at the start
// of the file (the bytes behind it stay), as another PC/SC client reads it
// back.
TEST_F(TestCardRig, OdfReadOnceAndDirectoryFileCleared)
{
    using app::pkcs15::fs::P15File;
    card_->selectApplication(*channel_, AID);
    files_->selectFile(*channel_, qv::Buffer::fromHex("4001"));
    files_->updateFile(*channel_, qv::Buffer::fromHex("300A0101"), 0);
    sent();

    auto application = boost::make_shared<app::pkcs15::P15Application>(card_, "label", "");
    const auto &odf = application->getODF();
    EXPECT_EQ(odf->getFileId(*channel_, *files_, P15File::EF_PrKDF), qv::Buffer::fromHex("4001"));
    EXPECT_EQ(odf->getFileId(*channel_, *files_, P15File::EF_AODF), qv::Buffer::fromHex("4003"));
    EXPECT_EQ(sent(), (std::vector<std::string>{"00A4020C025031", "00B0000000"}));
    odf->getPrKDF()->clearOnCard(*channel_, *files_);
    EXPECT_EQ(sent(), (std::vector<std::string>{"00A4020C024001", "00D60000020000"}));

    channels.clear();
    channel_.reset();
    const std::string command = "/usr/bin/python3 '" RIG_SCRIPTS "/../tests/rig/pcsc_tool.py' transmit '" +
                                qvtest::rigReaderName(0) + "' 00A4040C0C" + qv::Buffer(AID.data(), AID.size()).toHex() +
                                " 00A4020C024001 00B0000004";
    FILE *tool = popen(command.c_str(), "r");
    ASSERT_NE(tool, nullptr);
    std::string output;
    char line[256];
    while (std::fgets(line, sizeof line, tool))
        output += line;
    EXPECT_EQ(pclose(tool), 0);
    EXPECT_EQ(output, "9000\n9000\n000001019000\n");
}

std::string run(const std::string &command)
{
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return {};
    std::string output;
    char line[256];
    while (std::fgets(line, sizeof line, pipe))
        output += line;
    return pclose(pipe) == 0 ? output : "failed: " + output;
}

// The serial number of a DER certificate file as openssl prints it, as
// INTEGER content octets.
std::string opensslSerial(const std::string &der)
{
    std::string serial = run("openssl x509 -inform DER -noout -serial -in '" + der + "'");
    serial = serial.substr(serial.find('=') + 1, serial.find('\n') - serial.find('=') - 1);
    if (serial.size() % 2)
        serial = "0" + serial;
    if (!serial.empty() && std::stoi(serial.substr(0, 1), nullptr, 16) >= 8)
        serial = "00" + serial;
    return serial;
}

// A certificate made by openssl stored through the repository, listed and
// read back byte for byte by a new application object on the same card.
TEST_F(TestCardRig, CertificateStoredListedAndReadBack)
{
    const qvtest::TempDir dir;
    const std::string der = dir.path() + "/cert.der";
    ASSERT_EQ(run("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=Rig -days 1 -keyout /dev/null -outform DER "
                  "-out '" +
                  der + "' 2>/dev/null"),
              "");
    const qv::Buffer value = fileBytes(der);
    ASSERT_FALSE(value.empty());
    card_->selectApplication(*channel_, AID);
    {
        auto application = boost::make_shared<app::pkcs15::P15Application>(card_, "label", "");
        auto certificate = application->createCertificate(0, {});
        certificate->setLabel("rig certificate");
        certificate->setValue(value);
        // openssl's default serial number: 20 bytes, beyond a native integer
        dynamic_cast<app::object::IX509Certificate &>(*certificate)
            .setSerialNumber(qv::Buffer::fromHex(opensslSerial(der)));
        application->writeCardObject(*channel_, *certificate);
    }
    auto application = boost::make_shared<app::pkcs15::P15Application>(card_, "label", "");
    auto listed = application->getCertificates(*channel_);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(*listed[0]->getLabel(), "rig certificate");
    application->readCardObject(*channel_, *listed[0]);
    EXPECT_EQ(listed[0]->getValue(), value);
    const std::string back = dir.path() + "/back.der";
    FILE *f = std::fopen(back.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(listed[0]->getValue().data(), 1, listed[0]->getValue().size(), f);
    std::fclose(f);
    EXPECT_EQ(run("openssl x509 -inform DER -noout -subject -in '" + back + "'"), "subject=CN = Rig\n");
    const qv::Buffer path = dynamic_cast<app::object::IX509Certificate &>(*listed[0]).getPath();

    // The entry as another PC/SC client reads it, decoded by pyasn1.
    listed.clear();
    application.reset();
    channels.clear();
    channel_.reset();
    const std::string read =
        run("/usr/bin/python3 '" RIG_SCRIPTS "/../tests/rig/pcsc_tool.py' transmit '" + qvtest::rigReaderName(0) +
            "' 00A4040C0C" + qv::Buffer(AID.data(), AID.size()).toHex() + " 00A4020C024004 00B0000000");
    const std::size_t third = read.find('\n', read.find('\n') + 1) + 1;
    const std::string cdf = read.substr(third, read.find('\n', third) - third - 4);
    EXPECT_EQ(run("/usr/bin/python3 '" CARD_TESTS "/rig/decode_cdf.py' " + cdf),
              "rig certificate " + path.toHex() + " 0 " + std::to_string(value.size()) + " " + opensslSerial(der) +
                  "\n");
}

std::string hex4(std::size_t n)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04zX", n);
    return text;
}

// Directory and value files loaded from fixtures (entries by pyasn1,
// certificates by openssl with their default 20-byte serial numbers): the
// listing, the serial numbers and values read back, the commands
// that store one more certificate, and a full card that refuses it with
// nothing lost.
TEST_F(TestCardRig, FixtureCertificatesListedAndOneMoreStored)
{
    const qvtest::TempDir dir;
    const std::string made = run("/usr/bin/python3 '" CARD_TESTS "/rig/make_fixtures.py' '" + dir.path() + "' 6");
    ASSERT_EQ(made.rfind("failed", 0), std::string::npos) << made;
    std::vector<std::pair<std::string, std::string>> fixtures; // value file, serial
    for (std::size_t at = 0; at < made.size();) {
        const std::size_t end = made.find('\n', at);
        const std::string line = made.substr(at, end - at);
        fixtures.emplace_back(line.substr(0, 8), line.substr(9));
        at = end + 1;
    }
    ASSERT_EQ(fixtures.size(), 6u);
    const std::size_t entries = fileBytes(dir.path() + "/cdf.der").size();
    reinsert("pkcs15:" + dir.path() + "/settings");
    card_->selectApplication(*channel_, AID);
    auto application = boost::make_shared<app::pkcs15::P15Application>(card_, "label", "");
    application->getODF()->getFileId(*channel_, *files_, app::pkcs15::fs::P15File::EF_CDF);
    sent();

    auto listed = application->getCertificates(*channel_);
    ASSERT_EQ(listed.size(), fixtures.size());
    // The selection, the two-byte head and one READ BINARY of 255 bytes per
    // chunk up to the one that holds the end mark (this channel reports a
    // response length above 255), with the two-byte look-ahead where an
    // entry ends with a chunk; nothing behind the end mark of a file of
    // several thousand bytes.
    {
        std::set<std::size_t> ends;
        for (const auto &e : application->getEncodedEntries(app::pkcs15::fs::P15File::EF_CDF))
            ends.insert(e.offset + e.encoded.size());
        std::vector<std::string> reads{"select 4004", "read 0000 02"};
        std::size_t have = 2;
        while (have < entries + 2) {
            reads.push_back("read " + hex4(have) + " FF");
            have += 255;
            if (have < entries + 2 && ends.count(have)) {
                reads.push_back("read " + hex4(have) + " 02");
                have += 2;
            }
        }
        EXPECT_EQ(sentShapes(), reads);
    }
    for (std::size_t i = 0; i < listed.size(); ++i) {
        auto &certificate = dynamic_cast<app::object::IX509Certificate &>(*listed[i]);
        EXPECT_EQ(certificate.getPath().toHex(), fixtures[i].first);
        ASSERT_TRUE(certificate.getSerialNumber());
        EXPECT_EQ(certificate.getSerialNumber()->toHex(), fixtures[i].second);
        application->readCardObject(*channel_, *listed[i]);
        EXPECT_EQ(listed[i]->getValue(), fileBytes(dir.path() + "/cert" + std::to_string(i) + ".der"));
    }
    sent();

    const std::string der = dir.path() + "/new.der";
    ASSERT_EQ(run("openssl req -x509 -newkey rsa:1024 -nodes -subj /CN=New -days 1 -keyout /dev/null -outform DER "
                  "-out '" +
                  der + "' 2>/dev/null"),
              "");
    const std::string serial = opensslSerial(der);
    const qv::Buffer value = fileBytes(der);
    auto certificate = application->createCertificate(0, {});
    certificate->setLabel("stored");
    certificate->setValue(value);
    dynamic_cast<app::object::IX509Certificate &>(*certificate).setSerialNumber(qv::Buffer::fromHex(serial));
    application->writeCardObject(*channel_, *certificate);
    const auto &record = application->getEncodedEntries(app::pkcs15::fs::P15File::EF_CDF);
    ASSERT_EQ(record.size(), fixtures.size() + 1);
    ASSERT_EQ(record.back().offset, entries);
    const std::size_t entry = record.back().encoded.size();
    const std::string id = dynamic_cast<app::object::IX509Certificate &>(*certificate).getPath().toHex();
    // The directory read already: the selection of EF.CDF, the probe, the
    // entry write, createFile, the value file's selection and the value.
    std::vector<std::string> stored{"select 03",
                                    "select 4004",
                                    "read " + hex4(entries + entry + 1) + " 01",
                                    "update " + hex4(entries) + " " + hex4(entry + 2).substr(2),
                                    "select DF02",
                                    "create " + id.substr(4),
                                    "activate",
                                    "select 03",
                                    "select " + id};
    for (std::size_t done = 0; done < value.size(); done += 255)
        stored.push_back("update " + hex4(done) + " " +
                         hex4(std::min<std::size_t>(value.size() - done, 255)).substr(2));
    EXPECT_EQ(sentShapes(), stored);
    auto again = boost::make_shared<app::pkcs15::P15Application>(card_, "label", "")->getCertificates(*channel_);
    ASSERT_EQ(again.size(), fixtures.size() + 1);
    EXPECT_EQ(dynamic_cast<app::object::IX509Certificate &>(*again.back()).getSerialNumber()->toHex(), serial);

    // A full card: the value file cannot be created, the entry is taken back.
    {
        std::FILE *settings = std::fopen((dir.path() + "/settings").c_str(), "a");
        ASSERT_NE(settings, nullptr);
        std::fputs("memory 300\n", settings);
        std::fclose(settings);
    }
    again.clear();
    listed.clear();
    certificate.reset();
    application.reset();
    reinsert("pkcs15:" + dir.path() + "/settings");
    card_->selectApplication(*channel_, AID);
    application = boost::make_shared<app::pkcs15::P15Application>(card_, "label", "");
    certificate = application->createCertificate(0, {});
    certificate->setValue(value);
    EXPECT_THROW(application->writeCardObject(*channel_, *certificate), std::exception);
    auto remaining = boost::make_shared<app::pkcs15::P15Application>(card_, "label", "")->getCertificates(*channel_);
    EXPECT_EQ(remaining.size(), fixtures.size());
}

// A data object written, grown, shrunk and deleted; the listing follows the
// card each time. Named as the service's "container_names", which changes
// length with every key container: the commands of one growth.
TEST_F(TestCardRig, DataObjectWrittenGrownShrunkAndDeleted)
{
    card_->selectApplication(*channel_, AID);
    auto application = boost::make_shared<app::pkcs15::P15Application>(card_, "label", "");
    auto object = application->createDataObject(0, {});
    object->setLabel("container_names");
    qv::Buffer value;
    for (int i = 0; i < 100; ++i)
        value.append(static_cast<unsigned char>(i));
    object->setValue(value);
    application->writeCardObject(*channel_, *object);
    for (std::size_t size : {400, 30}) {
        qv::Buffer next;
        for (std::size_t i = 0; i < size; ++i)
            next.append(static_cast<unsigned char>(i * 3));
        object->setValue(next);
        const qv::Buffer oldPath = object->getPath();
        sent();
        application->writeCardObject(*channel_, *object);
        if (size == 400) {
            // The new value in a new file, the entry rewritten in place with
            // the probe for its growth, the old file deleted last.
            const std::string id = object->getPath().toHex();
            const std::size_t entry =
                application->getEncodedEntries(app::pkcs15::fs::P15File::EF_DODF).front().encoded.size();
            EXPECT_EQ(sentShapes(), (std::vector<std::string>{
                                        "select 03", "select DF02", "create " + id.substr(4), "activate", "select 03",
                                        "select " + id, "update 0000 FF", "update 00FF 91", "select 03", "select 4005",
                                        "read " + hex4(entry + 1) + " 01", "update 0000 " + hex4(entry + 2).substr(2),
                                        "select DF02", "delete " + oldPath.toHex().substr(4)}));
        }
        auto listed = application->getDataObjects(*channel_);
        ASSERT_EQ(listed.size(), 1u);
        application->readCardObject(*channel_, *listed[0]);
        EXPECT_EQ(listed[0]->getValue(), next);
        EXPECT_EQ(listed[0]->getPath(), object->getPath());
    }
    const qv::Buffer path = object->getPath();
    application->deleteCardObject(*channel_, *object);
    EXPECT_TRUE(application->getDataObjects(*channel_).empty());
    try {
        files_->selectFile(*channel_, path);
        ADD_FAILURE() << "the value file is still there";
    } catch (const card::CardException &e) {
        EXPECT_EQ(statusOf(e), 0x6A82);
    }
}

} // namespace
