#ifndef TARVOPKCS11_ISOOBJECTATTRIBUTES_H
#define TARVOPKCS11_ISOOBJECTATTRIBUTES_H

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ISO24727_ASN1/OSSC.h"
#include "Pkcs11Types.h"
#include "iso24727/Iso24727Types.h"
#include "qv/Buffer.h"

namespace pkcs11
{

class P11Object;
class P11ObjectSearchBase;
class P11Token;

// On-card storage of token objects that are data-set items: the value in
// one data set and the PKCS#11 attribute record (PDU 1) of the same name in
// its companion data set. Static operations only; no state of its own.
class IsoObjectAttributes
{
public:
    // DSI name to ID text of the certificates read, for the keys of the
    // same names.
    using IdTable = std::map<std::string, std::string>;

    // Value data sets and their companions.
    static constexpr const char *kCertificates = "certificates";
    static constexpr const char *kCertificateAttributes = "certificate_attributes";
    static constexpr const char *kPublicData = "public_data";
    static constexpr const char *kPublicDataAttributes = "public_data_attributes";
    static constexpr const char *kPrivateData = "private_data";
    static constexpr const char *kPrivateDataAttributes = "private_data_attributes";

    // The value data set of a token data object or certificate: the one it
    // was read from or stored in, since other programs write records whose
    // Private flag is missing or says otherwise; for an object not stored
    // yet, the one its kind and CKA_PRIVATE give.
    static std::string valueDataSetOf(const P11Object &object);
    // The record data set beside a value data set; null for another name.
    static const char *recordDataSetOf(const std::string &valueDataSet);

    // The label of the service's own key-container list, which older
    // modules take any data object of for theirs and write over: no token
    // data object takes it anew, by CKA_LABEL or by the card name (CKA_ID)
    // the service labels a new object with (CKR_ATTRIBUTE_VALUE_INVALID,
    // before any card call). An object that has it already keeps it.
    static constexpr const char *kReservedLabel = "container_names";
    // C_SetAttributeValue's check: a token data object not labelled so
    // before is not labelled so by the template.
    static void checkLabelChange(const P11Object &object, const CK_ATTRIBUTE *pTemplate, CK_ULONG count);

    // The card name of a new object: its CKA_ID (one zero byte counts as
    // none), else its card name, else "tarv_" and eight hexadecimal digits
    // from the default generator, drawn again while the name is in listed.
    static std::string createObjectName(const P11Object &object, const std::set<std::string> &listed = {});

    // Selects the data set, then creates or writes the DSI. The record data
    // sets of data objects are always written: their DSI comes with the
    // value DSI of the same name. A failing call raises P11Exception with
    // the token's mapping of its code (the plain table without a token).
    static void storeDSItoToken(const CK_BYTE *data, CK_ULONG length, unsigned long handle, const std::string &dataSet,
                                const std::string &dsiName, bool create, P11Token *token = nullptr);

    // Encodes the data object's record and writes it into its record data
    // set under its card name.
    static void storeDataP11Attribs(P11Object &object, unsigned long handle, bool create);

    // First storage of a token data object: its card name (a generated one
    // drawn again while the value data set lists it), the value DSI, the
    // record, then the record read back: the object takes the attributes
    // every later reading gives. A failing record step has the object's
    // token remove the object, which deletes the value DSI again; a failed
    // reading back keeps the object as stored. No value:
    // CKR_TEMPLATE_INCONSISTENT, an attribute the card cannot keep:
    // CKR_ATTRIBUTE_TYPE_INVALID, the reserved label:
    // CKR_ATTRIBUTE_VALUE_INVALID; nothing written.
    static void storeNewDataObject(const std::shared_ptr<P11Object> &object, unsigned long handle);

    // Writes every CKA_VALUE entry of the template into the data object's
    // value DSI; a certificate's value DSI is never rewritten.
    static void storeValue(P11Object &object, unsigned long handle, const CK_ATTRIBUTE *pTemplate, CK_ULONG count);

