#ifndef APP_OBJECT_ABSTRACTKEY_H
#define APP_OBJECT_ABSTRACTKEY_H

#include <string>
#include <vector>

#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

#include "app/ApplicationException.h"
#include "app/object/AbstractCardObject.h"
#include "app/object/IKey.h"

namespace app
{
namespace object
{

// The attributes every key has, in memory with their changed marks; the
// application's classes read and write them on the card.
class QV_VISIBLE AbstractKey : public AbstractCardObject, public virtual IKey
{
public:
    ~AbstractKey() override = default;

    // Every setter marks its attribute, also for the stored value. Limits
    // are enforced when the entry is encoded.
    const qv::Buffer &getId() const override { return m_id.get(); }
    void setId(const qv::Buffer &id) override { m_id.set(id); }
    const unsigned short &getUsage() const override { return m_usage.get(); }
    void setUsage(const unsigned short &usage) override { m_usage.set(usage); }
    bool isNative() const override { return m_native.get(); }
    void setNative(bool native) override { m_native.set(native); }
    const boost::optional<unsigned char> &getAccessFlags() const override { return m_accessFlags.get(); }
    void setAccessFlags(unsigned char flags) override { m_accessFlags.set(flags); }
    const boost::optional<Date> &getStartDate() const override { return m_startDate.get(); }
    void setStartDate(const Date &date) override { m_startDate.set(date); }
    const boost::optional<Date> &getEndDate() const override { return m_endDate.get(); }
    void setEndDate(const Date &date) override { m_endDate.set(date); }
    // Kept by the object only; no entry holds it.
    const boost::optional<std::vector<std::string>> &getStringList() const override { return m_stringList.get(); }
    void setStringList(const std::vector<std::string> &list) override { m_stringList.set(list); }
    std::string getAlgorithm() const override { return "1.2.840.113549.1.1.1"; }

    // The stores with their marks, for the entry codecs.
    DefaultedAttribute<qv::Buffer> &idAttribute() { return m_id; }
    DefaultedAttribute<unsigned short> &usageAttribute() { return m_usage; }
    DefaultedAttribute<bool> &nativeAttribute() { return m_native; }
    OptionalAttribute<unsigned char> &accessFlagsAttribute() { return m_accessFlags; }
    OptionalAttribute<Date> &startDateAttribute() { return m_startDate; }
    OptionalAttribute<Date> &endDateAttribute() { return m_endDate; }

    // Whether an attribute of this level that the entry holds changed.
    bool isKeyChanged() const
    {
        return isCommonChanged() || m_id.isChanged() || m_usage.isChanged() || m_native.isChanged() ||
               m_accessFlags.isChanged() || m_startDate.isChanged() || m_endDate.isChanged() ||
               m_stringList.isChanged();
    }
    void clearKeyChanged() const
    {
        clearCommonChanged();
        m_id.clearChanged();
        m_usage.clearChanged();
        m_native.clearChanged();
        m_accessFlags.clearChanged();
        m_startDate.clearChanged();
        m_endDate.clearChanged();
        m_stringList.clearChanged();
    }

protected:
    AbstractKey() = default;

    // The checked setters' refusal: the text and the number that explains it.
    [[noreturn]] static void refuse(const char *text, unsigned int data)
    {
        InvalidDataException exception;
        exception << tag_error_text(text) << tag_error_data(data);
        boost::throw_exception(exception);
    }
    static bool isModulusSize(unsigned int bits) { return bits == 1024 || bits == 1536 || bits == 2048; }

private:
    DefaultedAttribute<qv::Buffer> m_id;
    DefaultedAttribute<unsigned short> m_usage{0};
    DefaultedAttribute<bool> m_native{false};
    OptionalAttribute<unsigned char> m_accessFlags;
    OptionalAttribute<Date> m_startDate;
    OptionalAttribute<Date> m_endDate;
    OptionalAttribute<std::vector<std::string>> m_stringList;
};

// The subject name both key kinds carry (a DER X.501 Name).
class QV_VISIBLE AbstractPrivateKey : public AbstractKey, public virtual IPrivateKey
{
public:
    PrivateKeyType getKeyType() const override { return m_keyType; }
    const boost::optional<qv::Buffer> &getSubjectName() const override { return m_subjectName.get(); }
    void setSubjectName(const qv::Buffer &subject) override { m_subjectName.set(subject); }
    OptionalAttribute<qv::Buffer> &subjectNameAttribute() { return m_subjectName; }
    bool isSubjectChanged() const { return m_subjectName.isChanged(); }
    void clearSubjectChanged() const { m_subjectName.clearChanged(); }

protected:
    AbstractPrivateKey() = default;

private:
    const PrivateKeyType m_keyType = 0;
    OptionalAttribute<qv::Buffer> m_subjectName;
};

class QV_VISIBLE AbstractPublicKey : public AbstractKey, public virtual IPublicKey
{
public:
    PublicKeyType getKeyType() const override { return m_keyType; }
    const boost::optional<qv::Buffer> &getSubjectName() const override { return m_subjectName.get(); }
    void setSubjectName(const qv::Buffer &subject) override { m_subjectName.set(subject); }
    OptionalAttribute<qv::Buffer> &subjectNameAttribute() { return m_subjectName; }
    bool isSubjectChanged() const { return m_subjectName.isChanged(); }
    void clearSubjectChanged() const { m_subjectName.clearChanged(); }

protected:
    AbstractPublicKey() = default;

private:
    const PublicKeyType m_keyType = 0;
    OptionalAttribute<qv::Buffer> m_subjectName;
};

// A key value with its own changed mark; the buffer wipes what it held.
class KeyValue
{
public:
    const qv::Buffer &get() const { return m_value; }
    void set(const qv::Buffer &value)
    {
        m_value = value;
        m_changed = true;
    }
    void load(const qv::Buffer &value) const { m_value = value; }
    // Wipes the value; the getter then answers an empty byte string.
    void wipe() const { m_value.clear(); }
    bool isChanged() const { return m_changed; }
    void clearChanged() const { m_changed = false; }

private:
    mutable qv::Buffer m_value;
    mutable bool m_changed = false;
};

} // namespace object
} // namespace app

#endif
