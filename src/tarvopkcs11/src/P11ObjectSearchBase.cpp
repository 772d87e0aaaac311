#include "P11ObjectSearchBase.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "P11Exception.h"
#include "P11Object.h"

namespace pkcs11
{

namespace
{

std::uint64_t nextContainerId()
{
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

} // namespace

P11ObjectSearchBase::P11ObjectSearchBase() : id_(nextContainerId()) {}

P11ObjectSearchBase::~P11ObjectSearchBase() = default;

std::shared_ptr<P11Object> P11ObjectSearchBase::makeSearchTemplate(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    // Templates never become objects a caller can name: no handle.
    auto searchTemplate = std::make_shared<P11Object>(P11Object::WithoutHandle());
    if (ulCount > 0)
        searchTemplate->setSearchAttributes(pTemplate, ulCount);
    return searchTemplate;
}

void P11ObjectSearchBase::findObjectsInit(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    if (pTemplate == nullptr && ulCount > 0)
        P11_THROW(CKR_ARGUMENTS_BAD);
    refreshObjects(false);
    std::shared_ptr<P11Object> searchTemplate;
    try {
        searchTemplate = makeSearchTemplate(pTemplate, ulCount);
    } catch (...) {
        std::lock_guard<std::mutex> guard(lock_);
        search_.searchTemplate.reset();
        throw;
    }
    std::lock_guard<std::mutex> guard(lock_);
    startLocked(search_);
    search_.searchTemplate = std::move(searchTemplate);
}

void P11ObjectSearchBase::findObjectsInit(SearchState &state, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    if (pTemplate == nullptr && ulCount > 0)
        P11_THROW(CKR_ARGUMENTS_BAD);
    refreshObjects(false);
    std::shared_ptr<P11Object> searchTemplate;
    try {
        searchTemplate = makeSearchTemplate(pTemplate, ulCount);
    } catch (...) {
        state.searchTemplate.reset();
        throw;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        startLocked(state);
    }
    state.searchTemplate = std::move(searchTemplate);
}

namespace
{

// The room an object at the end takes; places between two objects halve
// it.
constexpr std::uint64_t kPlaceStep = std::uint64_t(1) << 20;

// Below this many objects the walk stays in the caches and prefetching
// would only add work.
constexpr std::size_t kPrefetchFrom = 512;
// How many objects ahead an object, then what its hints point at, are
// asked for.
constexpr std::ptrdiff_t kObjectDistance = 16;
constexpr std::ptrdiff_t kHintDistance = 8;

void checkFindArguments(CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount)
{
    if (ulMaxObjectCount == 0 || phObject == nullptr || pulObjectCount == nullptr)
        P11_THROW(CKR_ARGUMENTS_BAD);
}

} // namespace

void P11ObjectSearchBase::findObjects(CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                                      CK_ULONG_PTR pulObjectCount, bool hidePrivate)
{
    checkFindArguments(phObject, ulMaxObjectCount, pulObjectCount);
    std::lock_guard<std::mutex> guard(lock_);
    if (!search_.searchTemplate)
        P11_THROW(CKR_OPERATION_NOT_INITIALIZED);
    // Taken once for the whole walk; the attributes stay alive whatever
    // happens to the field.
    const P11Object::AttributeList wanted = search_.searchTemplate->getAttributeList();
    searchLocked(search_, wanted, phObject, ulMaxObjectCount, pulObjectCount, hidePrivate);
}

void P11ObjectSearchBase::findObjects(SearchState &state, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                                      CK_ULONG_PTR pulObjectCount, bool hidePrivate)
{
    checkFindArguments(phObject, ulMaxObjectCount, pulObjectCount);
    if (!state.searchTemplate)
        P11_THROW(CKR_OPERATION_NOT_INITIALIZED);
    const P11Object::AttributeList wanted = state.searchTemplate->getAttributeList();
    std::lock_guard<std::mutex> guard(lock_);
    searchLocked(state, wanted, phObject, ulMaxObjectCount, pulObjectCount, hidePrivate);
}

P11ObjectSearchBase::ObjectMap::const_iterator P11ObjectSearchBase::lowerBound(std::uint64_t place) const
{
    return std::lower_bound(objects_.begin(), objects_.end(), place,
                            [](const ObjectEntry &entry, std::uint64_t wanted) { return entry.place < wanted; });
}

P11ObjectSearchBase::ObjectMap::const_iterator P11ObjectSearchBase::entryOf(CK_OBJECT_HANDLE handle) const
{
    const auto held = places_.find(handle);
    if (held == places_.end())
        return objects_.end();
    return lowerBound(held->second);
}

void P11ObjectSearchBase::startLocked(SearchState &state) const
{
    state.position = objects_.empty() ? 0 : objects_.front().handle;
    markLocked(state, objects_.empty() ? 0 : objects_.front().place);
}

void P11ObjectSearchBase::markLocked(SearchState &state, std::uint64_t place) const
{
    if (state.bookmark && state.bookmark->container == id_) {
        state.bookmark->place = place;
        return;
    }
    auto bookmark = std::make_shared<Bookmark>(Bookmark{id_, place});
    if (bookmarks_.size() >= pruneAt_) {
        bookmarks_.erase(std::remove_if(bookmarks_.begin(), bookmarks_.end(),
                                        [](const std::weak_ptr<Bookmark> &held) { return held.expired(); }),
                         bookmarks_.end());
        pruneAt_ = std::max<std::size_t>(16, 2 * bookmarks_.size());
    }
    bookmarks_.push_back(bookmark);
    state.bookmark = std::move(bookmark);
}

bool P11ObjectSearchBase::bookmarkedPlace(const SearchState &state, std::uint64_t &place) const
{
    if (!state.bookmark || state.bookmark->container != id_)
        return false;
    place = state.bookmark->place;
    return true;
}

void P11ObjectSearchBase::searchLocked(SearchState &state, const std::vector<std::shared_ptr<P11Attribute>> &wanted,
                                       CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                                       CK_ULONG_PTR pulObjectCount, bool hidePrivate)
{
    *pulObjectCount = 0;
    if (objects_.empty())
        return;
    // Only the exact position continues the search: when that object has
    // gone, so has the place in the walk, unless the search resumes after
    // where it stood.
    ObjectMap::const_iterator it = objects_.cend();
    std::uint64_t place = 0;
    if (state.position != 0) {
        it = entryOf(state.position);
        if (it == objects_.end() && state.resume && bookmarkedPlace(state, place))
            it = lowerBound(place);
    }
    CK_ULONG count = 0;
    if (objects_.size() < kPrefetchFrom) {
        for (; it != objects_.end() && count < ulMaxObjectCount; ++it) {
            if (it->object->isFoundBy(wanted, hidePrivate))
                phObject[count++] = it->handle;
        }
    } else {
        // Objects in handle order lie scattered over the heap, and checking
        // one follows pointers from the object to its slots to an attribute
        // to its bytes, each a cache miss once the objects outgrow the
        // caches. The object and then what its hints point at are asked for
        // some objects ahead, so that the misses of several objects are
        // under way at once instead of one after another.
        for (; it != objects_.end() && count < ulMaxObjectCount; ++it) {
            const auto ahead = objects_.end() - it;
            if (ahead > kObjectDistance)
                (it + kObjectDistance)->object->prefetchObject();
            if (ahead > kHintDistance)
                (it + kHintDistance)->object->prefetchForSearch(hidePrivate);
            if (it->object->isFoundBy(wanted, hidePrivate))
                phObject[count++] = it->handle;
        }
    }
    *pulObjectCount = count;
    state.position = it == objects_.end() ? 0 : it->handle;
    if (it != objects_.end())
        markLocked(state, it->place);
}

void P11ObjectSearchBase::findObjectsFinal()
{
    // Under the lock like every other touch of the container's own search,
    // so that a final in one thread and a find in another do not race.
    std::lock_guard<std::mutex> guard(lock_);
    search_.searchTemplate.reset();
}

void P11ObjectSearchBase::findObjectsFinal(SearchState &state)
{
    state.searchTemplate.reset();
}

void P11ObjectSearchBase::startSearch(SearchState &state, const std::shared_ptr<P11Object> &searchTemplate) const
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        startLocked(state);
    }
    state.searchTemplate = searchTemplate;
}

