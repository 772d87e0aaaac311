// Data objects and certificates stored by a token on the test application
// through the real client library and cardhub: each result read back
// through the C interface, the records as the service gives them decoded
// with the codec and with pyasn1, and the objects rebuilt from them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <dlfcn.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "FailureOf.h"
#include "IsoAppRepresentation.h"
#include "IsoObjectAttributes.h"
#include "P11Exception.h"
#include "P11Object.h"
#include "P11Token.h"
#include "Templates.h"
#include "TokenRigSupport.h"

// The module's record writes reach the client library through this
// definition: an armed action runs once just before the next write (the
// second step of a new object's store), and the client library's answer is
// kept for the test.
namespace
{
std::function<void()> g_beforeNextWrite;
iso24727ReturnCode g_hookedAnswer = API_OK;
} // namespace

extern "C" iso24727ReturnCode DSIWrite_dnt(unsigned long connectionHandle, std::string dsiName,
                                           const tagOctetString *dsiContent)
{
    using Write = iso24727ReturnCode (*)(unsigned long, std::string, const tagOctetString *);
    static const Write library = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "DSIWrite_dnt"));
    if (!g_beforeNextWrite)
        return library(connectionHandle, std::move(dsiName), dsiContent);
    const std::function<void()> action = std::move(g_beforeNextWrite);
    g_beforeNextWrite = nullptr;
    action();
    g_hookedAnswer = library(connectionHandle, std::move(dsiName), dsiContent);
    return g_hookedAnswer;
}

namespace
{

using namespace p11rig;
using p11test::Template;
using pkcs11::IsoObjectAttributes;
using pkcs11::P11Object;
using pkcs11::P11Token;
using Bytes = std::vector<CK_BYTE>;

Bytes fileBytes(const std::string &name)
{
    std::ifstream in(std::string(OBJECT_STORAGE_DATA) + "/" + name, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string hexOf(const Bytes &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 0xF];
    }
    return text;
}
std::string hexOf(const std::string &text)
{
    return hexOf(Bytes(text.begin(), text.end()));
}

// A DSI as the service gives it through the C interface.
Bytes readDSI(unsigned long handle, const std::string &dataSet, const std::string &name)
{
    std::string set = dataSet;
    if (DataSetSelect(handle, &set[0]) != API_OK)
        return {};
    tagOctetString content{nullptr, 0};
    if (DSIRead_dnt(handle, name, &content) != API_OK)
        return {};
    Bytes bytes(content.data, content.data + content.length);
    iso24727Free(content.data);
    return bytes;
}

// The present fields of records, as pyasn1 decodes them: name to field to
// value hex.
std::map<std::string, std::map<std::string, std::string>> pyasn1Fields(const std::map<std::string, Bytes> &records,
                                                                       const std::string &directory)
{
    const std::string file = directory + "/records.txt";
    {
        std::ofstream out(file);
        for (const auto &record : records)
            out << record.first << " " << hexOf(record.second) << "\n";
    }
    const std::string command =
        "python3 '" + std::string(OBJECT_STORAGE_DATA) + "/decode_records.py' '" + PYASN1_RECORDS + "' '" + file + "'";
    std::map<std::string, std::map<std::string, std::string>> fields;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return fields;
    char line[8192];
    while (std::fgets(line, sizeof line, pipe)) {
        char name[64], field[64], value[8000];
        if (std::sscanf(line, "%63s %63s %7999s", name, field, value) == 3)
            fields[name][field] = value;
    }
    EXPECT_EQ(pclose(pipe), 0);
    return fields;
}

// The token's removal of an object deletes its value DSI; adding keeps the
// object on the host, the test stores it itself.
class CleaningToken : public P11Token
{
public:
    using P11Token::P11Token;
    void addObject(const std::shared_ptr<P11Object> &object) override { adoptObject(object); }
    void removeObject(const std::shared_ptr<P11Object> &object) override
    {
        std::string dataSet = object->getCardContainer();
        if (DataSetSelect(getAppHandle(), &dataSet[0]) == API_OK)
            DSIDelete_dnt(getAppHandle(), object->getCardName());
        eraseObject(object);
    }
    void refreshObjects(bool) override {}
};

// The time of a step, for the closing figures.
void report(const char *step, std::chrono::steady_clock::time_point started)
{
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    std::cout << "[ time     ] " << step << ": " << us << " us" << std::endl;
}

class ObjectStorageRig : public ::testing::Test, protected RigService
{
protected:
    void SetUp() override { ASSERT_TRUE(prepare()); }
    void TearDown() override { finish(); }

