#ifndef ISOTEST_DIRECTORYCARD_H
#define ISOTEST_DIRECTORYCARD_H

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/optional.hpp>

#include "isotest/FakeObjects.h"

namespace isotest
{

// A card's data-object directory as an application plug-in keeps it: a
// written object's record is stored where it stands (a new one at the end),
// a deleted one taken out. A pull reads copies of the records, as a new
// reading of the card would. `beforeWrite` and `beforeDelete` see each
// record about to be written or deleted (as the object holds it) and may
// throw: the card then keeps what it had.
class DirectoryCard : public FakeApplication
{
public:
    void writeCardObject(card::IChannel &channel, const app::object::ICardObject &object) const override
    {
        const auto *dataObject = dynamic_cast<const FakeDataObject *>(&object);
        // A copy: the hook may take itself away.
        if (const auto hook = dataObject ? beforeWrite : nullptr)
            hook(*dataObject);
        FakeApplication::writeCardObject(channel, object);
        if (!dataObject)
            return;
        for (Record &record : records)
            if (record.live == &object) {
                record.stored = *dataObject;
                return;
            }
        records.push_back(Record{&object, *dataObject});
    }
    void deleteCardObject(card::IChannel &channel, const app::object::ICardObject &object) const override
    {
        const auto *dataObject = dynamic_cast<const FakeDataObject *>(&object);
        if (const auto hook = dataObject ? beforeDelete : nullptr)
            hook(*dataObject);
        FakeApplication::deleteCardObject(channel, object);
        records.erase(std::remove_if(records.begin(), records.end(),
                                     [&](const Record &record) { return record.live == &object; }),
                      records.end());
    }
    // A record as an older module wrote it: no kept name, unless given.
    void put(const boost::optional<std::string> &label, const std::string &value, unsigned char flags = 0,
             const std::string &kept = std::string())
    {
        FakeDataObject object;
        object.label = label;
        object.flags = flags;
        object.value = bytes(value);
        object.id = bytes(kept);
        records.push_back(Record{nullptr, object});
    }
    void pull()
    {
        dataObjects.clear();
        for (Record &record : records) {
            auto object = boost::make_shared<FakeDataObject>(record.stored);
            record.live = object.get();
            dataObjects.push_back(object);
        }
    }

    struct Record {
        const app::object::ICardObject *live;
        FakeDataObject stored;
    };
    mutable std::vector<Record> records;
    std::function<void(const FakeDataObject &)> beforeWrite, beforeDelete;
};

} // namespace isotest

#endif
