/*
 * Turns the objects of one card application into files and back. Objects come from three sources:
 * the configuration (Store::personalise), the card (Store::load) or the application (the create
 * methods). On the way out, record() encodes an object with put() and its helpers, and
 * Files::write sends the bytes in APDUs; on the way in, records() and fields() take the directory
 * apart and the ...From functions rebuild the objects. Store holds the lists as mutable state
 * behind const methods and hands out shared pointers to the same objects, so a setter called by
 * the application shows up in the next directory image. Files addresses EFs by their two-byte
 * identifier alone, so the right DF must be current on the channel before a call.
 */
#ifndef ISOLIB_TESTS_MANAGER_PLUGINOBJECTS_H
#define ISOLIB_TESTS_MANAGER_PLUGINOBJECTS_H

// Data objects, certificates and the information object of the test
// application plug-in, kept on the simulator's card (profile iso7816) in the
// application's DF, which the plug-in's selection makes current:
//  - a directory EF lists every object with its attributes, one record each
//    (data objects, then certificates, then the information object); it is
//    free to read and write;
//  - every data object and certificate keeps its value in an EF of its own,
//    guarded by a PIN when the object names one.
// The lists are read from the card on first use and kept until clearCache;
// a value is read when the application asks for it. Files are written with
// CREATE FILE, UPDATE BINARY and ACTIVATE FILE; a value of another length
// replaces its file (DELETE FILE first). A card without the directory is
// personalised from the configuration when the plug-in finds the
// application (see DetectionPlugin.cpp for the keys).
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "app/AccessControl.h"
#include "app/object/IApplicationInfo.h"
#include "app/object/ICertificate.h"
#include "app/object/IDataObject.h"
#include "app/object/IPin.h"
#include "card/Apdu.h"
#include "card/CardException.h"
#include "card/IChannel.h"
#include "card/Response.h"

namespace testobjects
{

using Config = std::map<std::string, std::string>;

// A missing key and a key with empty text look alike here; callers that must tell them apart ask
// has() first.
inline std::string setting(const Config &config, const std::string &key)
{
    const auto it = config.find(key);
    return it == config.end() ? std::string() : it->second;
}

inline bool has(const Config &config, const std::string &key)
{
    return config.find(key) != config.end();
}

// Empty items between separators are kept but a trailing separator adds none: "a;;b;" gives "a",
// "" and "b", and an empty text gives no items at all. Callers that cannot use an empty item skip
// it themselves.
inline std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> items;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, separator))
        items.push_back(item);
    return items;
}

// The bytes are taken over as they are, with no change of character set, and the size is passed
// along so that zero bytes inside the text survive. textOf is the inverse.
inline qv::Buffer bytesOf(const std::string &text)
{
    return qv::Buffer(text.data(), text.size());
}