    qvtest::TempDir scratch_;
};

} // namespace

TEST_F(ObjectStorageRig, StoredObjectsAsTheServiceKeepsThem)
{
    ASSERT_TRUE(insertTestCard("objects=5100\n")) << "the test application did not appear";
    auto token = std::make_shared<CleaningToken>(std::make_shared<pkcs11::IsoAppRepresentation>(application_));
    const unsigned long handle = token->getAppHandle();
    ASSERT_NE(handle, 0UL);

    // A data object under its CKA_ID.
    const Bytes value = {'h', 'e', 'l', 'l', 'o'};
    Template dataTemplate = Template()
                                .ulong(CKA_CLASS, CKO_DATA)
                                .bbool(CKA_TOKEN, CK_TRUE)
                                .text(CKA_LABEL, "rig data")
                                .text(CKA_APPLICATION, "app")
                                .text(CKA_ID, "rd1")
                                .bytes(CKA_VALUE, value);
    auto data = std::make_shared<P11Object>();
    data->setAttributes(dataTemplate.data(), dataTemplate.size(), false);
    token->addObject(data);
    auto started = std::chrono::steady_clock::now();
    ASSERT_NO_THROW(IsoObjectAttributes::storeNewDataObject(data, handle));
    report("store data object", started);
    EXPECT_EQ(readDSI(handle, "public_data", "rd1"), value);

    // A certificate without ID, issuer, subject or serial number.
    const Bytes der = fileBytes("rsa2048.der");
    ASSERT_FALSE(der.empty());
    Template certTemplate = Template()
                                .ulong(CKA_CLASS, CKO_CERTIFICATE)
                                .bbool(CKA_TOKEN, CK_TRUE)
                                .bbool(CKA_MODIFIABLE, CK_TRUE)
                                .text(CKA_LABEL, "rig cert")
                                .bytes(CKA_VALUE, der);
    auto certificate = std::make_shared<P11Object>();
    certificate->setAttributes(certTemplate.data(), certTemplate.size(), false);
    token->addObject(certificate);
    started = std::chrono::steady_clock::now();
    ASSERT_NO_THROW(IsoObjectAttributes::storeNewCertificate(certificate, handle));
    report("store certificate", started);
    const std::string certName = certificate->getCardName();
    EXPECT_TRUE(std::regex_match(certName, std::regex("tarv_[0-9A-F]{8}"))) << certName;
    EXPECT_EQ(readDSI(handle, "certificates", certName), der);

    // A changed label stored.
    Template change = Template().text(CKA_LABEL, "changed");
    data->addAttribute(change.data());
    ASSERT_NO_THROW(IsoObjectAttributes::storeAttributesToToken(*data, handle, change.data(), change.size()));

    const Bytes dataRecord = readDSI(handle, "public_data_attributes", "rd1");
    const Bytes certRecord = readDSI(handle, "certificate_attributes", certName);
    ASSERT_FALSE(dataRecord.empty());
    ASSERT_FALSE(certRecord.empty());

    // pyasn1's reading of the service's records: what the service keeps.
    std::ifstream fieldsFile(std::string(OBJECT_STORAGE_DATA) + "/rsa2048.fields");
    std::string issuer, subject, serial;
    fieldsFile >> issuer >> subject >> serial;
    const auto fields = pyasn1Fields({{"data", dataRecord}, {"cert", certRecord}}, scratch_.path());
    ASSERT_EQ(fields.count("data"), 1u);
    ASSERT_EQ(fields.count("cert"), 1u);
    const auto &d = fields.at("data");
    EXPECT_EQ(d.count("label") ? d.at("label") : "", hexOf(std::string("changed")));
    EXPECT_EQ(d.count("private") ? d.at("private") : "00", "00");
    // Stored without CKA_MODIFIABLE: PKCS#11's default, true.
    EXPECT_EQ(d.count("modifiable") ? d.at("modifiable") : "", "01");
    const auto &c = fields.at("cert");
    EXPECT_EQ(c.count("label") ? c.at("label") : "", hexOf(std::string("rig cert")));
    EXPECT_EQ(c.count("id") ? c.at("id") : "", hexOf(certName));
    EXPECT_EQ(c.count("issuer") ? c.at("issuer") : "", issuer);
    EXPECT_EQ(c.count("subject") ? c.at("subject") : "", subject);
    EXPECT_EQ(c.count("serialNumber") ? c.at("serialNumber") : "", serial);
    EXPECT_EQ(c.count("modifiable") ? c.at("modifiable") : "", "01");

    // The objects rebuilt from the service's DSIs.
    IsoObjectAttributes::IdTable ids;
    auto back = IsoObjectAttributes::parseDSIObject(*token, "rd1", qv::Buffer(dataRecord.data(), dataRecord.size()),
                                                    qv::Buffer(value.data(), value.size()), "public_data", ids);
    ASSERT_NE(back, nullptr);
    const auto label = back->getAttribute(CKA_LABEL);
    ASSERT_TRUE(label);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(label->getValue()), label->getLength()), "changed");
    const auto id = back->getAttribute(CKA_ID);
    ASSERT_TRUE(id);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(id->getValue()), id->getLength()), "rd1");
    auto backCert =
        IsoObjectAttributes::parseDSIObject(*token, certName, qv::Buffer(certRecord.data(), certRecord.size()),
                                            qv::Buffer(der.data(), der.size()), "certificates", ids);
    ASSERT_NE(backCert, nullptr);
    EXPECT_EQ(ids[certName], certName);

    // A value that is no certificate: refused, its value DSI gone again.
    Template junkTemplate =
        Template().ulong(CKA_CLASS, CKO_CERTIFICATE).text(CKA_ID, "junk").bytes(CKA_VALUE, {1, 2, 3});
    auto junk = std::make_shared<P11Object>();
    junk->setAttributes(junkTemplate.data(), junkTemplate.size(), false);
    token->addObject(junk);
    EXPECT_THROW(IsoObjectAttributes::storeNewCertificate(junk, handle), P11Exception);
    EXPECT_TRUE(readDSI(handle, "certificates", "junk").empty());

    // Leave the card as found.
    std::string set = "public_data";
    EXPECT_EQ(DataSetSelect(handle, &set[0]), API_OK);
    EXPECT_EQ(DSIDelete_dnt(handle, "rd1"), API_OK);
    set = "certificates";
    EXPECT_EQ(DataSetSelect(handle, &set[0]), API_OK);
    EXPECT_EQ(DSIDelete_dnt(handle, certName), API_OK);
}