std::shared_ptr<P11Object> P11ObjectSearchBase::findObject(CK_OBJECT_HANDLE handle) const
{
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = entryOf(handle);
    return it == objects_.end() ? nullptr : it->object;
}

std::shared_ptr<P11Object> P11ObjectSearchBase::findObjectByName(const std::string &cardName,
                                                                 CK_OBJECT_CLASS objectClass) const
{
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto &entry : objects_) {
        const P11Object &object = *entry.object;
        if (object.getObjectClass() == objectClass && object.getCardName() == cardName)
            return entry.object;
    }
    return nullptr;
}

std::size_t P11ObjectSearchBase::getObjectCount() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return objects_.size();
}

namespace
{

void checkInsertable(const std::shared_ptr<P11Object> &object)
{
    // Handle 0 marks an exhausted search, so no object may hold it.
    if (!object || object->getHandle() == CK_INVALID_HANDLE)
        P11_THROW(CKR_ARGUMENTS_BAD);
}

} // namespace

void P11ObjectSearchBase::renumber()
{
    // Every bookmark moves with the first object at or after its place, so
    // that a search whose next object has gone goes on between the same
    // objects as before: the objects it met stay behind it.
    std::vector<std::shared_ptr<Bookmark>> marks;
    marks.reserve(bookmarks_.size());
    for (const auto &held : bookmarks_)
        if (auto mark = held.lock())
            marks.push_back(std::move(mark));
    bookmarks_.erase(std::remove_if(bookmarks_.begin(), bookmarks_.end(),
                                    [](const std::weak_ptr<Bookmark> &held) { return held.expired(); }),
                     bookmarks_.end());
    std::sort(marks.begin(), marks.end(), [](const auto &a, const auto &b) { return a->place < b->place; });
    auto mark = marks.begin();
    std::uint64_t place = 0;
    for (ObjectEntry &entry : objects_) {
        place += kPlaceStep;
        for (; mark != marks.end() && (*mark)->place <= entry.place; ++mark)
            (*mark)->place = place;
        entry.place = place;
        places_[entry.handle] = place;
    }
    // Past the last object: before any that comes after it.
    for (; mark != marks.end(); ++mark)
        (*mark)->place = place + 1;
}

