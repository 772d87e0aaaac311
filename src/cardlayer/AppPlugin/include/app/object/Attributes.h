#ifndef APP_OBJECT_ATTRIBUTES_H
#define APP_OBJECT_ATTRIBUTES_H

#include <cstdint>

#include <boost/optional.hpp>

#include "qv/Buffer.h"

// The three forms in which card objects keep their attributes. Each carries
// a changed mark: the setters set it (also for an unchanged value), a
// decoder stores without it, and the object's write clears it once the card
// holds what the attribute carries. write and read are const operations of
// the objects, so what they touch is mutable here.
namespace app
{
namespace object
{

// Absent until a value is set or decoded.
template <class T> class OptionalAttribute
{
public:
    const boost::optional<T> &get() const { return m_value; }
    // The setter's store: marks the attribute.
    void set(const T &value)
    {
        m_value = value;
        m_changed = true;
    }
    // The decoder's store: no mark.
    void load(const T &value) { m_value = value; }
    bool isChanged() const { return m_changed; }
    void clearChanged() const { m_changed = false; }

private:
    boost::optional<T> m_value;
    mutable bool m_changed = false;
};

// The value while it is present, the default otherwise.
template <class T> class DefaultedAttribute
{
public:
    explicit DefaultedAttribute(const T &defaultValue = T()) : m_value(defaultValue), m_default(defaultValue) {}

    const T &get() const { return m_present ? m_value : m_default; }
    const T &getDefault() const { return m_default; }
    bool isPresent() const { return m_present; }
    void set(const T &value)
    {
        load(value);
        m_changed = true;
    }
    void load(const T &value)
    {
        m_value = value;
        m_present = true;
    }
    bool isChanged() const { return m_changed; }
    void clearChanged() const { m_changed = false; }

private:
    T m_value;
    T m_default;
    bool m_present = false;
    mutable bool m_changed = false;
};

// The content of an object's value file and the length the card holds,
// which tells write whether the file must be created anew. read stores the
// content it fetched, hence the const loader.
class ValueAttribute
{
public:
    const qv::Buffer &get() const { return m_content; }
    void set(const qv::Buffer &content)
    {
        m_content = content;
        m_changed = true;
    }
    void load(const qv::Buffer &content) const { m_content = content; }
    std::uint64_t getPreviousLength() const { return m_previousLength; }
    void setPreviousLength(std::uint64_t length) const { m_previousLength = length; }
    bool isChanged() const { return m_changed; }
    void clearChanged() const { m_changed = false; }

private:
    mutable std::uint64_t m_previousLength = 0;
    mutable qv::Buffer m_content;
    mutable bool m_changed = false;
};

} // namespace object
} // namespace app

#endif