    // Stores one changed template of a token object by its class; classes
    // without on-card attributes give CKR_TOKEN_WRITE_PROTECTED. A data
    // object or certificate takes its record as read back; before any card
    // call, an attribute the card cannot keep gives CKR_ATTRIBUTE_TYPE_INVALID,
    // a data object's new CKA_ID (its card name) or a certificate's value
    // CKR_ATTRIBUTE_READ_ONLY. A record refused after a data object's new
    // value was written raises P11PartlyStored: the object keeps the value
    // the card holds. A failed reading back keeps the attributes as stored.
    static void storeAttributesToToken(P11Object &object, unsigned long handle, const CK_ATTRIBUTE *pTemplate,
                                       CK_ULONG count);

    // Encodes the certificate's record and writes it into
    // "certificate_attributes" under its card name.
    static void storeCertP11Attribs(P11Object &object, unsigned long handle);

    // First storage of a token certificate, as storeNewDataObject does it
    // in "certificates"; a value that is no DER certificate gives
    // CKR_GENERAL_ERROR with the value DSI deleted again.
    static void storeNewCertificate(const std::shared_ptr<P11Object> &object, unsigned long handle);

    // Fills a zeroed record for a data object; an empty CKA_LABEL or
    // CKA_APPLICATION (one zero byte) is an empty string there. Codec
    // failures raise ISO24727_ASN1::OSSException.
    static void setDataP11Attribs(const P11Object &object, ISO24727_ASN1::OSSC &context,
                                  asn1_PKCS11_ATTRIBUTES_t &record);

    // Fills a zeroed record for a certificate object: issuer, subject and
    // serial number from the certificate where the object has none (the
    // serial number as the INTEGER's content octets, a caller's DER INTEGER
    // unwrapped). P11Exception: no value (CKR_TEMPLATE_INCONSISTENT), a
    // value that is no DER certificate or neither CKA_ID nor card name
    // (CKR_GENERAL_ERROR).
    static void setCertP11Attribs(const P11Object &object, ISO24727_ASN1::OSSC &context,
                                  asn1_PKCS11_ATTRIBUTES_t &record);

    // Sets the attributes of a data object read back from its two DSIs; an
    // empty label or application is one zero byte, as the storing object
    // held it.
    static void setDataObjectTemplate(P11Object &object, const std::string &dsiName, const qv::Buffer &value,
                                      const asn1_PKCS11_ATTRIBUTES_t &record);

    // Sets the attributes of a certificate read back from its two DSIs and
    // enters its ID text under the DSI name. CKA_TARVO_TEXT (the container
    // name) comes from the first public key of the objects whose card name
    // is the ID text. CKA_SERIAL_NUMBER is presented in DER. A value that is
    // no DER certificate while the record lacks issuer, subject or serial
    // number: P11Exception CKR_FUNCTION_FAILED.
    static void setCertObjectTemplate(const P11ObjectSearchBase &objects, P11Object &object, const std::string &dsiName,
                                      const qv::Buffer &value, const asn1_PKCS11_ATTRIBUTES_t &record, IdTable &ids);

    // The object of a value DSI and its record, read from the value data set
    // named; none when the record does not decode or the data set holds no
    // such objects.
    static std::shared_ptr<P11Object> parseDSIObject(const P11ObjectSearchBase &objects, const std::string &dsiName,
                                                     const qv::Buffer &recordBytes, const qv::Buffer &value,
                                                     const std::string &valueDataSet, IdTable &ids);
    // --- Keys: each RSA key pair is one DID of the generic-cryptography
    // protocol; its crypto marker (PDU 24) carries the DID name, the key
    // values and the keys' attributes.
    static constexpr const char *kKeyProtocol = "1.0.24727.3.0.0.2";
    static constexpr const char *kRsaEncryption = "1.2.840.113549.1.1.1";
    static constexpr const char *kContainerNames = "container_names";