std::uint64_t P11ObjectSearchBase::freePlace(std::size_t index)
{
    for (;;) {
        const std::uint64_t low = index == 0 ? 0 : objects_[index - 1].place;
        if (index == objects_.size())
            return low + kPlaceStep;
        const std::uint64_t high = objects_[index].place;
        if (high - low >= 2)
            return low + (high - low) / 2;
        renumber();
    }
}

void P11ObjectSearchBase::putAt(std::size_t index, const std::shared_ptr<P11Object> &object)
{
    // Both take the object or neither does.
    const std::uint64_t place = freePlace(index);
    const auto noted = places_.emplace(object->getHandle(), place).first;
    try {
        objects_.insert(objects_.begin() + static_cast<std::ptrdiff_t>(index),
                        ObjectEntry{place, object->getHandle(), object});
    } catch (...) {
        places_.erase(noted);
        throw;
    }
}

void P11ObjectSearchBase::takeOut(CK_OBJECT_HANDLE handle, std::vector<std::shared_ptr<P11Object>> &released)
{
    const auto it = entryOf(handle);
    if (it == objects_.end())
        return;
    const auto at = objects_.begin() + (it - objects_.cbegin());
    released.push_back(std::move(at->object));
    objects_.erase(at);
    places_.erase(handle);
}

void P11ObjectSearchBase::insertObject(const std::shared_ptr<P11Object> &object)
{
    checkInsertable(object);
    // A replaced object is released after the lock, like an erased one.
    std::shared_ptr<P11Object> replaced = object;
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = entryOf(object->getHandle());
    if (it != objects_.end())
        objects_[static_cast<std::size_t>(it - objects_.cbegin())].object.swap(replaced);
    else
        putAt(objects_.size(), object);
}

void P11ObjectSearchBase::placeObject(const std::shared_ptr<P11Object> &object, const P11Object *before)
{
    checkInsertable(object);
    std::vector<std::shared_ptr<P11Object>> released;
    std::lock_guard<std::mutex> guard(lock_);
    released.reserve(1);
    takeOut(object->getHandle(), released);
    const auto next = before ? entryOf(before->getHandle()) : objects_.cend();
    putAt(static_cast<std::size_t>(next - objects_.cbegin()), object);
}

void P11ObjectSearchBase::arrangeObjects(const std::vector<std::shared_ptr<P11Object>> &order)
{
    for (const auto &object : order)
        checkInsertable(object);
    std::vector<std::shared_ptr<P11Object>> released;
    std::lock_guard<std::mutex> guard(lock_);
    released.reserve(order.size());
    // The handle of the object last placed; 0 before the first.
    CK_OBJECT_HANDLE last = CK_INVALID_HANDLE;
    for (const auto &object : order) {
        const CK_OBJECT_HANDLE handle = object->getHandle();
        if (handle == last)
            continue;
        const auto held = entryOf(handle);
        const auto previous = last == CK_INVALID_HANDLE ? objects_.cend() : entryOf(last);
        if (held != objects_.end() && (previous == objects_.end() || held->place > previous->place)) {
            // In order already: it keeps its place.
            auto &entry = objects_[static_cast<std::size_t>(held - objects_.cbegin())];
            if (entry.object != object) {
                released.push_back(std::move(entry.object));
                entry.object = object;
            }
            last = handle;
            continue;
        }
        takeOut(handle, released);
        const auto after = last == CK_INVALID_HANDLE ? objects_.cend() : entryOf(last);
        putAt(after == objects_.end() ? 0 : static_cast<std::size_t>(after - objects_.cbegin()) + 1, object);
        last = handle;
    }
}

void P11ObjectSearchBase::eraseObject(const std::shared_ptr<P11Object> &object)
{
    if (!object)
        return;
    // Released after the lock: an object's destructor gives its handle back
    // to the generator, which has a lock of its own.
    std::shared_ptr<P11Object> released;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto it = entryOf(object->getHandle());
        if (it == objects_.end() || it->object != object)
            return;
        const auto at = objects_.begin() + (it - objects_.cbegin());
        released = std::move(at->object);
        objects_.erase(at);
        places_.erase(object->getHandle());
    }
}

void P11ObjectSearchBase::eraseAllObjects() noexcept
{
    ObjectMap released;
    {
        std::lock_guard<std::mutex> guard(lock_);
        released.swap(objects_);
        places_.clear();
    }
}

std::vector<std::shared_ptr<P11Object>> P11ObjectSearchBase::objectSnapshot() const
{
    std::vector<std::shared_ptr<P11Object>> objects;
    std::lock_guard<std::mutex> guard(lock_);
    objects.reserve(objects_.size());
    for (const auto &entry : objects_)
        objects.push_back(entry.object);
    return objects;
}

} // namespace pkcs11
