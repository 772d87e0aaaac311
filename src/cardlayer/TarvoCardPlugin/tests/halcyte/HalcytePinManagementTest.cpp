#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "CommandTestSupport.h"
#include "HalcyteTestSupport.h"
#include "card/tarvo/halcyte/Halcyte3xCardService.h"
#include "qvtest/TestEnvironment.h"

namespace
{

using namespace halcyte_test;
using card::service::PinRef;
using card::tarvo::halcyte::Halcyte3xCardService;
using card::testing::Kind;
using card::testing::raisedBy;
using card::testing::ScriptedChannel;

const qvtest::Environment &g_environment = qvtest::environment();

const std::string selectParent = "00A4030400";
const std::string soDescriptor = "93020401"
                                 "89022160"
                                 "A1038B0109"
                                 "7B06800100890121";
const std::string userDescriptor = "93020502"
                                   "89022160"
                                   "A1038B0109"
                                   "7B06800100890121";

PinRef pinRef(std::uint8_t number, bool global = false)
{
    PinRef pin;
    pin.pinNumber = number;
    pin.global = global ? 1 : 0;
    return pin;
}

struct Served {
    Served() : service(boost::make_shared<Halcyte3xCardService>(quietCard("Halcyte32"))) {}
    void enterChild()
    {
        channel.expect("00A4010C02DF02", "9000").expect("00A4020C02C001", "9000");
        service->selectFile(channel, hex("DF02C001"));
    }
    boost::shared_ptr<Halcyte3xCardService> service;
    ScriptedChannel channel;
};

// (pin, stored record) pairs made by make_halcyte_pin_vectors.py.
std::vector<std::pair<std::string, std::string>> storedForms()
{
    std::ifstream in(std::string(HALCYTE_SM_DATA) + "/halcyte_pin_kat.txt");
    std::vector<std::pair<std::string, std::string>> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string pin, record;
        fields >> pin >> record;
        out.emplace_back(pin == "-" ? "" : pin, record);
    }
    return out;
}

TEST(HalcytePinManagement, VerifyAndChangeLeaveTheChildDfFirst)
{
    Served s;
    s.channel.expect("0020008504"
                     "31323334",
                     "9000");
    s.service->verifyPin(s.channel, pinRef(0x85), hex("31323334"));
    s.enterChild();
    s.channel.expect(selectParent, "9000")
        .expect("0020008504"
                "31323334",
                "63C2");
    const auto wrong = raisedBy([&] { s.service->verifyPin(s.channel, pinRef(5), hex("31323334")); });
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->kind, Kind::verification);
    EXPECT_EQ(wrong->retryCounter, 2);
    EXPECT_FALSE(s.service->inChildDF());

    s.enterChild();
    s.channel.expect(selectParent, "9000")
        .expect("0024008508"
                "31323334"
                "35363738",
                "9000");
    s.service->changePin(s.channel, pinRef(5), hex("35363738"), hex("31323334"));
    // An empty current value: P1 01 and the new value alone.
    s.channel.expect("0024018504"
                     "35363738",
                     "9000");
    s.service->changePin(s.channel, pinRef(5), hex("35363738"), qv::Buffer());
    // A global reference: P2 without the specific bit.
    s.channel.expect("0020000502"
                     "3132",
                     "9000");
    s.service->verifyPin(s.channel, pinRef(5, true), hex("3132"));
    EXPECT_TRUE(s.channel.finished());
}

TEST(HalcytePinManagement, DeauthenticateSelectsTheMfThenTheApplication)
{
    for (std::uint8_t number : {0x85, 0x04, 0x00}) {
        Served s;
        s.enterChild();
        s.channel.expect("00A4020C023F00", "6A82").expect("00A4000C023F00", "9000").expect("00A4010C024000", "9000");
        s.service->deauthenticatePin(s.channel, pinRef(number));
        EXPECT_FALSE(s.service->inChildDF());
        EXPECT_TRUE(s.channel.finished());
    }
}

TEST(HalcytePinManagement, GetPinInfoSearchesTheDescriptors)
{
    for (std::uint8_t number : {0x85, 0x15, 0x05}) {
        Served s;
        s.channel.expect("00A4020C020015", "9000")
            .expect("00B2010400", soDescriptor + "9000")
            .expect("00B2020400", userDescriptor + "9000")
            .expect("00A4020C020016", "9000")
            .expect("00B2020402", "03019000");
        const auto info = s.service->getPinInfo(s.channel, pinRef(number));
        EXPECT_EQ(info.value1, 1);
        EXPECT_EQ(info.value2, 3);
        EXPECT_TRUE(s.channel.finished());
    }
}

