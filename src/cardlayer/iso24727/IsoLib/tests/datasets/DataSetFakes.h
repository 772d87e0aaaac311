/*
 * Helpers for data set tests: a fake application that stores values in memory, and tools to
 * provoke exceptions and compare what came of them. A test hands one of the throwing functions to
 * a failure hook of the fake, runs the code under test inside raisedBy, and compares the returned
 * Raised with an expected one built by the small factory functions. The counters and the stored
 * map stay public, so a test can check both how often the repository was called and what it now
 * holds.
 */
#ifndef ISOLIB_TESTS_DATASETS_DATASETFAKES_H
#define ISOLIB_TESTS_DATASETS_DATASETFAKES_H

#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>

#include <boost/exception/get_error_info.hpp>
#include <boost/throw_exception.hpp>
#include <gtest/gtest.h>

#include "app/ApplicationException.h"
#include "card/CardException.h"
#include "iso24727/FrameworkException.h"
#include "isotest/FakeObjects.h"
#include "isotest/NullChannel.h"

namespace datasettest
{

using isotest::bytes;

// An application whose repository behaves as a card: what is written is
// kept per object and read back into empty data objects; every read, write
// and delete is counted, and the test may make the next one fail.
class StoringApplication : public isotest::FakeApplication
{
public:
    void readCardObject(card::IChannel &channel, app::object::ICardObject &object) const override
    {
        FakeApplication::readCardObject(channel, object);
        ++reads;
        // Runs after the counter and before the map is touched: a failed read still counts, but
        // leaves the object as it was.
        fail(readFailure);
        // Lookup is by the object's address, so another instance with equal content finds nothing
        // and is returned unchanged, without an error.
        const auto found = card.find(&object);
        if (found == card.end())
            return;
        if (auto *dataObject = dynamic_cast<app::object::IDataObject *>(&object))
            dataObject->setValue(found->second);
        else if (auto *certificate = dynamic_cast<app::object::ICertificate *>(&object))
            certificate->setValue(found->second);
    }
    void writeCardObject(card::IChannel &channel, const app::object::ICardObject &object) const override
    {
        FakeApplication::writeCardObject(channel, object);
        ++writes;
        // Throws before the map is changed, so a failed write keeps the value stored earlier.
        fail(writeFailure);
        if (const auto *dataObject = dynamic_cast<const app::object::IDataObject *>(&object))
            card[&object] = dataObject->getValue();
        else if (const auto *certificate = dynamic_cast<const app::object::ICertificate *>(&object))
            card[&object] = certificate->getValue();
    }
    void deleteCardObject(card::IChannel &channel, const app::object::ICardObject &object) const override
    {
        FakeApplication::deleteCardObject(channel, object);
        ++deletes;
        fail(deleteFailure);
        card.erase(&object);
    }

    // Mutable, like the counters and hooks below, because the overridden repository methods are
    // const.
    mutable std::map<const app::object::ICardObject *, qv::Buffer> card;
    mutable int reads = 0, writes = 0, deletes = 0;
    mutable std::function<void()> readFailure, writeFailure, deleteFailure;

private:
    static void fail(std::function<void()> &failure)
    {
        if (failure) {
            // The hook is cleared before it is called, since a throwing call would skip anything
            // after it; thus it fires once and a retry succeeds.
            auto pending = failure;
            failure = nullptr;
            pending();
        }
    }
};

// Outcome of a call in comparable form. hasCause keeps a missing cause apart from an empty one.
struct Raised {
    int code = -1;
    std::string cause;
    bool hasCause = false;
    // Marked as the card's memory (no room for what was to be stored).
    bool cardMemory = false;
    bool operator==(const Raised &other) const
    {
        return code == other.code && cause == other.cause && hasCause == other.hasCause &&
               cardMemory == other.cardMemory;
    }
};

inline Raised withCause(int code, const std::string &cause)
{
    // cardMemory keeps its default of false, so this never equals cardMemoryFull, even with code 7
    // and the same cause.
    return Raised{code, cause, true};
}
inline Raised codeOnly(int code)
{
    return Raised{code, std::string(), false};
}
inline Raised none()
{
    return Raised{0, std::string(), false};
}
// Code 7 for a card without room, with its cause.
inline Raised cardMemoryFull(const std::string &cause)
{
    return Raised{7, cause, true, true};
}

inline std::ostream &operator<<(std::ostream &out, const Raised &raised)
{
    // For example, cardMemoryFull("no room") prints as 7 "no room" (the card's memory), and
    // codeOnly(10) as 10 (no cause).
    return out << raised.code << (raised.hasCause ? " \"" + raised.cause + "\"" : std::string(" (no cause)"))
               << (raised.cardMemory ? " (the card's memory)" : "");
}

// What the call raised; code 0 when it returned.
inline Raised raisedBy(const std::function<void()> &call)
{
    try {
        call();
    } catch (const iso24727::FrameworkException &e) {
        // Only framework exceptions are turned into a result; an exception of an unrelated type
        // passes through to the caller.
        Raised raised;
        raised.code = e.code;
        // Yields a null pointer when no cause was attached, which leaves hasCause false.
        if (const auto cause = boost::get_error_info<iso24727::tag_cause>(e)) {
            raised.hasCause = true;
            raised.cause = *cause;
        }
        if (const bool *cardMemory = boost::get_error_info<iso24727::tag_card_memory>(e))
            raised.cardMemory = *cardMemory;
        return raised;
    }
    return none();
}

// This and the next three functions match the hooks' signature, so they can be assigned to them
// directly.
inline void throwApplication()
{
    BOOST_THROW_EXCEPTION(app::ApplicationException() << app::tag_error_text("refused by the application"));
}
inline void throwOutOfMemory()
{
    BOOST_THROW_EXCEPTION(app::OutOfMemoryException() << app::tag_error_text("no room"));
}
inline void throwNotSupported()
{
    BOOST_THROW_EXCEPTION(app::OperationNotSupportedException() << app::tag_error_text("cannot"));
}
inline void throwCard()
{
    BOOST_THROW_EXCEPTION(card::CardException() << card::tag_error_text("card said no"));
}

// A test certificate made by make_certs.sh.
inline qv::Buffer certificateFile(const std::string &name)
{
    std::ifstream in(std::string(DATASET_CERTS) + "/" + name + ".der", std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Records a failure without stopping the test: an unreadable file still yields an empty buffer
    // to the caller.
    EXPECT_FALSE(content.empty()) << name;
    return bytes(content);
}

} // namespace datasettest

#endif
