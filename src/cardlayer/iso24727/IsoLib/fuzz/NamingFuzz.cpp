// The naming of data objects over a card directory written partly in the
// older form (no kept names, labels shared or empty, kept names that look
// like places): the input picks the card's records, then creates, value
// writes, renames, deletes, readings of the card anew and card calls that
// fail (a refusal, a full card, a lost channel, the host's memory), in any
// order. After every step each object on the card is listed once, the
// service holds what the card holds (a new reading lists every object
// under the same name with the same value and record), a new object is
// listed under the name it was created with, and no other object's name
// changes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "ISO24727_ASN1/OSSC.h"
#include "app/ApplicationException.h"
#include "card/CardException.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/application/CardApplication.h"
#include "iso24727/application/DataSets.h"
#include "isotest/DirectoryCard.h"
#include "isotest/NullChannel.h"

using iso24727::application::CardApplication;
using iso24727::application::DataObjectDS;
using iso24727::application::IDataSet;
using isotest::bytes;
using isotest::DirectoryCard;

namespace
{

class Input
{
public:
    Input(const std::uint8_t *data, std::size_t size) : m_data(data), m_size(size) {}
    bool done() const { return m_at >= m_size; }
    unsigned byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    template <std::size_t N> const char *pick(const char *const (&choices)[N]) { return choices[byte() % N]; }

private:
    const std::uint8_t *m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

// Names and labels that meet each other: places, a place with a further
// number, the service's own label, none at all.
const char *const kNames[] = {
    "", "a", "dup", "0000000001", "0000000002", "0000000003", "0000000002.1", "container_names", "tarv_1"};
const char *const kLabels[] = {"", "a", "dup", "0000000001", "0000000003", "container_names", "renamed"};

// Where a value is listed: data set and name.
using Listing = std::map<std::string, std::pair<std::string, std::string>>;

[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "naming fuzz: %s\n", what.c_str());
    std::abort();
}

boost::shared_ptr<IDataSet> setNamed(const std::vector<boost::shared_ptr<IDataSet>> &sets, const std::string &name)
{
    for (const auto &set : sets)
        if (set->getName() == name)
            return set;
    fail("no data set " + name);
}

// An attribute record: its label, the rest as text.
struct Record {
    boost::optional<std::string> label;
    std::string rest;
};
// Each listed value's record.
using Records = std::map<std::string, Record>;

Record recordOf(const qv::Buffer &bytes)
{
    ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
    asn1_PKCS11_ATTRIBUTES_t *decoded = nullptr;
    if (context.decode(ISO24727_ASN1::pkcs11Attributes_PDU, bytes.data(), bytes.size(), decoded) != 0 || !decoded)
        fail("a record that does not decode: " + bytes.toHex(""));
    const auto octets = [](const OCTET_STRING_t *value) {
        return value ? std::string(reinterpret_cast<const char *>(value->buf), static_cast<std::size_t>(value->size))
                     : std::string("(none)");
    };
    const auto flag = [](const BOOLEAN_t *value) { return value ? (*value ? "1" : "0") : "-"; };
    Record record;
    if (decoded->label)
        record.label = octets(decoded->label);
    record.rest = std::string("private ") + flag(decoded->Private) + ", modifiable " + flag(decoded->modifiable) +
                  ", application " + octets(decoded->application);
    return record;
}

std::string describe(const Record &record)
{
    return "label " + (record.label ? "\"" + *record.label + "\"" : std::string("(none)")) + ", " + record.rest;
}

// The service holds what the card holds, but for one thing: a plug-in's
// object cannot drop a label once it has one, so a refused write that
// labelled an object without one leaves that label in the service (never
// the service's own, which is refused before anything changes).
bool holdsWhatTheCardHolds(const Record &service, const Record &card)
{
    if (service.rest != card.rest)
        return false;
    if (card.label)
        return service.label == card.label;
    return !service.label || *service.label != "container_names";
}

// Every listed name read, with its record: a name listed twice, a value
// listed twice or an unreadable name fails the run.
Listing listing(const std::vector<boost::shared_ptr<IDataSet>> &sets, card::IChannel &channel,
                Records *records = nullptr)
{
    Listing listed;
    for (const char *setName : {"public_data", "private_data"}) {
        std::set<std::string> names;
        for (const std::string &name : setNamed(sets, setName)->getDSIList(channel)) {
            if (!names.insert(name).second)
                fail(std::string(setName) + " lists \"" + name + "\" twice");
            qv::Buffer value;
            try {
                value = setNamed(sets, setName)->readDSI(channel, name);
            } catch (const iso24727::FrameworkException &e) {
                fail(std::string(setName) + " \"" + name + "\" unreadable: code " + std::to_string(e.code));
            }
            const std::string text(value.begin(), value.end());
            if (!listed.emplace(text, std::make_pair(std::string(setName), name)).second)
                fail("value \"" + text + "\" listed twice");
            if (records) {
                try {
                    (*records)[text] =
                        recordOf(setNamed(sets, std::string(setName) + "_attributes")->readDSI(channel, name));
                } catch (const iso24727::FrameworkException &e) {
                    fail(std::string(setName) + " \"" + name + "\" has no record: code " + std::to_string(e.code));
                }
            }
        }
    }
    return listed;
}

std::string describe(const Listing &listed)
{
    std::string text;
    for (const auto &entry : listed)
        text += " " + entry.first + "=" + entry.second.first + "/" + entry.second.second;
    return text;
}

// A card call that fails: the kind and how many calls pass first.
void arm(DirectoryCard &card, unsigned kind, unsigned passing)
{
    auto left = std::make_shared<unsigned>(passing);
    const std::function<void(const isotest::FakeDataObject &)> failing = [&card, kind,
                                                                          left](const isotest::FakeDataObject &) {
        if ((*left)-- != 0)
            return;
        card.beforeWrite = nullptr;
        card.beforeDelete = nullptr;
        switch (kind % 6) {
        case 0:
            BOOST_THROW_EXCEPTION(card::CardException() << card::tag_status_code(0x6982));
        case 1:
            BOOST_THROW_EXCEPTION(app::ApplicationException() << app::tag_error_text("refused"));
        case 2:
            BOOST_THROW_EXCEPTION(app::OutOfMemoryException() << app::tag_error_text("no room"));
        case 3:
            BOOST_THROW_EXCEPTION(card::ChannelException());
        case 4:
            throw std::bad_alloc();
        default:
            throw std::logic_error("another failure");
        }
    };
    card.beforeWrite = failing;
    card.beforeDelete = failing;
}

struct Run {
    boost::shared_ptr<DirectoryCard> card = boost::make_shared<DirectoryCard>();
    isotest::NullChannel channel;
    boost::shared_ptr<CardApplication> application;
    std::vector<boost::shared_ptr<IDataSet>> sets;
    Listing expected;
    unsigned values = 0;