TEST(HalcytePinManagement, DescriptorSearchEndsAndRefuses)
{
    {
        // Short and foreign records never match; a failing READ RECORD ends it.
        Served s;
        s.channel.expect("00A4020C020015", "9000")
            .expect("00B2010400", "939000")
            .expect("00B2020400", "9302059000")
            .expect("00B2030400", "6A83");
        const auto raised = raisedBy([&] { s.service->getPinInfo(s.channel, pinRef(0x86)); });
        ASSERT_TRUE(raised);
        EXPECT_EQ(raised->statusWord, 0x6A83);
        EXPECT_TRUE(s.channel.finished());
    }
    {
        Served s;
        s.channel.expect("00A4020C020015", "9000");
        for (int r = 1; r <= 254; ++r) {
            char apdu[16];
            std::snprintf(apdu, sizeof apdu, "00B2%02X0400", r);
            s.channel.expect(apdu, soDescriptor + "9000");
        }
        const auto raised = raisedBy([&] { s.service->unblockPin(s.channel, pinRef(0x85), hex("31")); });
        ASSERT_TRUE(raised);
        EXPECT_EQ(raised->errorText, "invalid EF_PWDD record entries");
        EXPECT_TRUE(s.channel.finished());
        s.channel.expect("00A4020C020015", "9000");
        for (int r = 1; r <= 254; ++r) {
            char apdu[16];
            std::snprintf(apdu, sizeof apdu, "00B2%02X0400", r);
            s.channel.expect(apdu, "9000");
        }
        EXPECT_EQ(raisedBy([&] { s.service->getPinInfo(s.channel, pinRef(0x85)); })->errorText,
                  "invalid EF(KFPC) record entries");
        EXPECT_TRUE(s.channel.finished());
    }
    {
        Served s;
        EXPECT_EQ(raisedBy([&] { s.service->getPinInfo(s.channel, pinRef(0x85, true)); })->errorText,
                  "global pins are not supported");
        EXPECT_EQ(raisedBy([&] { s.service->unblockPin(s.channel, pinRef(0x85, true), hex("31")); })->errorText,
                  "global pin not supported");
        EXPECT_TRUE(s.channel.sent().empty());
    }
}

TEST(HalcytePinManagement, UnblockChecksTheFormats)
{
    struct Case {
        std::string descriptor;
        std::string text;
        std::optional<std::uint32_t> data;
    };
    const std::vector<Case> cases = {
        {"9302050289022161", "unknown password format", 0x2161},
        {"9302050289032160", "unknown password storage format", std::nullopt},
        {"930205028A022160", "unknown password storage format", std::nullopt},
        {"93020502", "unknown password storage format", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.descriptor);
        Served s;
        s.channel.expect("00A4020C020015", "9000").expect("00B2010400", c.descriptor + "9000");
        const auto raised = raisedBy([&] { s.service->unblockPin(s.channel, pinRef(5), hex("31323334")); });
        ASSERT_TRUE(raised);
        EXPECT_EQ(raised->errorText, c.text);
        EXPECT_EQ(raised->errorData, c.data);
        EXPECT_TRUE(s.channel.finished());
        // getPinInfo reads only the first four bytes.
        s.channel.expect("00A4020C020015", "9000")
            .expect("00B2010400", c.descriptor + "9000")
            .expect("00A4020C020016", "9000")
            .expect("00B2020402", "03039000");
        EXPECT_EQ(s.service->getPinInfo(s.channel, pinRef(5)).value1, 3);
    }
}

TEST(HalcytePinManagement, UnblockStoresTheStoredFormAndResetsTheCounter)
{
    const auto forms = storedForms();
    ASSERT_GE(forms.size(), 6u);
    for (const auto &form : forms) {
        SCOPED_TRACE(form.first);
        Served s;
        s.channel.expect("00A4020C020015", "9000")
            .expect("00B2010400", soDescriptor + "9000")
            .expect("00B2020400", userDescriptor + "9000")
            .expect("00A4020C020012", "9000")
            .expect("00DC020409" + form.second, "9000")
            .expect("00A4020C020016", "9000")
            .expect("00B2020402", "03009000")
            .expect("00DC0204020303", "9000");
        s.service->unblockPin(s.channel, pinRef(0x85), hex(form.first));
        EXPECT_TRUE(s.channel.finished());
    }
}

} // namespace
