#ifndef ISOTEST_FAKEOBJECTS_H
#define ISOTEST_FAKEOBJECTS_H

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "app/IApplication.h"
#include "app/object/ICardObjectRepository.h"
#include "qv/Buffer.h"

namespace isotest
{

// Takes the length from the string, so zero bytes inside a std::string are kept. A plain literal
// is cut at its first zero byte on conversion: bytes("\x01\x00") has one byte.
inline qv::Buffer bytes(const std::string &text)
{
    return qv::Buffer(text.data(), text.size());
}

// One call made on a fake: its name and the values it was given.
struct Call {
    std::string name;
    // Values in the order of the call's parameters, for example the old and then the new value of
    // a change. One that the call does not have is left empty.
    qv::Buffer first;
    qv::Buffer second;
};

// The card-object part every fake shares: chosen rules, label and flags.
template <class Interface> class FakeCardObject : public virtual Interface
{
public:
    // Like the other getters that return references, this gives access to the field itself: the
    // caller sees later changes, and the reference ends with the object.
    const std::vector<app::AccessControlRule> &getAccessControlRules() const override { return rules; }
    void setLabel(const std::string &value) override { label = value; }
    const boost::optional<std::string> &getLabel() const override { return label; }
    void setFlags(const unsigned char &value) override { flags = value; }
    const boost::optional<unsigned char> &getFlags() const override { return flags; }

    // Public so that a test can also make states the setters cannot, such as taking a label away
    // again with boost::none.
    std::vector<app::AccessControlRule> rules;
    // Has no value until set, which differs from an empty label.
    boost::optional<std::string> label;
    boost::optional<unsigned char> flags;
};

// A PIN that behaves as a card's: a right value resets the tries, a wrong
// one spends a try and fails as 63Cx does (x tries left), a PIN without
// tries fails as 6983 does (0xFFFF). Every call is recorded with the values
// it was given; `failure`, when set, is thrown by the next card call.
class FakePin : public FakeCardObject<app::object::IPin>
{
public:
    // `tries` is both the starting count and the count a reset returns to. With 0 the PIN is
    // blocked from the start, and even unblock gives back 0.
    explicit FakePin(const qv::Buffer &identifier = bytes("\x01"), const qv::Buffer &pin = bytes("1234"),
                     std::int16_t tries = 3);

    const qv::Buffer &getId() const override { return id; }
    void setId(const qv::Buffer &value) override { id = value; }

    // The card operations are const in the interface although they change the PIN, hence the
    // mutable fields below. The channel is not used.
    void authenticate(card::IChannel &channel, const qv::Buffer &pin) const override;
    void deauthenticate(card::IChannel &channel) const override;
    void unblock(card::IChannel &channel, const qv::Buffer &newValue) const override;
    void change(card::IChannel &channel, const qv::Buffer &oldValue, const qv::Buffer &newValue) const override;
    const unsigned short &getPinFlags() const override { return pinFlags; }
    void setPinFlags(const unsigned short &value) override { pinFlags = value; }
    const int &getPinType() const override { return pinType; }
    void setPinType(int value) override { pinType = value; }
    // Has no value until set, while the minimum and stored lengths always have one.
    const boost::optional<unsigned short> &getMaxLength() const override { return maxLength; }
    void setMaxLength(unsigned short value) override { maxLength = value; }
    unsigned short getMinLength() const override { return minLength; }
    void setMinLength(unsigned short value) override { minLength = value; }
    unsigned short getStoredLength() const override { return storedLength; }
    void setStoredLength(unsigned short value) override { storedLength = value; }
    const boost::optional<unsigned char> &getPinReference() const override { return pinReference; }
    void setPinReference(unsigned char value) override { pinReference = value; }
    const boost::optional<qv::Buffer> &getPadChar() const override { return padChar; }
    void setPadChar(const qv::Buffer &value) override { padChar = value; }
    // The path and its index and length have no setters; a test assigns the fields.
    const boost::optional<qv::Buffer> &getPath() const override { return path; }
    const boost::optional<unsigned short> &getPathIndex() const override { return pathIndex; }
    const boost::optional<unsigned short> &getPathLength() const override { return pathLength; }
    // Gives the tries left first and the maximum second. Unlike the plain getters it is recorded
    // and can throw an injected failure.
    PinInfo getPinInfo(card::IChannel &channel) const override;

    // The names of the recorded calls, in order.
    std::vector<std::string> callNames() const;