namespace
{

using p11test::failureOf;

// The service's answer to reading a DSI through the C interface.
iso24727ReturnCode readAnswer(unsigned long handle, const std::string &dataSet, const std::string &name)
{
    std::string set = dataSet;
    const iso24727ReturnCode selected = DataSetSelect(handle, &set[0]);
    if (selected != API_OK)
        return selected;
    tagOctetString content{nullptr, 0};
    const iso24727ReturnCode rc = DSIRead_dnt(handle, name, &content);
    iso24727Free(content.data);
    return rc;
}

std::shared_ptr<P11Object> dataObject(P11Token &token, const std::string &id, bool isPrivate, const Bytes &value)
{
    Template t = Template()
                     .ulong(CKA_CLASS, CKO_DATA)
                     .bbool(CKA_TOKEN, CK_TRUE)
                     .bbool(CKA_PRIVATE, isPrivate ? CK_TRUE : CK_FALSE)
                     .text(CKA_ID, id)
                     .bytes(CKA_VALUE, value);
    auto object = std::make_shared<P11Object>();
    object->setAttributes(t.data(), t.size(), false);
    token.addObject(object);
    return object;
}

bool holds(P11Token &token, const std::shared_ptr<P11Object> &object)
{
    return token.findObject(object->getHandle()) == object;
}

} // namespace

