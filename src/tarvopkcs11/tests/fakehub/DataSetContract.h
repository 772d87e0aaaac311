#ifndef P11TEST_FAKEHUB_DATASETCONTRACT_H
#define P11TEST_FAKEHUB_DATASETCONTRACT_H

// What the fake card service and the real one answer alike for the data
// sets of token objects, through a library's function table: a value DSI
// and its record are one card object seen twice. The rows where the fake
// keeps more (records byte for byte) depend on `keepsRecordsAsWritten`.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ISO24727_ASN1/OSSC.h"
#include "hubclient/iso24727.h"

namespace p11test
{
namespace fakehub
{

inline std::vector<unsigned char> encodeAttributes(const asn1_PKCS11_ATTRIBUTES_t &record)
{
    ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
    ISO24727_ASN1::Encoded encoded;
    if (context.encode(ISO24727_ASN1::pkcs11Attributes_PDU, &record, encoded) != 0)
        return {};
    return std::vector<unsigned char>(encoded.value, encoded.value + encoded.length);
}

inline iso24727ReturnCode writeDSI(const tagFunctionList &api, unsigned long handle, const char *name,
                                   std::vector<unsigned char> bytes)
{
    tagOctetString content{bytes.data(), static_cast<uint32_t>(bytes.size())};
    return api.DSIWrite(handle, const_cast<char *>(name), &content);
}

inline iso24727ReturnCode selectSet(const tagFunctionList &api, unsigned long handle, const char *dataSet)
{
    return api.DataSetSelect(handle, const_cast<char *>(dataSet));
}

inline void checkDataSetContract(const tagFunctionList &api, unsigned long handle, bool keepsRecordsAsWritten)
{
    // The eight data sets.
    char **sets = nullptr;
    ASSERT_EQ(api.DataSetList(handle, &sets), API_OK);
    std::vector<std::string> listed;
    for (char **set = sets; set && *set; ++set)
        listed.push_back(*set);
    api.iso24727Free(sets);
    for (const char *name :
         {"container_names", "private_data", "private_data_attributes", "public_data", "public_data_attributes",
          "certificates", "certificate_attributes", "default_container_name"})
        EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << name;

    // A new value DSI brings its record: the label its name's bytes with
    // each top bit cleared, modifiable.
    char name[] = "C0FFEE01";
    unsigned char bytes[] = {1, 2, 3};
    tagOctetString value{bytes, sizeof bytes};
    ASSERT_EQ(selectSet(api, handle, "public_data"), API_OK);
    ASSERT_EQ(api.DSICreate(handle, name, &value), API_OK);
    EXPECT_EQ(api.DSICreate(handle, name, &value), API_NAME_EXISTS);
    ASSERT_EQ(selectSet(api, handle, "public_data_attributes"), API_OK);
    tagOctetString record{nullptr, 0};
    ASSERT_EQ(api.DSIRead(handle, name, &record), API_OK);
    {
        ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
        asn1_PKCS11_ATTRIBUTES_t *decoded = nullptr;
        ASSERT_EQ(context.decode(ISO24727_ASN1::pkcs11Attributes_PDU, record.data, record.length, decoded), 0);
        ASSERT_NE(decoded->label, nullptr);
        EXPECT_EQ(std::vector<unsigned char>(decoded->label->buf, decoded->label->buf + decoded->label->size),
                  (std::vector<unsigned char>{0x40, 0x7F, 0x6E, 0x01}));
        ASSERT_NE(decoded->modifiable, nullptr);
        EXPECT_NE(*decoded->modifiable, 0);
        EXPECT_TRUE(decoded->Private == nullptr || *decoded->Private == 0);
    }
    api.iso24727Free(record.data);

    // The record data sets of data objects: DSICreate does nothing.
    EXPECT_EQ(api.DSICreate(handle, name, &value), API_OK);
    char other[] = "0A0B";
    EXPECT_EQ(api.DSICreate(handle, other, &value), API_OK);
    EXPECT_EQ(api.DSIRead(handle, other, &record), API_NAMED_ENTITY_NOT_FOUND);

    // Records are decoded: undecodable 2; of the fields written the label
    // stays, the ID only where records are kept as written.
    EXPECT_EQ(writeDSI(api, handle, name, {0x30, 0x05, 0x01}), API_INCORRECT_PARAMETER);
    {
        ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
        asn1_PKCS11_ATTRIBUTES_t written{};
        OCTET_STRING_t label{}, id{};
        context.setOctetString(label, "x", 1);
        context.setOctetString(id, "abc", 3);
        written.label = &label;
        written.id = &id;
        EXPECT_EQ(writeDSI(api, handle, name, encodeAttributes(written)), API_OK);
        ASSERT_EQ(api.DSIRead(handle, name, &record), API_OK);
        asn1_PKCS11_ATTRIBUTES_t *decoded = nullptr;
        ASSERT_EQ(context.decode(ISO24727_ASN1::pkcs11Attributes_PDU, record.data, record.length, decoded), 0);
        api.iso24727Free(record.data);
        ASSERT_NE(decoded->label, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(decoded->label->buf), decoded->label->size), "x");
        EXPECT_EQ(decoded->id != nullptr, keepsRecordsAsWritten);
    }

    // Deleting the value DSI takes the record with it.
    ASSERT_EQ(selectSet(api, handle, "public_data"), API_OK);
    EXPECT_EQ(api.DSIDelete(handle, name), API_OK);
    ASSERT_EQ(selectSet(api, handle, "public_data_attributes"), API_OK);
    EXPECT_EQ(api.DSIDelete(handle, name), API_NAMED_ENTITY_NOT_FOUND);
    EXPECT_EQ(api.DSIRead(handle, name, &record), API_NAMED_ENTITY_NOT_FOUND);

    // Certificates: records cannot be created; a value that is no DER is
    // taken; another certificateType is refused.
    char certificate[] = "CE01";
    ASSERT_EQ(selectSet(api, handle, "certificate_attributes"), API_OK);
    EXPECT_EQ(api.DSICreate(handle, certificate, &value), API_NOT_IMPLEMENTED);
    ASSERT_EQ(selectSet(api, handle, "certificates"), API_OK);
    ASSERT_EQ(api.DSICreate(handle, certificate, &value), API_OK);
    ASSERT_EQ(selectSet(api, handle, "certificate_attributes"), API_OK);
    {
        asn1_PKCS11_ATTRIBUTES_t written{};
        long type = 1;
        written.certificateType = &type;
        EXPECT_EQ(writeDSI(api, handle, certificate, encodeAttributes(written)), API_INCORRECT_PARAMETER);
        type = 0;
        EXPECT_EQ(writeDSI(api, handle, certificate, encodeAttributes(written)), API_OK);
    }
    ASSERT_EQ(selectSet(api, handle, "certificates"), API_OK);
    EXPECT_EQ(api.DSIDelete(handle, certificate), API_OK);
}

} // namespace fakehub
} // namespace p11test

#endif