    qv::Buffer id;
    // Replaced by unblock and by a successful change.
    mutable qv::Buffer pinValue;
    // Stays between 0 and maxTries if only the methods change it: a wrong value lowers it by one,
    // and verify stops before it could go below 0.
    mutable std::int16_t triesLeft;
    // Not mutable: the card operations read it to restore triesLeft but cannot change it.
    std::int16_t maxTries;
    // Set by a successful authenticate. Cleared by deauthenticate and by a wrong value, including
    // a wrong old value in change; the refusal of a blocked PIN leaves it as it was.
    mutable bool verified = false;
    unsigned short pinFlags = 0;
    int pinType = 1;
    boost::optional<unsigned short> maxLength;
    unsigned short minLength = 4;
    unsigned short storedLength = 0;
    boost::optional<unsigned char> pinReference;
    boost::optional<qv::Buffer> padChar;
    boost::optional<qv::Buffer> path;
    boost::optional<unsigned short> pathIndex;
    boost::optional<unsigned short> pathLength;
    // Holds only the operations that take a channel; getters and setters leave no entry.
    mutable std::vector<Call> calls;
    // Null means no failure is waiting. It is mutable because a const call uses it up.
    mutable std::exception_ptr failure;

private:
    // Has to be the first step of each operation, so that an injected failure leaves the counter
    // and the value untouched. The empty defaults are temporaries, which is fine because the log
    // stores copies.
    void record(const char *name, const qv::Buffer &first = {}, const qv::Buffer &second = {}) const;
    // Shared by authenticate and change, which therefore draw on the same tries. It does not
    // record, so each operation leaves one entry.
    void verify(const qv::Buffer &pin) const;
};

// A plain value holder that can be copied, which lets a fake card keep a snapshot that later
// changes to the live object do not reach. Its type is fixed at 0, the one kind the factory makes.
class FakeDataObject : public FakeCardObject<app::object::IDataObject>
{
public:
    DataObjectType getDataObjectType() const override { return 0; }
    const boost::optional<std::string> &getApplicationName() const override { return applicationName; }
    void setApplicationName(const std::string &name) override { applicationName = name; }
    const boost::optional<std::string> &getApplicationOID() const override { return applicationOid; }
    void setApplicationOID(const std::string &oid) override { applicationOid = oid; }
    const qv::Buffer &getId() const override { return id; }
    void setId(const qv::Buffer &newId) override { id = newId; }
    // Has no setter, so a path has to be assigned to the field.
    const qv::Buffer &getPath() const override { return path; }
    const qv::Buffer &getValue() const override { return value; }
    void setValue(const qv::Buffer &newValue) override { value = newValue; }

    boost::optional<std::string> applicationName, applicationOid;
    // Not optional, so an unset value and an empty one look the same.
    qv::Buffer id, path, value;
};

// Holds the parts of a certificate independently of each other: nothing is parsed, so subject,
// issuer and serial number are what a test set, even if the value says otherwise.
class FakeCertificate : public FakeCardObject<app::object::IX509Certificate>
{
public:
    CertificateType getCertificateType() const override { return 0; }
    const qv::Buffer &getId() const override { return id; }
    void setId(const qv::Buffer &value_) override { id = value_; }
    bool isAuthority() const override { return authority; }
    void setAuthority(bool value_) override { authority = value_; }
    const qv::Buffer &getValue() const override { return value; }
    // The underscore keeps the parameter apart from the field `value`, which it would otherwise
    // hide.
    void setValue(const qv::Buffer &value_) override { value = value_; }
    const boost::optional<Usage> &getTrustedUsage() const override { return usage; }
    void setTrustedUsage(const Usage &value_) override { usage = value_; }
    const boost::optional<bool> &getImplicitTrust() const override { return implicitTrust; }
    void setImplicitTrust(bool value_) override { implicitTrust = value_; }
    const boost::optional<qv::Buffer> &getSubject() const override { return subject; }
    void setSubject(const qv::Buffer &value_) override { subject = value_; }
    const boost::optional<qv::Buffer> &getIssuer() const override { return issuer; }
    void setIssuer(const qv::Buffer &value_) override { issuer = value_; }
    const boost::optional<qv::Buffer> &getSerialNumber() const override { return serialNumber; }
    void setSerialNumber(const qv::Buffer &value_) override { serialNumber = value_; }
    const qv::Buffer &getPath() const override { return path; }

