// The test card plug-in's file services against the simulator's pkcs15
// card, and the application's directory files through them: the commands
// each call sends, read from the simulator's log. The application's classes
// come from its static core, the card from the test card module.
#include <dlfcn.h>

#include <cstdio>

#include <functional>
#include <memory>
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

namespace
{

using card::testing::ConnectionChannel;

const qvtest::Environment &environment = qvtest::environment();
const std::string AID("\xA0\x00\x00\x00\x63PKCS-15", 12);
const qv::Buffer ATR = qv::Buffer::fromHex("3B890151562D504B43533135AD");
const qv::Buffer ODF = qv::Buffer::fromHex("A006300404024001A106300404024002A406300404024004A706300404024005"
                                           "A806300404024003");

std::uint16_t statusOf(const card::CardException &e)
{
    const auto *sw = boost::get_error_info<card::tag_status_code>(e);
    return sw ? *sw : 0;
}

class TestCardRig : public qvtest::RigCardTest<ConnectionChannel>
{
protected:
    static void TearDownTestSuite() { qvtest::rig("rig-card.sh' --reader 0 insert iso7816"); }
    void SetUp() override
    {
        module_ = dlopen(PLUGIN_DIR "/p15_test_card.so", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module_, nullptr) << dlerror();
        auto query = reinterpret_cast<QueryPluginFunction>(dlsym(module_, "QueryPlugin"));
        ASSERT_NE(query, nullptr);
        query(&info_);
        plugin_ = info_.create();
        channel_ = insert(0, "pkcs15");
        ASSERT_TRUE(channel_);
        card_ = dynamic_cast<card::ICardPlugin &>(*plugin_).createCard(*channel_, ATR);
        ASSERT_TRUE(card_);
        files_ = boost::dynamic_pointer_cast<card::service::IFileAccessService>(card_);
        ASSERT_TRUE(files_);
    }
    void TearDown() override
    {
        files_.reset();
        card_.reset();
        if (plugin_)
            info_.destroy(plugin_);
        RigCardTest::TearDown();
        if (module_)
            dlclose(module_);
    }
    // The commands sent since the last call.
    std::vector<std::string> sent()
    {
        const auto all = qvtest::rigLoggedCommands(0);
        std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
        seen_ = all.size();
        return fresh;
    }
    void raw(const std::string &hex)
    {
        const card::Response answer = channel_->setMode(0) << card::Apdu(qv::Buffer::fromHex(hex));
        ASSERT_EQ(answer.getSW(), 0x9000) << hex;
    }

    void *module_ = nullptr;
    plugin::Info info_{};
    plugin::IPlugin *plugin_ = nullptr;
    boost::shared_ptr<ConnectionChannel> channel_;
    boost::shared_ptr<card::ICard> card_;
    boost::shared_ptr<card::service::IFileAccessService> files_;
    std::size_t seen_ = 0;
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

qv::Buffer fileBytes(const std::string &path)
{
    qv::Buffer bytes;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return bytes;
    int c;
    while ((c = std::fgetc(f)) != EOF)
        bytes.append(static_cast<unsigned char>(c));
    std::fclose(f);
    return bytes;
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
              "rig certificate " + path.toHex() + " 0 " + std::to_string(value.size()) + "\n");
}

// A data object written, grown, shrunk and deleted; the listing follows the
// card each time.
TEST_F(TestCardRig, DataObjectWrittenGrownShrunkAndDeleted)
{
    card_->selectApplication(*channel_, AID);
    auto application = boost::make_shared<app::pkcs15::P15Application>(card_, "label", "");
    auto object = application->createDataObject(0, {});
    object->setLabel("rig data");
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
        application->writeCardObject(*channel_, *object);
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