    using PublicKeyEntry = asn1_KeyPair::asn1_KeyPair__publicKey;
    using PublicKeyValues = PublicKeyEntry::asn1_KeyPair__publicKey__publicKeyValue;
    using PrivateKeyEntry = asn1_KeyPair::asn1_KeyPair__privateKey;
    using PrivateKeyValues = PrivateKeyEntry::asn1_KeyPair__privateKey__privateKeyValue;

    // First storage of a token RSA key: one DIDCreate, or one DIDUpdate
    // that adds the key to the DID of the same name. A missing key value
    // gives CKR_TEMPLATE_INCONSISTENT before any card call.
    static void storeNewPublicKey(P11Object &object, unsigned long handle);
    static void storeNewPrivateKey(P11Object &object, unsigned long handle);

    // One DIDUpdate with what the template object changes; a non-empty new
    // CKA_ID renames the DID (a failed rename keeps the old card name).
    static void storePublicKeyAttribs(P11Object &object, const P11Object &templateObject, unsigned long handle);
    static void storePrivateKeyAttribs(P11Object &object, const P11Object &templateObject, unsigned long handle);

    // Fills a zeroed key-attributes record: the bits from the template
    // object where it has the attribute, else from the object; label,
    // subject and dates from the template object only. `changed` is set
    // when anything went in.
    static void setChangedKeyAttributes(const P11Object &object, const P11Object &templateObject,
                                        asn1_KeyAttributes_t &record, bool &changed, ISO24727_ASN1::OSSC &context);
    static void setChangedPublicKeyAttributes(const P11Object &object, const P11Object &templateObject,
                                              PublicKeyValues &values, bool &valuesChanged,
                                              asn1_KeyAttributes_t &record, bool &attributesChanged,
                                              ISO24727_ASN1::OSSC &context);
    static void setChangedPrivateKeyAttributes(const P11Object &object, const P11Object &templateObject,
                                               PrivateKeyValues &values, bool &valuesChanged,
                                               asn1_KeyAttributes_t &record, bool &attributesChanged,
                                               ISO24727_ASN1::OSSC &context);

    // The content octets of the dotted object identifier, in the context's
    // memory; ISO24727_ASN1::OSSException when it does not convert.
    static ISO24727_ASN1::Encoded toEncodedOid(ISO24727_ASN1::OSSC &context, const char *dotted);

    // The "container_names" data set of one listing, read once: DSI names
    // and their contents, trailing zero bytes dropped.
    class ContainerNames
    {
    public:
        ContainerNames() = default;
        // The DSIs of `known` names stay unread: they are the container
        // names of keys the token already holds, so none names a new DID,
        // and reading a new DID costs the same however many keys there are.
        explicit ContainerNames(std::set<std::string> known) : known_(std::move(known)) {}
        // The first DSI whose content equals the DID name; empty for none.
        std::string find(unsigned long handle, const std::string &didName);
        std::size_t reads() const { return reads_; }

    private:
        std::set<std::string> known_;
        bool loaded_ = false;
        std::size_t reads_ = 0;
        std::vector<std::pair<std::string, std::string>> entries_;
    };

    struct KeyObjects {
        std::shared_ptr<P11Object> publicKey;
        std::shared_ptr<P11Object> privateKey;
    };

    // The key objects of one DID as DIDGet described it; none for DIDs of
    // other protocols. P11Exception: no marker data or a marker of another
    // shape (CKR_ARGUMENTS_BAD), a marker that does not decode
    // (CKR_GENERAL_ERROR). Without `names` the container names are read for
    // this DID alone.
    static KeyObjects parseDIDObject(const std::string &didName, const tagDIDDiscoveryData &discovery,
                                     const tagOctetString *attributes, unsigned long handle, const IdTable &ids,
                                     ContainerNames *names = nullptr);
    static void setPublicKeyObjectTemplate(P11Object &object, const std::string &id, const PublicKeyEntry &entry,
                                           ISO24727_ASN1::OSSC &context);
    static void setPrivateKeyObjectTemplate(P11Object &object, const std::string &id, const PrivateKeyEntry &entry,
                                            const std::string &containerName, ISO24727_ASN1::OSSC &context);
};

} // namespace pkcs11

#endif