    qv::Buffer id, value, path;
    bool authority = false;
    boost::optional<Usage> usage;
    // Three states: not set, false and true.
    boost::optional<bool> implicitTrust;
    boost::optional<qv::Buffer> subject, issuer, serialNumber;
};

// The key part every fake key shares.
template <class Interface> class FakeKey : public FakeCardObject<Interface>
{
public:
    // Adds the fields that private and public keys have in common. They are independent of each
    // other, so a test has to set each one the code under test will read.
    const qv::Buffer &getId() const override { return id; }
    void setId(const qv::Buffer &value) override { id = value; }
    const unsigned short &getUsage() const override { return usage; }
    void setUsage(const unsigned short &value) override { usage = value; }
    bool isNative() const override { return native; }
    void setNative(bool value) override { native = value; }
    const boost::optional<unsigned char> &getAccessFlags() const override { return accessFlags; }
    void setAccessFlags(unsigned char value) override { accessFlags = value; }
    const boost::optional<app::object::Date> &getStartDate() const override { return startDate; }
    void setStartDate(const app::object::Date &value) override { startDate = value; }
    const boost::optional<app::object::Date> &getEndDate() const override { return endDate; }
    void setEndDate(const app::object::Date &value) override { endDate = value; }
    const boost::optional<std::vector<std::string>> &getStringList() const override { return stringList; }
    void setStringList(const std::vector<std::string> &value) override { stringList = value; }
    // The algorithm and the key type are constants here; a test that needs others has to override
    // these methods.
    std::string getAlgorithm() const override { return "1.2.840.113549.1.1.1"; }
    std::uint32_t getKeyType() const override { return 0; }
    const boost::optional<qv::Buffer> &getSubjectName() const override { return subjectName; }
    void setSubjectName(const qv::Buffer &value) override { subjectName = value; }
    const qv::Buffer &getPath() const override { return path; }
    // Not tied to the key's data: it returns the number that was set, and 0 before that.
    const unsigned short &getModulusLength() const override { return modulusLength; }
    void setModulusLength(unsigned short bits) override { modulusLength = bits; }
    const qv::Buffer &getPublicExponent() const override { return publicExponent; }
    void setPublicExponent(const qv::Buffer &value) override { publicExponent = value; }

    // The exponent sits here because both the private and the public key interface are served by
    // this template.
    qv::Buffer id, path, publicExponent;
    unsigned short usage = 0;
    bool native = false;
    // None until set, unlike `usage` and `native`, which start as 0 and false.
    boost::optional<unsigned char> accessFlags;
    boost::optional<app::object::Date> startDate, endDate;
    boost::optional<std::vector<std::string>> stringList;
    boost::optional<qv::Buffer> subjectName;
    unsigned short modulusLength = 0;
};

// Stores the six values exactly as passed and neither computes nor compares them, so arbitrary
// bytes will do in a test. The interface sets them in one call; a single one can be changed
// through its field.
class FakePrivateKey : public FakeKey<app::object::IPrivateRSAKey>
{
public:
    void setCrtComponents(const qv::Buffer &p_, const qv::Buffer &q_, const qv::Buffer &dp_, const qv::Buffer &dq_,
                          const qv::Buffer &pInv_, const qv::Buffer &qInv_) override
    {
        // The comma joins six separate assignments into one statement; the underscores tell the
        // parameters from the fields of the same name.
        p = p_, q = q_, dp = dp_, dq = dq_, pInv = pInv_, qInv = qInv_;
    }
    const qv::Buffer &getP() const override { return p; }
    const qv::Buffer &getQ() const override { return q; }
    const qv::Buffer &getDp() const override { return dp; }
    const qv::Buffer &getDq() const override { return dq; }
    const qv::Buffer &getPInv() const override { return pInv; }
    const qv::Buffer &getQInv() const override { return qInv; }

    qv::Buffer p, q, dp, dq, pInv, qInv;
};

// Adds only the modulus. Setting one of 128 bytes leaves getModulusLength at 0 until
// setModulusLength is called.
class FakePublicKey : public FakeKey<app::object::IPublicRSAKey>
{
public:
    const qv::Buffer &getModulus() const override { return modulus; }
    void setModulus(const qv::Buffer &value) override { modulus = value; }