// The failures a store meets on the real stack, on one card with the test
// application's user PIN (81, "1234") and security officer's PIN: a private
// data object before and after the user's login; the card pulled between the
// value DSI and the record, and what the service lists once it is back;
// cardhub killed between the two steps.
TEST_F(ObjectStorageRig, FailuresOfAStore)
{
    ASSERT_TRUE(insertTestCard("objects=5100\npins=50494E:81:3,534F:82:3:so\n"))
        << "the test application did not appear";
    const auto leaf = std::make_shared<pkcs11::IsoAppRepresentation>(application_);
    auto token = std::make_shared<CleaningToken>(leaf);
    token->update(leaf);
    ASSERT_EQ(token->getUserPinDid(), "PIN");
    unsigned long handle = token->getAppHandle();
    const Bytes secret = {'s', 'e', 'c', 'r', 'e', 't'};

    // A new object in "private_data" names the user PIN in its rules: its
    // record is refused (15) until the user has logged in.
    auto early = dataObject(*token, "pv0", true, secret);
    EXPECT_EQ(failureOf([&] { IsoObjectAttributes::storeNewDataObject(early, handle); }), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(readAnswer(handle, "private_data", "pv0"), API_SECURITY_CONDITION_NOT_SATISFIED);
    ASSERT_EQ(failureOf([&] { token->login(CKU_USER, qv::Buffer("1234", 4)); }), CKR_OK);
    auto late = dataObject(*token, "pv1", true, secret);
    ASSERT_EQ(failureOf([&] { IsoObjectAttributes::storeNewDataObject(late, handle); }), CKR_OK);
    EXPECT_EQ(late->getCardContainer(), "private_data");
    EXPECT_EQ(readDSI(handle, "private_data", "pv1"), secret);
    const Bytes privateRecord = readDSI(handle, "private_data_attributes", "pv1");
    IsoObjectAttributes::IdTable ids;
    auto privateBack =
        IsoObjectAttributes::parseDSIObject(*token, "pv1", qv::Buffer(privateRecord.data(), privateRecord.size()),
                                            qv::Buffer(secret.data(), secret.size()), "private_data", ids);
    ASSERT_NE(privateBack, nullptr);
    EXPECT_TRUE(privateBack->isAttributeTrue(CKA_PRIVATE));
    std::string set = "private_data";
    EXPECT_EQ(DataSetSelect(handle, &set[0]), API_OK);
    EXPECT_EQ(DSIDelete_dnt(handle, "pv1"), API_OK);
    // The value the refused record left behind, removable now.
    DSIDelete_dnt(handle, "pv0");

    // The card pulled once the value DSI exists: the record's write meets
    // a card the service has seen leave (4, or 2 for a call that met the
    // pull), the clean-up's own failure is not reported.
    const Bytes value = {'p', 'u', 'l', 'l', 'e', 'd'};
    auto pulled = dataObject(*token, "pulled", false, value);
    g_beforeNextWrite = [this] {
        ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 remove", true), 0);
        for (int i = 0; i < 200 && hasPath(application_); ++i)
            std::this_thread::sleep_for(100ms);
    };
    EXPECT_EQ(failureOf([&] { IsoObjectAttributes::storeNewDataObject(pulled, handle); }), CKR_DEVICE_REMOVED);
    EXPECT_TRUE(g_hookedAnswer == API_COMMUNICATION_FAILURE || g_hookedAnswer == API_INCORRECT_PARAMETER)
        << g_hookedAnswer;
    EXPECT_FALSE(holds(*token, pulled));
    token.reset();

    // Back in the reader: the value DSI stands with the service's defaults,
    // as one written through the C interface alone.
    ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 insert", true), 0);
    application_.clear();
    ASSERT_TRUE(findTestPath());
    const auto again = std::make_shared<pkcs11::IsoAppRepresentation>(application_);
    token = std::make_shared<CleaningToken>(again);
    handle = token->getAppHandle();
    ASSERT_NE(handle, 0UL);
    set = "public_data";
    ASSERT_EQ(DataSetSelect(handle, &set[0]), API_OK);
    std::vector<std::string> listed;
    ASSERT_EQ(DSIList_dnt(handle, &listed), API_OK);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "pulled"), 1);
    const Bytes left = readDSI(handle, "public_data_attributes", "pulled");
    auto back = IsoObjectAttributes::parseDSIObject(*token, "pulled", qv::Buffer(left.data(), left.size()),
                                                    qv::Buffer(value.data(), value.size()), "public_data", ids);
    ASSERT_NE(back, nullptr);
    const auto label = back->getAttribute(CKA_LABEL);
    ASSERT_TRUE(label);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(label->getValue()), label->getLength()), "pulled");
    EXPECT_TRUE(back->isAttributeTrue(CKA_MODIFIABLE));
    EXPECT_FALSE(back->isAttributeTrue(CKA_PRIVATE));
    EXPECT_EQ(readDSI(handle, "public_data", "pulled"), value);
    ASSERT_EQ(DataSetSelect(handle, &set[0]), API_OK);
    EXPECT_EQ(DSIDelete_dnt(handle, "pulled"), API_OK);

    // cardhub killed between the two steps: a device error, and the token
    // keeps no part of the object.
    auto killed = dataObject(*token, "killed", false, value);
    g_beforeNextWrite = [this] { EXPECT_EQ(stopService(SIGKILL), 1); };
    EXPECT_EQ(failureOf([&] { IsoObjectAttributes::storeNewDataObject(killed, handle); }), CKR_DEVICE_ERROR);
    EXPECT_FALSE(holds(*token, killed));
    token.reset();
}