    void read()
    {
        card->pull();
        application = boost::make_shared<CardApplication>(card);
        sets = application->getDataSets(channel);
    }
    // What a new reading of the card as it stands lists, the service's
    // objects untouched.
    Listing fresh(Records &records)
    {
        auto copy = boost::make_shared<DirectoryCard>();
        for (const auto &record : card->records)
            copy->records.push_back(DirectoryCard::Record{nullptr, record.stored});
        copy->pull();
        return listing(boost::make_shared<CardApplication>(copy)->getDataSets(channel), channel, &records);
    }
    // The values listed now, in a stable order, for picking one.
    const std::pair<const std::string, std::pair<std::string, std::string>> *target(unsigned choice) const
    {
        if (expected.empty())
            return nullptr;
        auto it = expected.begin();
        std::advance(it, static_cast<long>(choice % expected.size()));
        return &*it;
    }
    void check(const char *step)
    {
        Records held, stored;
        const Listing now = listing(sets, channel, &held);
        if (now != expected)
            fail(std::string(step) + ": listed" + describe(now) + ", expected" + describe(expected));
        const Listing again = fresh(stored);
        if (again != now)
            fail(std::string(step) + ": a new reading lists" + describe(again) + ", the service" + describe(now));
        for (const auto &record : held)
            if (!holdsWhatTheCardHolds(record.second, stored[record.first]))
                fail(std::string(step) + ": the record of \"" + record.first + "\" is " +
                     describe(stored[record.first]) + " on the card, " + describe(record.second) + " in the service");
        std::size_t flagged = 0;
        for (const auto &record : card->records)
            flagged += record.stored.flags ? 1 : 0;
        if (again.size() != flagged)
            fail(std::string(step) + ": " + std::to_string(flagged) + " objects on the card, " +
                 std::to_string(again.size()) + " listed");
    }
};

// Runs a step; false when it failed in one of the ways a card call may.
bool succeeded(const std::function<void()> &step)
{
    try {
        step();
        return true;
    } catch (const iso24727::FrameworkException &) {
    } catch (const card::ChannelException &) {
    } catch (const std::bad_alloc &) {
    } catch (const std::logic_error &) {
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Input in(data, size);
    Run run;
    // The card as an older module left it, with some kept names beside.
    const unsigned records = in.byte() % 7;
    for (unsigned i = 0; i < records; ++i) {
        const unsigned shape = in.byte();
        boost::optional<std::string> label;
        if (shape % 5 != 0)
            label = std::string(kLabels[(shape / 5) % 5]);
        const unsigned char flags = (shape & 0x40) ? 0x02 : 0;
        const unsigned kept = in.byte() % 8;
        run.card->put(label, "r" + std::to_string(i), flags, kept < 4 ? std::string() : std::string(kNames[kept - 3]));
        if ((shape & 0x80) && (shape & 0x20))
            run.card->records.back().stored.flags = boost::none;
    }
    run.read();
    run.expected = listing(run.sets, run.channel);
    run.check("the first reading");

    for (unsigned steps = 0; !in.done() && steps < 64; ++steps) {
        const unsigned op = in.byte() % 6;
        switch (op) {
        case 0: {
            const unsigned choice = in.byte();
            const std::string setName = (choice & 1) ? "private_data" : "public_data";
            const std::string name = kNames[(choice >> 1) % (sizeof kNames / sizeof *kNames)];
            const std::string value = "n" + std::to_string(run.values++);
            if (succeeded([&] { setNamed(run.sets, setName)->createDSI(run.channel, name, bytes(value)); }))
                run.expected[value] = std::make_pair(setName, name);
            run.check("create");
            break;
        }
        case 1: {
            const auto *target = run.target(in.byte());
            if (!target)
                break;
            const auto where = target->second;
            const std::string old = target->first, value = "w" + std::to_string(run.values++);
            if (succeeded(
                    [&] { setNamed(run.sets, where.first)->writeDSI(run.channel, where.second, bytes(value)); })) {
                run.expected.erase(old);
                run.expected[value] = where;
            }
            run.check("value write");
            break;
        }
        case 2: {
            const auto *target = run.target(in.byte());
            const char *label = in.pick(kLabels);
            if (!target)
                break;
            const auto where = target->second;
            isotest::FakeDataObject model;
            model.label = std::string(label);
            const auto container = boost::dynamic_pointer_cast<DataObjectDS>(setNamed(run.sets, where.first));
            succeeded([&] {
                setNamed(run.sets, where.first + "_attributes")
                    ->writeDSI(run.channel, where.second, container->getContainer()->getAttributes(model));
            });
            run.check("rename");
            break;
        }
        case 3: {
            const auto *target = run.target(in.byte());
            if (!target)
                break;
            const auto where = target->second;
            const std::string value = target->first;
            if (succeeded([&] { setNamed(run.sets, where.first)->deleteDSI(run.channel, where.second); }))
                run.expected.erase(value);
            run.check("delete");
            break;
        }
        case 4:
            run.read();
            run.check("a new reading");
            break;
        default: {
            const unsigned kind = in.byte();
            arm(*run.card, kind, in.byte() % 4);
            break;
        }
        }
    }
    return 0;
}