    qv::Buffer modulus;
};

class FakeApplicationInfo : public FakeCardObject<app::object::IApplicationInfo>
{
public:
    std::int32_t getVersion() const override { return version; }
    // Separate from the label of FakeCardObject: setLabel does not change it, and there is no
    // setter, so a test assigns the field.
    const boost::optional<std::string> &getApplicationLabel() const override { return applicationLabel; }
    const std::string &getSerialNumber() const override { return serialNumber; }
    const boost::optional<std::string> &getManufacturerId() const override { return manufacturerId; }
    unsigned char getTokenFlags() const override { return tokenFlags; }
    // A list of its own, not connected with the algorithm lists of FakeApplication. It too is set
    // through the field.
    const boost::optional<std::vector<std::string>> &getSupportedAlgorithms() const override { return algorithms; }
    const boost::optional<std::string> &getIssuerId() const override { return issuerId; }
    const boost::optional<std::string> &getHolderId() const override { return holderId; }
    const boost::optional<std::string> &getPreferredLanguage() const override { return language; }
    const boost::optional<app::object::Date> &getLastUpdate() const override { return lastUpdate; }
    void setVersion(std::int32_t value) override { version = value; }
    void setSerialNumber(const std::string &value) override { serialNumber = value; }
    void setManufacturerId(const std::string &value) override { manufacturerId = value; }
    void setTokenFlags(unsigned char value) override { tokenFlags = value; }
    void setIssuerId(const std::string &value) override { issuerId = value; }
    void setHolderId(const std::string &value) override { holderId = value; }
    void setPreferredLanguage(const std::string &value) override { language = value; }
    void setLastUpdate(const app::object::Date &value) override { lastUpdate = value; }