inline std::string textOf(const qv::Buffer &bytes)
{
    return std::string(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

// Rules as text: <access bits hex>:<condition>;... where the condition is
// always, never, the hex identifier of a PIN that must be verified, or
// several identifiers joined by "|" (any of them).
inline app::SecurityConditionPtr parseCondition(const std::string &text)
{
    if (text == "always")
        return boost::make_shared<app::AlwaysSecurityCondition>();
    if (text == "never")
        return boost::make_shared<app::NeverSecurityCondition>();
    // Without a bar the text is a single identifier and becomes a plain condition. That matters
    // later: Store::prepare recognises just this plain type when it looks for the PIN that guards
    // a new file.
    if (text.find('|') == std::string::npos)
        return boost::make_shared<app::AuthIdSecurityCondition>(qv::Buffer::fromHex(text));
    std::vector<app::SecurityConditionPtr> any;
    for (const std::string &id : split(text, '|'))
        any.push_back(boost::make_shared<app::AuthIdSecurityCondition>(qv::Buffer::fromHex(id)));
    return boost::make_shared<app::OrSecurityCondition>(any);
}

// Reads what rulesText writes. For example "1:always;2:01|02" gives two rules: access bits 1 under
// the always condition, and access bits 2 under an Or of the identifiers 01 and 02. An empty text
// gives no rules.
inline std::vector<app::AccessControlRule> parseRules(const std::string &text)
{
    std::vector<app::AccessControlRule> rules;
    for (const std::string &item : split(text, ';')) {
        const auto colon = item.find(':');
        // An item without a colon is passed over, which also covers the empty items that split()
        // can return.
        if (colon == std::string::npos)
            continue;
        const auto bits =
            static_cast<app::AccessControlRule::AccessMode>(std::stoul(item.substr(0, colon), nullptr, 16));
        rules.emplace_back(bits, parseCondition(item.substr(colon + 1)));
    }
    return rules;
}

// The text of a condition; And and Not trees, which the plug-in never makes,
// are stored as never.
class ConditionText : public app::ISecurityConditionVisitor
{
public:
    // The result of the last visit. The caller fills it with a default before accept() and reads
    // it afterwards.
    std::string text;
    void visitAndSecurityCondition(const app::AndSecurityCondition &) override { text = "never"; }
    void visitNotSecurityCondition(const app::NotSecurityCondition &) override { text = "never"; }
    void visitOrSecurityCondition(const app::OrSecurityCondition &condition) override
    {
        // The parts are collected in a local string and handed to text at the end, so a part that
        // cannot be expressed leaves no half-built list behind.
        std::string joined;
        for (const auto &part : condition.conditions) {
            // The text form can join nothing but PIN identifiers. One part of another type, a
            // nested Or included, therefore turns the entire condition into never.
            const auto *id = dynamic_cast<const app::AuthIdSecurityCondition *>(part.get());
            if (id == nullptr) {
                text = "never";
                return;
            }
            joined += (joined.empty() ? "" : "|") + id->getAuthId().toHex();
        }
        text = joined;
    }
    void visitAuthIdSecurityCondition(const app::AuthIdSecurityCondition &condition) override
    {
        text = condition.getAuthId().toHex();
    }
    void visitAlwaysSecurityCondition(const app::AlwaysSecurityCondition &) override { text = "always"; }
    void visitNeverSecurityCondition(const app::NeverSecurityCondition &) override { text = "never"; }
};

// The inverse of parseRules. The result goes into the directory, where it is compared byte for
// byte with the previous image, so the same rules in the same order must give the same text.
inline std::string rulesText(const std::vector<app::AccessControlRule> &rules)
{
    std::string text;
    for (const auto &rule : rules) {
        ConditionText condition;
        // A rule without a condition object keeps this default, so it is stored as granting
        // nothing instead of being dropped.
        condition.text = "never";
        if (rule.condition)
            rule.condition->accept(condition);
        std::ostringstream item;
        item << std::hex << rule.accessMode << ':' << condition.text;
        // The separator goes in front of an item once there is text already, so none is left at
        // the start or the end.
        text += (text.empty() ? "" : ";") + item.str();
    }
    return text;
}

// BER-like TLV with one-byte tags and lengths of the short, 81 and 82 forms.
inline void put(qv::Buffer &out, unsigned char tag, const qv::Buffer &value)
{
    out.append(tag);
    const std::size_t n = value.size();
    // Picks the shortest length form that fits: 100 bytes give 64, 200 bytes give 81 C8, 300 bytes
    // give 82 01 2C. The final byte is shared by the three forms and appended below. Two length
    // bytes are the maximum, so a value must stay below 10000 hex bytes.
    if (n >= 0x100) {
        out.append(static_cast<unsigned char>(0x82));
        out.append(static_cast<unsigned char>(n >> 8));
    } else if (n >= 0x80) {
        out.append(static_cast<unsigned char>(0x81));
    }
    out.append(static_cast<unsigned char>(n & 0xFF));
    out.append(value);
}

// An unset text writes no field, while a text that is set but empty writes a field of length zero.
// optionalText keeps that difference when the record is read back.
inline void putText(qv::Buffer &out, unsigned char tag, const boost::optional<std::string> &value)
{
    if (value)
        put(out, tag, bytesOf(*value));
}

// Keeps the low eight bits of the value; the callers pass kinds, flags, PIN references and yes/no
// values, which fit.
inline void putByte(qv::Buffer &out, unsigned char tag, unsigned value)
{
    qv::Buffer byte(1);
    byte[0] = static_cast<unsigned char>(value);
    put(out, tag, byte);
}

// High byte first, so 0x5001 becomes 50 01. Bits above the low sixteen are dropped, which is why
// the 32-bit version number is written with two calls.
inline qv::Buffer twoBytes(unsigned value)
{
    const unsigned char bytes[] = {static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    return qv::Buffer(bytes, sizeof bytes);
}

// Being noreturn, it can stand alone as a guard: the code after a call may rely on the checked
// condition. It serves the directory, the FCP of a file and a read that returns no bytes.
[[noreturn]] inline void malformed()
{
    BOOST_THROW_EXCEPTION(card::InvalidDataException() << card::tag_error_text("object directory unreadable"));
}

// The fields of a TLV run by tag (the last of a tag wins).
inline std::map<unsigned char, qv::Buffer> fields(const qv::Buffer &data)
{
    std::map<unsigned char, qv::Buffer> found;
    std::size_t at = 0;
    while (at < data.size()) {
        // A tag and at least one length byte must be left, or the two reads below would run past
        // the end.
        if (at + 2 > data.size())
            malformed();
        const unsigned char tag = data[at++];
        std::size_t n = data[at++];
        if (n == 0x81 || n == 0x82) {
            // 81 and 82 say how many length bytes follow, one or two. With 82 01 2C the loop
            // builds 0x01, then 0x012C, so the value is 300 bytes long.
            const std::size_t digits = n - 0x80;
            if (at + digits > data.size())
                malformed();
            n = 0;
            for (std::size_t i = 0; i < digits; ++i)
                n = (n << 8) | data[at++];
        } else if (n > 0x80) {
            malformed();
        }
        // Written as a subtraction so that a large length cannot overflow the sum; it cannot go
        // below zero because the checks above keep at within the data.
        if (n > data.size() - at)
            malformed();
        found[tag] = data.get(at, n);
        at += n;
    }
    return found;
}

// The records of a directory image, each one 30 TLV.
inline std::vector<qv::Buffer> records(const qv::Buffer &image)
{
    // Splits the image at the outer 30 tags and returns the bodies without tag and length, ready
    // for fields(). An empty image is a valid directory with no records.
    std::vector<qv::Buffer> all;
    std::size_t at = 0;
    while (at < image.size()) {
        if (image[at] != 0x30 || at + 2 > image.size())
            malformed();
        // head counts the tag and length bytes in front of the body: 2 for a short length, 3 with
        // 81 and 4 with 82. The next record starts at head plus the body length.
        std::size_t head = 2, n = image[at + 1];
        if (n == 0x81 || n == 0x82) {
            const std::size_t digits = n - 0x80;
            if (at + 2 + digits > image.size())
                malformed();
            n = 0;
            for (std::size_t i = 0; i < digits; ++i)
                n = (n << 8) | image[at + 2 + i];
            head += digits;
        }
        // The header was checked to lie inside the image, so this subtraction cannot wrap round; a
        // body that claims more than the rest of the image is refused.
        if (n > image.size() - at - head)
            malformed();
        all.push_back(image.get(at + head, n));
        at += head + n;
    }
    return all;
}

// The card's answer: 6982 as a missing right, anything else but 9000 as a
// card error.
inline card::Response checked(const card::Response &answer)
{
    // Returns the answer unchanged on success, so a call can be wrapped round a transmit and its
    // data used directly. The two failures throw different types, which lets a caller tell a PIN
    // that is still to be verified from other card errors.
    const std::uint16_t sw = answer.getSW();
    if (sw == 0x9000)
        return answer;
    if (sw == 0x6982)
        BOOST_THROW_EXCEPTION(card::AccessViolationException()
                              << card::tag_status_code(sw) << card::tag_error_text("security status not satisfied"));
    BOOST_THROW_EXCEPTION(card::CardException() << card::tag_status_code(sw));
}

// Files of the current DF.
class Files
{
public:
    // SELECT of the EF with its FCP: the size, or -1 when it is not there.
    static long select(card::IChannel &channel, unsigned fid)
    {
        // P1 02 selects an EF under the current DF and P2 04 asks for its FCP. The selected file
        // also becomes the current one, and the READ BINARY and UPDATE BINARY commands further
        // down depend on that because they name no file.
        const card::Response answer = channel << card::Apdu(std::uint8_t{0x00}, std::uint8_t{0xA4}, std::uint8_t{0x02},
                                                            std::uint8_t{0x04}, twoBytes(fid), std::uint8_t{0x00});
        // Looked at before checked(), which would throw: a file that is not there is a normal
        // result for the callers.
        if (answer.getSW() == 0x6A82)
            return -1;
        const qv::Buffer fcp = checked(answer).getData();
        if (fcp.size() < 2 || fcp[0] != 0x62)
            malformed();
        // The template's tag and its length byte are skipped and the rest is read as a TLV run, so
        // the length of the template is expected to take one byte.
        const auto inner = fields(fcp.get(2, fcp.size() - 2));
        const auto size = inner.find(0x80);
        if (size == inner.end() || size->second.size() != 2)
            malformed();
        // Two bytes, high byte first: 02 58 is a file of 600 bytes. An empty file gives 0, which
        // differs from the -1 of a missing one.
        return (static_cast<long>(size->second[0]) << 8) | size->second[1];
    }
    static qv::Buffer read(card::IChannel &channel, unsigned fid)
    {
        // For files that a directory record promises; here a missing file is an error, reported
        // with the status word the card itself would use.
        const auto value = readIfThere(channel, fid);
        if (!value)
            BOOST_THROW_EXCEPTION(card::CardException()
                                  << card::tag_status_code(0x6A82) << card::tag_error_text("object file missing"));
        return *value;
    }
    // The file's bytes; none when it is not there.
    static boost::optional<qv::Buffer> readIfThere(card::IChannel &channel, unsigned fid)
    {
        // Besides giving the size, this call makes the file current for the READ BINARY commands
        // of the loop.
        const long size = select(channel, fid);
        if (size < 0)
            return boost::none;
        qv::Buffer value;
        for (long offset = 0; offset < size;) {
            // One short command fetches up to 256 bytes. A full piece becomes 0 in the cast to one
            // byte, and Le 00 means 256. A file of 600 bytes is read in pieces of 256, 256 and 88.
            const long piece = std::min<long>(256, size - offset);
            const card::Response answer =
                checked(channel << card::Apdu(std::uint8_t{0x00}, std::uint8_t{0xB0},
                                              static_cast<std::uint16_t>(offset), static_cast<std::uint8_t>(piece)));
            const qv::Buffer data = answer.getData();
            // The offset moves on by what the card really returned, so shorter answers are fine,
            // but an answer without data would keep the loop running for ever.
            if (data.empty())
                malformed();
            value.append(data);
            offset += static_cast<long>(data.size());
        }
        return value;
    }
    // Writes the value over the file, or into a new file when there is none
    // or its size differs.
    static void write(card::IChannel &channel, unsigned fid, const qv::Buffer &value,
                      const boost::optional<unsigned char> &pin)
    {
        const long size = select(channel, fid);
        // A missing file has size -1, which no length equals, so one test covers both a missing
        // file and one of another length. It also means that an empty value still gets a file of
        // its own, created with size 0.
        const bool fresh = size != static_cast<long>(value.size());
        if (fresh) {
            // The old file must go first, as its identifier is used again for the new one.
            if (size >= 0)
                remove(channel, fid);
            qv::Buffer fcp;
            // The size is fixed here and takes two bytes; it is also what select() reports later,
            // and so the number of bytes that readIfThere fetches.
            put(fcp, 0x80, twoBytes(static_cast<unsigned>(value.size())));
            putByte(fcp, 0x82, 0x01);
            put(fcp, 0x83, twoBytes(fid));
            // The guard is set when the file is created and at no other time. Overwriting a file
            // with a value of the same length leaves the guard it already has, whatever pin is
            // passed.
            if (pin)
                putByte(fcp, 0x86, *pin);
            qv::Buffer command;
            put(command, 0x62, fcp);
            checked(channel << card::Apdu(std::uint8_t{0x00}, std::uint8_t{0xE0}, std::uint8_t{0x00},
                                          std::uint8_t{0x00}, command));
        }
        // Writes to the current file: the one selected above, or the one just created, as no
        // SELECT follows CREATE FILE. A piece has at most 255 bytes, the limit of a one-byte Lc,
        // so 600 bytes go out as 255, 255 and 90. An empty value sends nothing.
        for (std::size_t offset = 0; offset < value.size();) {
            const std::size_t piece = std::min<std::size_t>(255, value.size() - offset);
            checked(channel << card::Apdu(std::uint8_t{0x00}, std::uint8_t{0xD6}, static_cast<std::uint16_t>(offset),
                                          value.get(offset, piece)));
            offset += piece;
        }
        // Comes after the last piece, so a new file is activated with its full content; if a piece
        // fails, checked() throws and this command is not sent. A file that was merely overwritten
        // is active already.
        if (fresh)
            checked(channel << card::Apdu(std::uint8_t{0x00}, std::uint8_t{0x44}, std::uint8_t{0x00},
                                          std::uint8_t{0x00}, twoBytes(fid)));
    }
    // Gone already counts as deleted.
    static void remove(card::IChannel &channel, unsigned fid)
    {
        const card::Response answer = channel << card::Apdu(std::uint8_t{0x00}, std::uint8_t{0xE4}, std::uint8_t{0x00},
                                                            std::uint8_t{0x00}, twoBytes(fid));
        // Lets a deletion be repeated after an attempt that broke off half way; a refusal for a
        // missing right still throws.
        if (answer.getSW() != 0x6A82)
            checked(answer);
    }
};

// What every stored object has: rules, label, flags.
template <class Interface> class Common : public Interface
{
public:
    const std::vector<app::AccessControlRule> &getAccessControlRules() const override { return rules; }
    void setLabel(const std::string &value) override { label = value; }
    const boost::optional<std::string> &getLabel() const override { return label; }
    void setFlags(const unsigned char &value) override { flags = value; }
    const boost::optional<unsigned char> &getFlags() const override { return flags; }

    // The members are public because record(), the ...From functions and Store fill and read them
    // directly; the application goes through the interface.
    std::vector<app::AccessControlRule> rules;
    boost::optional<std::string> label;
    boost::optional<unsigned char> flags;
};

// An object with a value file.
template <class Interface> class Filed : public Common<Interface>
{
public:
    const qv::Buffer &getPath() const override { return path; }
    const qv::Buffer &getValue() const override { return value; }
    void setValue(const qv::Buffer &bytes) override
    {
        // Leaves stored alone, and that is how a change is noticed: Store::writeFiled compares
        // value with stored and writes the file when they differ. Store::readValue sets both, so a
        // value just read does not count as changed.
        value = bytes;
        valueKnown = true;
    }
    // The way to change the file identifier: path is its two-byte form, and setting fid alone
    // would leave the two apart.
    void place(unsigned fileId)
    {
        fid = fileId;
        path = twoBytes(fid);
    }

    unsigned fid = 0;
    qv::Buffer path;
    // Reference of the PIN that guards the value file. Files::write puts it into the FCP, and the
    // directory keeps it so that the file can be created again with the same guard when the length
    // of the value changes.
    boost::optional<unsigned char> pin;
    qv::Buffer value;
    // The value in memory is the one to keep (read from the card or set).
    bool valueKnown = false;
    // The value the card holds, once known.
    boost::optional<qv::Buffer> stored;
};

class DataObject : public Filed<app::object::IDataObject>
{
public:
    DataObjectType getDataObjectType() const override { return 0; }
    const boost::optional<std::string> &getApplicationName() const override { return applicationName; }
    void setApplicationName(const std::string &name) override { applicationName = name; }
    const boost::optional<std::string> &getApplicationOID() const override { return applicationOid; }
    void setApplicationOID(const std::string &oid) override { applicationOid = oid; }
    const qv::Buffer &getId() const override { return id; }
    void setId(const qv::Buffer &value_) override { id = value_; }

    // These attributes live in the directory record, not in the value file, so they can be read
    // and changed without a verified PIN.
    boost::optional<std::string> applicationName, applicationOid;
    qv::Buffer id;
};

class Certificate : public Filed<app::object::IX509Certificate>
{
public:
    CertificateType getCertificateType() const override { return 0; }
    const qv::Buffer &getId() const override { return id; }
    void setId(const qv::Buffer &value_) override { id = value_; }
    bool isAuthority() const override { return authority; }
    void setAuthority(bool value_) override { authority = value_; }
    const boost::optional<Usage> &getTrustedUsage() const override { return usage; }
    void setTrustedUsage(const Usage &value_) override { usage = value_; }
    const boost::optional<bool> &getImplicitTrust() const override { return implicitTrust; }
    void setImplicitTrust(bool value_) override { implicitTrust = value_; }
    const boost::optional<qv::Buffer> &getSubject() const override { return subject; }
    void setSubject(const qv::Buffer &value_) override { subject = value_; }
    const boost::optional<qv::Buffer> &getIssuer() const override { return issuer; }
    void setIssuer(const qv::Buffer &value_) override { issuer = value_; }
    const boost::optional<qv::Buffer> &getSerialNumber() const override { return serial; }
    void setSerialNumber(const qv::Buffer &value_) override { serial = value_; }

    qv::Buffer id;
    bool authority = false;
    boost::optional<Usage> usage;
    boost::optional<bool> implicitTrust;
    // Held as given by the application or the directory. Nothing here takes them out of the
    // certificate's own bytes, so they stay unset until somebody sets them.
    boost::optional<qv::Buffer> subject, issuer, serial;
};

class Info : public Common<app::object::IApplicationInfo>
{
public:
    std::int32_t getVersion() const override { return version; }
    const boost::optional<std::string> &getApplicationLabel() const override { return applicationLabel; }
    const std::string &getSerialNumber() const override { return serial; }
    const boost::optional<std::string> &getManufacturerId() const override { return manufacturer; }
    unsigned char getTokenFlags() const override { return tokenFlags; }
    const boost::optional<std::vector<std::string>> &getSupportedAlgorithms() const override { return algorithms; }
    const boost::optional<std::string> &getIssuerId() const override { return issuer; }
    const boost::optional<std::string> &getHolderId() const override { return holder; }
    const boost::optional<std::string> &getPreferredLanguage() const override { return language; }
    const boost::optional<app::object::Date> &getLastUpdate() const override { return lastUpdate; }
    void setVersion(std::int32_t value) override { version = value; }
    void setSerialNumber(const std::string &value) override { serial = value; }
    void setManufacturerId(const std::string &value) override { manufacturer = value; }
    void setTokenFlags(unsigned char value) override { tokenFlags = value; }
    void setIssuerId(const std::string &value) override { issuer = value; }
    void setHolderId(const std::string &value) override { holder = value; }
    void setPreferredLanguage(const std::string &value) override { language = value; }
    void setLastUpdate(const app::object::Date &value) override { lastUpdate = value; }

    std::int32_t version = 0;
    // The application label, like the algorithms below, has no setter in this class; it comes from
    // the configuration or from the directory.
    boost::optional<std::string> applicationLabel, manufacturer, issuer, holder, language;
    std::string serial;
    unsigned char tokenFlags = 0;
    boost::optional<std::vector<std::string>> algorithms;
    boost::optional<app::object::Date> lastUpdate;
};

// Directory records: 30 { 80 kind (1 data object, 2 certificate, 3
// information), 81 value file, 82 label, 83 flags, 84 rules, 85 value PIN,
// 86 application name, 87 application OID, 88 identifier (a data object's
// only when it has one), 89 authority, 8A key-usage word, 8B extended key
// usages (";"), 8C implicit trust, 8D subject, 8E issuer, 8F serial number,
// 90 version, 91 application label, 92 serial number, 93 manufacturer, 94
// token flags, 95 algorithms (";"), 96 issuer, 97 holder, 98 language, 99
// last update (year on two bytes, month, day) }.
enum Kind : unsigned char { kindData = 1, kindCertificate = 2, kindInfo = 3 };

// Label and flags are left out when unset, while the rules are written even when there are none,
// as a field of length zero.
template <class Object> void putCommon(qv::Buffer &out, const Object &object)
{
    putText(out, 0x82, object.label);
    if (object.flags)
        putByte(out, 0x83, *object.flags);
    put(out, 0x84, bytesOf(rulesText(object.rules)));
}

// Readers find the fields by tag, so the order means nothing to them. It must still stay the same
// from call to call, because Store::writeDirectory compares whole images to decide whether
// anything changed.
template <class Object> void putFiled(qv::Buffer &out, Kind kind, const Object &object)
{
    putByte(out, 0x80, kind);
    put(out, 0x81, twoBytes(object.fid));
    putCommon(out, object);
    if (object.pin)
        putByte(out, 0x85, *object.pin);
}

// The inverse of listOf. An item must not contain a semicolon itself, or it comes back as two.
inline std::string joined(const std::vector<std::string> &items)
{
    std::string text;
    for (const auto &item : items)
        text += (text.empty() ? "" : ";") + item;
    return text;
}

// For a data object in file 5001 with no label, flags, rules or other attributes the result is 30
// 09 80 01 01 81 02 50 01 84 00: kind 1, the file, and an empty rules field.
inline qv::Buffer record(const DataObject &object)
{
    qv::Buffer body;
    putFiled(body, kindData, object);
    putText(body, 0x86, object.applicationName);
    putText(body, 0x87, object.applicationOid);
    if (!object.id.empty())
        put(body, 0x88, object.id);
    qv::Buffer out;
    put(out, 0x30, body);
    return out;
}

inline qv::Buffer record(const Certificate &object)
{
    qv::Buffer body;
    putFiled(body, kindCertificate, object);
    // Written even when empty, unlike the identifier of a data object; certificateFrom treats a
    // missing field and an empty one alike.
    put(body, 0x88, object.id);
    putByte(body, 0x89, object.authority ? 1 : 0);
    // The two parts of a usage are stored separately, each one if it is set. A usage with neither
    // part leaves no trace and reads back as no usage at all.
    if (object.usage && object.usage->keyUsage)
        put(body, 0x8A, twoBytes(*object.usage->keyUsage));
    if (object.usage && object.usage->extKeyUsage)
        put(body, 0x8B, bytesOf(joined(*object.usage->extKeyUsage)));
    if (object.implicitTrust)
        putByte(body, 0x8C, *object.implicitTrust ? 1 : 0);
    if (object.subject)
        put(body, 0x8D, *object.subject);
    if (object.issuer)
        put(body, 0x8E, *object.issuer);
    if (object.serial)
        put(body, 0x8F, *object.serial);
    qv::Buffer out;
    put(out, 0x30, body);
    return out;
}

inline qv::Buffer record(const Info &info)
{
    qv::Buffer body;
    putByte(body, 0x80, kindInfo);
    putCommon(body, info);
    // Converted to unsigned first so that the shift is well defined for negative numbers too.
    // Version 66000 is 000101D0 in hex and is written as 00 01 01 D0; -1 is written as four FF
    // bytes and infoFrom turns it back into -1.
    const auto version = static_cast<std::uint32_t>(info.version);
    qv::Buffer versionBytes = twoBytes(version >> 16);
    versionBytes.append(twoBytes(version & 0xFFFF));
    put(body, 0x90, versionBytes);
    putText(body, 0x91, info.applicationLabel);
    put(body, 0x92, bytesOf(info.serial));
    putText(body, 0x93, info.manufacturer);
    putByte(body, 0x94, info.tokenFlags);
    if (info.algorithms)
        put(body, 0x95, bytesOf(joined(*info.algorithms)));
    putText(body, 0x96, info.issuer);
    putText(body, 0x97, info.holder);
    putText(body, 0x98, info.language);
    if (info.lastUpdate) {
        // Four bytes in all: 9 March 2024 becomes 07 E8 03 09. infoFrom insists on this length.
        qv::Buffer date = twoBytes(info.lastUpdate->year);
        date.append(static_cast<unsigned char>(info.lastUpdate->month));
        date.append(static_cast<unsigned char>(info.lastUpdate->day));
        put(body, 0x99, date);
    }
    qv::Buffer out;
    put(out, 0x30, body);
    return out;
}

using Fields = std::map<unsigned char, qv::Buffer>;

// None means that the record has no such field; a field of length zero gives an empty text. The
// optional attributes rely on this to come back as they were stored.
inline boost::optional<std::string> optionalText(const Fields &found, unsigned char tag)
{
    const auto it = found.find(tag);
    if (it == found.end())
        return boost::none;
    return textOf(it->second);
}

inline boost::optional<qv::Buffer> optionalBytes(const Fields &found, unsigned char tag)
{
    const auto it = found.find(tag);
    if (it == found.end())
        return boost::none;
    return it->second;
}

// High byte first, so 01 2C gives 300. No bytes give 0, and the callers use that as the default
// for a missing field by passing an empty buffer.
inline unsigned number(const qv::Buffer &bytes)
{
    unsigned value = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        value = (value << 8) | bytes[i];
    return value;
}

// Expects a newly made object: when the record has no flags field the member is left as it was,
// not reset. A record without a rules field gives an object without rules.
template <class Object> void readCommon(const Fields &found, Object &object)
{
    object.label = optionalText(found, 0x82);
    if (const auto flags = optionalBytes(found, 0x83))
        object.flags = static_cast<unsigned char>(number(*flags));
    object.rules = parseRules(optionalText(found, 0x84).value_or(""));
}

template <class Object> void readFiled(const Fields &found, Object &object)
{
    readCommon(found, object);
    // Goes through place() so that path is set along with fid. The value itself is not fetched
    // here: valueKnown stays false until Store::read asks for it.
    object.place(number(optionalBytes(found, 0x81).value_or(qv::Buffer())));
    if (const auto pin = optionalBytes(found, 0x85))
        object.pin = static_cast<unsigned char>(number(*pin));
}

// An empty text is an empty list. A stored list without items therefore comes back as present but
// empty, which differs from a missing field.
inline std::vector<std::string> listOf(const std::string &text)
{
    return text.empty() ? std::vector<std::string>() : split(text, ';');
}

inline boost::shared_ptr<DataObject> dataObjectFrom(const Fields &found)
{
    auto object = boost::make_shared<DataObject>();
    readFiled(found, *object);
    object->applicationName = optionalText(found, 0x86);
    object->applicationOid = optionalText(found, 0x87);
    object->id = optionalBytes(found, 0x88).value_or(qv::Buffer());
    return object;
}

inline boost::shared_ptr<Certificate> certificateFrom(const Fields &found)
{
    auto object = boost::make_shared<Certificate>();
    readFiled(found, *object);
    object->id = optionalBytes(found, 0x88).value_or(qv::Buffer());
    object->authority = number(optionalBytes(found, 0x89).value_or(qv::Buffer())) != 0;
    const auto keyUsage = optionalBytes(found, 0x8A);
    const auto extended = optionalText(found, 0x8B);
    // One of the two fields is enough to create the usage; the part that is missing stays unset
    // inside it.
    if (keyUsage || extended) {
        app::object::ICertificate::Usage usage;
        if (keyUsage)
            usage.keyUsage = static_cast<unsigned short>(number(*keyUsage));
        if (extended)
            usage.extKeyUsage = listOf(*extended);
        object->usage = usage;
    }
    if (const auto trust = optionalBytes(found, 0x8C))
        object->implicitTrust = number(*trust) != 0;
    object->subject = optionalBytes(found, 0x8D);
    object->issuer = optionalBytes(found, 0x8E);
    object->serial = optionalBytes(found, 0x8F);
    return object;
}

inline boost::shared_ptr<Info> infoFrom(const Fields &found)
{
    auto info = boost::make_shared<Info>();
    readCommon(found, *info);
    info->version = static_cast<std::int32_t>(number(optionalBytes(found, 0x90).value_or(qv::Buffer())));
    info->applicationLabel = optionalText(found, 0x91);
    info->serial = optionalText(found, 0x92).value_or("");
    info->manufacturer = optionalText(found, 0x93);
    info->tokenFlags = static_cast<unsigned char>(number(optionalBytes(found, 0x94).value_or(qv::Buffer())));
    if (const auto algorithms = optionalText(found, 0x95))
        info->algorithms = listOf(*algorithms);
    info->issuer = optionalText(found, 0x96);
    info->holder = optionalText(found, 0x97);
    info->language = optionalText(found, 0x98);
    if (const auto date = optionalBytes(found, 0x99)) {
        // Checked before the bytes are picked by position below.
        if (date->size() != 4)
            malformed();
        app::object::Date day;
        day.year = static_cast<unsigned short>((date->get(0) << 8) | date->get(1));
        day.month = date->get(2);
        day.day = date->get(3);
        info->lastUpdate = day;
    }
    return info;
}

// A value given in the configuration: <key>.value as hex, or <key>.file as
// the path of a file with the bytes.
inline boost::optional<qv::Buffer> configuredValue(const Config &config, const std::string &prefix)
{
    // The file wins when both keys are present. The value is its raw content, not hex; a file that
    // cannot be opened gives an empty value.
    if (has(config, prefix + ".file")) {
        std::ifstream in(setting(config, prefix + ".file"), std::ios::binary);
        // The extra parentheses round the first iterator are needed: without them the line would
        // declare a function instead of building a string.
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return bytesOf(bytes);
    }
    if (has(config, prefix + ".value"))
        return qv::Buffer::fromHex(setting(config, prefix + ".value"));
    return boost::none;
}

template <class Object> void configureFiled(const Config &config, const std::string &prefix, Object &object)
{
    // The hex form takes precedence over the plain label when both are given.
    if (has(config, prefix + ".labelhex"))
        object.label = textOf(qv::Buffer::fromHex(setting(config, prefix + ".labelhex")));
    else if (has(config, prefix + ".label"))
        object.label = setting(config, prefix + ".label");
    // Flags and PIN reference are read as hexadecimal, so "10" is 16; text that is no number makes
    // std::stoul throw and stops the personalisation.
    if (has(config, prefix + ".flags"))
        object.flags = static_cast<unsigned char>(std::stoul(setting(config, prefix + ".flags"), nullptr, 16));
    if (has(config, prefix + ".pin"))
        object.pin = static_cast<unsigned char>(std::stoul(setting(config, prefix + ".pin"), nullptr, 16));
    object.rules = parseRules(setting(config, prefix + ".rules"));
    // Called even when no value is configured, so the object counts as having a known, empty
    // value, and personalise creates an empty file for it.
    object.setValue(configuredValue(config, prefix).value_or(qv::Buffer()));
}

// The objects of one application.
class Store
{
public:
    // The key "objects" holds the identifier of the directory file in hex and is also the switch
    // for the whole store: when it is absent or empty, load, personalise and wipe return without
    // touching the card.
    explicit Store(const Config &config) : m_config(config)
    {
        const std::string directory = setting(config, "objects");
        m_enabled = !directory.empty();
        if (m_enabled)
            m_directory = static_cast<unsigned>(std::stoul(directory, nullptr, 16));
    }

    bool enabled() const { return m_enabled; }
    // The application's PINs: a new object readable under one of them
    // guards its file with that PIN.
    void usePins(const std::vector<boost::shared_ptr<app::object::IPin>> &pins) { m_pins = pins; }

    // Writes the configured objects to a card that has no directory yet.
    void personalise(card::IChannel &channel) const
    {
        // The directory's presence marks a personalised card, so objects changed later by the
        // application are not overwritten by the configuration on the next start.
        if (!m_enabled || Files::select(channel, m_directory) >= 0)
            return;
        for (const std::string &fid : split(setting(m_config, "data"), ',')) {
            // Allows stray commas in the list, as in "5001,,5002"; std::stoul would throw on the
            // empty item.
            if (fid.empty())
                continue;
            auto object = boost::make_shared<DataObject>();
            object->place(static_cast<unsigned>(std::stoul(fid, nullptr, 16)));
            // The identifier is used in the key exactly as it is spelled in the list, so an entry
            // 50aa goes with keys that begin data.50aa and not data.50AA.
            configureFiled(m_config, "data." + fid, *object);
            object->applicationName = optional(m_config, "data." + fid + ".appname");
            object->applicationOid = optional(m_config, "data." + fid + ".oid");
            m_data.push_back(object);
        }
        for (const std::string &fid : split(setting(m_config, "cert"), ',')) {
            if (fid.empty())
                continue;
            auto object = boost::make_shared<Certificate>();
            object->place(static_cast<unsigned>(std::stoul(fid, nullptr, 16)));
            const std::string prefix = "cert." + fid;
            configureFiled(m_config, prefix, *object);
            object->id = qv::Buffer::fromHex(setting(m_config, prefix + ".id"));
            object->authority = setting(m_config, prefix + ".authority") == "1";
            // A usage is made when at least one of its keys exists; otherwise the certificate
            // carries none, which is not the same as a usage without bits.
            if (has(m_config, prefix + ".usage") || has(m_config, prefix + ".eku")) {
                app::object::ICertificate::Usage usage;
                if (has(m_config, prefix + ".usage"))
                    usage.keyUsage =
                        static_cast<unsigned short>(std::stoul(setting(m_config, prefix + ".usage"), nullptr, 16));
                if (has(m_config, prefix + ".eku"))
                    usage.extKeyUsage = listOf(setting(m_config, prefix + ".eku"));
                object->usage = usage;
            }
            m_certificates.push_back(object);
        }
        // This key decides whether there is an information object; without it the other info keys
        // are ignored. The version is read as decimal, while info.flags below is hexadecimal.
        if (has(m_config, "info.version")) {
            auto info = boost::make_shared<Info>();
            info->version = std::stoi(setting(m_config, "info.version"));
            info->label = optional(m_config, "info.label");
            info->applicationLabel = optional(m_config, "info.applabel");
            info->serial = setting(m_config, "info.serial");
            info->manufacturer = optional(m_config, "info.manufacturer");
            if (has(m_config, "info.flags"))
                info->tokenFlags = static_cast<unsigned char>(std::stoul(setting(m_config, "info.flags"), nullptr, 16));
            if (has(m_config, "info.algorithms"))
                info->algorithms = listOf(setting(m_config, "info.algorithms"));
            info->issuer = optional(m_config, "info.issuer");
            info->holder = optional(m_config, "info.holder");
            info->language = optional(m_config, "info.language");
            info->rules = parseRules(setting(m_config, "info.rules"));
            m_info = info;
        }
        // The value files come first and the directory last. If a write fails before that, there
        // is still no directory file on the card, and the check at the top lets a later run
        // through.
        for (const auto &object : m_data)
            Files::write(channel, object->fid, object->value, object->pin);
        for (const auto &object : m_certificates)
            Files::write(channel, object->fid, object->value, object->pin);
        Files::write(channel, m_directory, image(), boost::none);
        // The application reads everything back from the card.
        forget();
    }

    std::vector<boost::shared_ptr<app::object::IDataObject>> dataObjects(card::IChannel &channel) const
    {
        // Reads the card on the first call only. The vector returned is a copy, but its pointers
        // lead to the store's own objects, so changes made through them go into the next directory
        // image.
        load(channel);
        return {m_data.begin(), m_data.end()};
    }
    std::vector<boost::shared_ptr<app::object::ICertificate>> certificates(card::IChannel &channel) const
    {
        load(channel);
        return {m_certificates.begin(), m_certificates.end()};
    }
    boost::shared_ptr<app::object::IApplicationInfo> info(card::IChannel &channel) const
    {
        // The result is a null pointer when the directory has no information record or the store
        // is switched off.
        load(channel);
        return m_info;
    }

    // New objects get the next free file after every other one; a rule
    // that lets only one PIN read the object guards the file with it.
    boost::shared_ptr<app::object::IDataObject> createDataObject(const std::vector<app::AccessControlRule> &rules) const
    {
        auto object = boost::make_shared<DataObject>();
        // Nothing is sent to the card here. The object waits in m_pending, which reserves its file
        // number, until write() moves it to its list or remove() drops it.
        prepare(*object, rules);
        m_pending.push_back(object);
        return object;
    }
    boost::shared_ptr<app::object::ICertificate>
    createCertificate(const std::vector<app::AccessControlRule> &rules) const
    {
        auto object = boost::make_shared<Certificate>();
        prepare(*object, rules);
        m_pending.push_back(object);
        return object;
    }

    // Each answers false for an object of another kind.
    bool read(card::IChannel &channel, app::object::ICardObject &object) const
    {
        // Its attributes all sit in the directory record, so there is no value file to fetch.
        if (dynamic_cast<Info *>(&object))
            return true;
        if (auto *data = dynamic_cast<DataObject *>(&object)) {
            readValue(channel, *data);
            return true;
        }
        if (auto *certificate = dynamic_cast<Certificate *>(&object)) {
            readValue(channel, *certificate);
            return true;
        }
        return false;
    }
    bool write(card::IChannel &channel, const app::object::ICardObject &object) const
    {
        // The argument serves to recognise the kind. What gets written is the image of the store's
        // own objects, m_info among them, which the application changes through the pointer it got
        // from info().
        if (dynamic_cast<const Info *>(&object)) {
            writeDirectory(channel);
            return true;
        }
        if (const auto *data = dynamic_cast<const DataObject *>(&object)) {
            writeFiled(channel, m_data, *data);
            return true;
        }
        if (const auto *certificate = dynamic_cast<const Certificate *>(&object)) {
            writeFiled(channel, m_certificates, *certificate);
            return true;
        }
        return false;
    }
    bool remove(card::IChannel &channel, const app::object::ICardObject &object) const
    {
        // An object that was never written has no file and no directory record, so taking it off
        // the pending list is all that is needed and the card is left alone.
        const bool pending = eraseFrom(m_pending, object);
        if (const auto *data = dynamic_cast<const DataObject *>(&object)) {
            if (!pending)
                removeFiled(channel, m_data, *data);
            return true;
        }
        if (const auto *certificate = dynamic_cast<const Certificate *>(&object)) {
            if (!pending)
                removeFiled(channel, m_certificates, *certificate);
            return true;
        }
        return pending;
    }
    // Deletes every data object and certificate; the information object
    // stays.
    void wipe(card::IChannel &channel) const
    {
        if (!m_enabled)
            return;
        // Needed before anything is deleted: the lists tell which files to remove, and the
        // information object must be in memory to be part of the directory written at the end.
        load(channel);
        for (const auto &object : m_data)
            Files::remove(channel, object->fid);
        for (const auto &object : m_certificates)
            Files::remove(channel, object->fid);
        m_data.clear();
        m_certificates.clear();
        m_pending.clear();
        writeDirectory(channel);
    }
    // Drops the memory of the card so that the next access reads it again. Pointers the
    // application still holds stay valid, but the lists are rebuilt with new objects, so remove()
    // no longer finds the old ones.
    void forget() const
    {
        m_loaded = false;
        m_data.clear();
        m_certificates.clear();
        m_pending.clear();
        m_info.reset();
        m_image.reset();
    }

private:
    static boost::optional<std::string> optional(const Config &config, const std::string &key)
    {
        if (!has(config, key))
            return boost::none;
        return setting(config, key);
    }

    void load(card::IChannel &channel) const
    {
        if (!m_enabled || m_loaded)
            return;
        // Everything is decoded into local variables and swapped in at the end. If a record is
        // unreadable the exception leaves the members and m_loaded as they were.
        std::vector<boost::shared_ptr<DataObject>> data;
        std::vector<boost::shared_ptr<Certificate>> certificates;
        boost::shared_ptr<Info> info;
        const boost::optional<qv::Buffer> image = Files::readIfThere(channel, m_directory);
        if (image) {
            for (const qv::Buffer &body : records(*image)) {
                const Fields found = fields(body);
                // A record without a kind gives 0, which matches none of the cases. Records of
                // unknown kind are skipped, and since image() does not know them they disappear
                // when the directory is next rewritten.
                const unsigned kind = number(found.count(0x80) ? found.at(0x80) : qv::Buffer());
                if (kind == kindData)
                    data.push_back(dataObjectFrom(found));
                else if (kind == kindCertificate)
                    certificates.push_back(certificateFrom(found));
                else if (kind == kindInfo)
                    info = infoFrom(found);
            }
        }
        m_data.swap(data);
        m_certificates.swap(certificates);
        m_info = info;
        m_image = image;
        // Set for a card without a directory as well: the lists are then empty, m_image is none,
        // and the card is not asked again until forget().
        m_loaded = true;
    }

    // Keeps the order data objects, certificates, information object. With unchanged objects the
    // result is identical to the previous one, which the comparison in writeDirectory needs.
    qv::Buffer image() const
    {
        qv::Buffer all;
        for (const auto &object : m_data)
            all.append(record(*object));
        for (const auto &object : m_certificates)
            all.append(record(*object));
        if (m_info)
            all.append(record(*m_info));
        return all;
    }

    void writeDirectory(card::IChannel &channel) const
    {
        const qv::Buffer now = image();
        // Saves the card a rewrite when no attribute changed, for instance when just the value of
        // an object is new.
        if (m_image && *m_image == now)
            return;
        // No PIN guards the directory. m_image is updated after the write has succeeded, so after
        // a failure the next call sees the difference and tries again.
        Files::write(channel, m_directory, now, boost::none);
        m_image = now;
    }

    template <class Object> void readValue(card::IChannel &channel, Object &object) const
    {
        object.setValue(Files::read(channel, object.fid));
        // Remembers what the card holds, so that writing the object back unchanged does not touch
        // its file.
        object.stored = object.value;
    }

    template <class Object>
    void writeFiled(card::IChannel &channel, std::vector<boost::shared_ptr<Object>> &list, const Object &object) const
    {
        load(channel);
        // The caller passes a const object, but the note of what the card now holds must be
        // updated. Nothing except stored is changed through this reference.
        auto &changed = const_cast<Object &>(object);
        // A value never read is not written over the card's.
        if (object.valueKnown && (!object.stored || *object.stored != object.value)) {
            // A newly created object has nothing in stored, so a value that was set is written the
            // first time, even an empty one. The file is written before the directory, so a
            // failure here leaves the directory as it was.
            Files::write(channel, object.fid, object.value, object.pin);
            changed.stored = object.value;
        }
        const auto held = std::find_if(m_pending.begin(), m_pending.end(),
                                       [&](const auto &candidate) { return candidate.get() == &object; });
        // The first write turns a pending object into a listed one. It has to be in the list
        // before writeDirectory runs, or its record would be missing from the image; it is erased
        // after the copy because erasing invalidates the iterator.
        if (held != m_pending.end()) {
            list.push_back(boost::dynamic_pointer_cast<Object>(*held));
            m_pending.erase(held);
        }
        writeDirectory(channel);
    }

    template <class Object>
    void removeFiled(card::IChannel &channel, std::vector<boost::shared_ptr<Object>> &list, const Object &object) const
    {
        load(channel);
        const auto found =
            std::find_if(list.begin(), list.end(), [&](const auto &candidate) { return candidate.get() == &object; });
        // Objects are compared by address, not by content: an object fetched before forget() is no
        // longer one of the list's and ends here.
        if (found == list.end())
            BOOST_THROW_EXCEPTION(card::CardException() << card::tag_error_text("object not on the card"));
        // The file goes first and the list entry second: the list may hold the last pointer to the
        // object, and its fid is still needed for the deletion.
        Files::remove(channel, object.fid);
        list.erase(found);
        writeDirectory(channel);
    }

    template <class Object> void prepare(Object &object, const std::vector<app::AccessControlRule> &rules) const
    {
        // Takes the highest identifier in memory and adds one. With the directory in 5000, listed
        // files 5001 and 5003 and a pending object in 5004, the new object gets 5005. Gaps left by
        // deleted files are not filled as long as a higher number is in use.
        unsigned next = m_directory;
        for (const auto &data : m_data)
            next = std::max(next, data->fid);
        for (const auto &certificate : m_certificates)
            next = std::max(next, certificate->fid);
        for (const auto &pending : m_pending)
            if (const auto *filed = dynamic_cast<const Filed<app::object::IDataObject> *>(pending.get()))
                next = std::max(next, filed->fid);
            else if (const auto *filedCertificate =
                         dynamic_cast<const Filed<app::object::IX509Certificate> *>(pending.get()))
                next = std::max(next, filedCertificate->fid);
        object.place(next + 1);
        object.rules = rules;
        for (const auto &rule : rules) {
            // Only the right to read decides about the guard of the file; rules for other kinds of
            // access are kept in the directory but do not influence it.
            if (!(rule.accessMode & app::AccessControlRule::READ))
                continue;
            const auto *id = dynamic_cast<const app::AuthIdSecurityCondition *>(rule.condition.get());
            // Conditions such as always, never or an Or of several PINs name no single PIN, so
            // they leave the object's guard unset.
            if (id == nullptr)
                continue;
            for (const auto &pin : m_pins)
                if (pin->getId() == id->getAuthId() && pin->getPinReference())
                    object.pin = *pin->getPinReference();
        }
    }

    static bool eraseFrom(std::vector<boost::shared_ptr<app::object::ICardObject>> &list,
                          const app::object::ICardObject &object)
    {
        // Compares addresses, so another object with the same content is not taken for this one.
        const auto found =
            std::find_if(list.begin(), list.end(), [&](const auto &candidate) { return candidate.get() == &object; });
        if (found == list.end())
            return false;
        list.erase(found);
        return true;
    }

    Config m_config;
    // Set by usePins, which must be called before objects are created, since prepare() looks here
    // for the guard. forget() keeps them.
    std::vector<boost::shared_ptr<app::object::IPin>> m_pins;
    bool m_enabled = false;
    unsigned m_directory = 0;
    // The lists are mutable because reading them in is hidden behind const methods: load() fills
    // them on first use and forget() empties them together with this flag.
    mutable bool m_loaded = false;
    mutable std::vector<boost::shared_ptr<DataObject>> m_data;
    mutable std::vector<boost::shared_ptr<Certificate>> m_certificates;
    mutable boost::shared_ptr<Info> m_info;
    // Made by the factory, not yet written.
    mutable std::vector<boost::shared_ptr<app::object::ICardObject>> m_pending;
    // The directory as the card holds it; none when it has none.
    mutable boost::optional<qv::Buffer> m_image;
};

} // namespace testobjects

#endif