    std::int32_t version = 0;
    // A plain string, so it is empty when unset, while the optional texts below have no value
    // then.
    std::string serialNumber;
    boost::optional<std::string> applicationLabel, manufacturerId, issuerId, holderId, language;
    boost::optional<std::vector<std::string>> algorithms;
    boost::optional<app::object::Date> lastUpdate;
    unsigned char tokenFlags = 0;
};

// An application of an application plug-in that is also its repository and
// factory. Objects live in the lists below; every repository, factory and
// application call is recorded by name.
class FakeApplication : public app::IApplication,
                        public app::object::ICardObjectRepository,
                        public app::object::ICardObjectFactory
{
public:
    // The rules of the application itself; those of an object come from the factory call that made
    // it.
    const std::vector<app::AccessControlRule> &getAccessControlRules() const override { return rules; }
    // There is no cache to clear, so the log entry is the whole effect.
    void clearCache() override { record("clearCache"); }
    const std::string &getAID() const override { return aid; }
    void select(card::IChannel &) const override { record("select"); }
    // Leaves the object lists as they are; a test sees only that the call was made.
    void wipe(card::IChannel &) override { record("wipe"); }
    // The three hooks ignore the context they are given and differ only in the name they log.
    void interceptionHook1(app::IInterceptionContext &) const override { record("interceptionHook1"); }
    void interceptionHook2(app::IInterceptionContext &) const override { record("interceptionHook2"); }
    void interceptionHook3(app::IInterceptionContext &) const override { record("interceptionHook3"); }
    std::vector<std::string> getSupportedAlgorithms(int kind) const override;
    boost::shared_ptr<app::crypto::IMessageDigest> getMessageDigest(const std::string &) const override;
    // The algorithm name is ignored: the test's object is returned for any name, or null if none
    // was set. The cipher and key pair generator getters work the same way, and none of them is
    // logged.
    boost::shared_ptr<app::crypto::ISignature> getSignature(const std::string &) const override { return signature; }
    boost::shared_ptr<app::crypto::ICipher> getCipher(const std::string &) const override { return cipher; }
    boost::shared_ptr<app::crypto::IRandom> getRandom() const override { return random; }
    boost::shared_ptr<app::crypto::IKeyPairGenerator> getKeyPairGenerator(const std::string &) const override
    {
        return keyPairGenerator;
    }

    // The object passed in is not filled or changed.
    void readCardObject(card::IChannel &, app::object::ICardObject &) const override { record("read"); }
    // A derived fake that overrides this or the delete can call it to keep the log and the address
    // list going.
    void writeCardObject(card::IChannel &, const app::object::ICardObject &) const override;
    void deleteCardObject(card::IChannel &, const app::object::ICardObject &object) const override;
    // Returns the same object on each call, so a change to it shows in pointers handed out
    // earlier.
    boost::shared_ptr<app::object::IApplicationInfo> getApplicationInfo(card::IChannel &) const override
    {
        return info;
    }
    // The list is copied but its pointers are shared: a PIN added later is missing from a result
    // already returned, while a change to a PIN shows in both. The other list getters behave
    // alike, and none of them adds to `calls`.
    std::vector<boost::shared_ptr<app::object::IPin>> getPins(card::IChannel &) const override { return pins; }
    std::vector<boost::shared_ptr<app::object::ICertificate>> getCertificates(card::IChannel &) const override
    {
        return certificates;
    }
    std::vector<boost::shared_ptr<app::object::IDataObject>> getDataObjects(card::IChannel &) const override
    {
        return dataObjects;
    }
    std::vector<boost::shared_ptr<app::object::IPrivateKey>> getPrivateKeys(card::IChannel &) const override
    {
        return privateKeys;
    }
    std::vector<boost::shared_ptr<app::object::IPublicKey>> getPublicKeys(card::IChannel &) const override
    {
        return publicKeys;
    }
    // Always empty, in keeping with createSecretKey, which makes none.
    std::vector<boost::shared_ptr<app::object::ISecretKey>> getSecretKeys(card::IChannel &) const override
    {
        return {};
    }

    // The object made here goes only to the caller; it is not added to `certificates`, nor do the
    // other factory methods add to their lists. A test that wants it found later has to put it
    // there.
    boost::shared_ptr<app::object::ICertificate>
    createCertificate(app::object::ICertificate::CertificateType type,
                      const std::vector<app::AccessControlRule> &objectRules) const override;
    boost::shared_ptr<app::object::IPublicKey>
    createPublicKey(app::object::IPublicKey::PublicKeyType type,
                    const std::vector<app::AccessControlRule> &objectRules) const override;
    boost::shared_ptr<app::object::IPrivateKey>
    createPrivateKey(app::object::IPrivateKey::PrivateKeyType type,
                     const std::vector<app::AccessControlRule> &objectRules) const override;
    boost::shared_ptr<app::object::ISecretKey>
    createSecretKey(app::object::ISecretKey::SecretKeyType type,
                    const std::vector<app::AccessControlRule> &objectRules) const override;
    boost::shared_ptr<app::object::IDataObject>
    createDataObject(app::object::IDataObject::DataObjectType type,
                     const std::vector<app::AccessControlRule> &objectRules) const override;

    // The length is given because the text contains zero bytes: 5 bytes and the 7 characters of
    // PKCS-15 make 12. Without it the string would end after the first byte.
    std::string aid = std::string("\xA0\x00\x00\x00\x63PKCS-15", 12);
    std::vector<app::AccessControlRule> rules;
    // getSupportedAlgorithms picks one of the two by the kind asked for; both are empty until a
    // test fills them.
    std::vector<std::string> signatureAlgorithms, cipherAlgorithms;
    // Present from the start, unlike the crypto pointers below, which are null. The concrete type
    // lets a test reach the fields without a cast.
    boost::shared_ptr<FakeApplicationInfo> info = boost::shared_ptr<FakeApplicationInfo>(new FakeApplicationInfo);
    // These lists hold interface pointers, so a test that wants to read a fake's fields later
    // should keep its own pointer to it.
    std::vector<boost::shared_ptr<app::object::IPin>> pins;
    std::vector<boost::shared_ptr<app::object::ICertificate>> certificates;
    std::vector<boost::shared_ptr<app::object::IDataObject>> dataObjects;
    std::vector<boost::shared_ptr<app::object::IPrivateKey>> privateKeys;
    std::vector<boost::shared_ptr<app::object::IPublicKey>> publicKeys;
    boost::shared_ptr<app::crypto::ISignature> signature;
    boost::shared_ptr<app::crypto::ICipher> cipher;
    boost::shared_ptr<app::crypto::IRandom> random;
    boost::shared_ptr<app::crypto::IKeyPairGenerator> keyPairGenerator;
    // Mutable because most of the recorded methods are const.
    mutable std::vector<std::string> calls;
    // Objects handed to writeCardObject and deleteCardObject, in order.
    mutable std::vector<const app::object::ICardObject *> written, deleted;

private:
    // Keeps the name alone, without arguments, and unlike the one in FakePin has no failure to
    // throw.
    void record(const char *name) const { calls.push_back(name); }
};

} // namespace isotest

#endif
