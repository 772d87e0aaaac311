#ifndef TARVOPKCS11_P11OBJECTSEARCHBASE_H
#define TARVOPKCS11_P11OBJECTSEARCHBASE_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Pkcs11Types.h"

namespace pkcs11
{

class P11Attribute;
class P11Object;

// The objects of a token or a session in one order, with the machinery of
// C_FindObjectsInit, C_FindObjects and C_FindObjectsFinal. The order is the
// container's: an object goes in at the end unless the container places it
// (a token follows the card), so that the same search meets the same
// objects first in every run; handles are random and say nothing of it.
//
// A search is a template object and the handle of the next object to
// examine. The container keeps one search of its own; a caller that needs a
// search per session holds a SearchState and passes it, and the same rules
// apply. The lock is plain: nothing that could come back into the container
// runs while it is held, so refreshObjects runs before it is taken.
class P11ObjectSearchBase
{
public:
    // Where a search stands among one container's objects: the place of
    // the next object to examine. The container keeps it up to date when it
    // gives its objects new places, so that it stays between the same
    // objects, and reads and writes it under its lock.
    struct Bookmark {
        std::uint64_t container = 0;
        std::uint64_t place = 0;
    };
    struct SearchState {
        // Empty while no search is active.
        std::shared_ptr<P11Object> searchTemplate;
        // The next object to examine; 0 when the search is exhausted.
        CK_OBJECT_HANDLE position = 0;
        // Where that object stood when the search reached it; shared with
        // the container walked.
        std::shared_ptr<Bookmark> bookmark;
        // When the object at the position has gone, go on with the object
        // after its place instead of ending: a search that other sessions'
        // removals must not cut short.
        bool resume = false;
    };

    P11ObjectSearchBase();
    P11ObjectSearchBase(const P11ObjectSearchBase &) = delete;
    P11ObjectSearchBase &operator=(const P11ObjectSearchBase &) = delete;
    virtual ~P11ObjectSearchBase();

    virtual void addObject(const std::shared_ptr<P11Object> &object) = 0;
    virtual void removeObject(const std::shared_ptr<P11Object> &object) = 0;
    // Brings the objects up to date when they are stale or when forced.
    virtual void refreshObjects(bool force) = 0;

    // A new search replaces any earlier one; a template the objects refuse
    // leaves no search active.
    void findObjectsInit(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
    // Writes up to ulMaxObjectCount handles of matching objects; with
    // hidePrivate, objects whose CKA_PRIVATE is true are passed over.
    void findObjects(CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount,
                     bool hidePrivate);
    void findObjectsFinal();

    // The same on a search the caller holds; the caller keeps one state
    // from running in two calls at once.
    void findObjectsInit(SearchState &state, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
    void findObjects(SearchState &state, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                     CK_ULONG_PTR pulObjectCount, bool hidePrivate);
    static void findObjectsFinal(SearchState &state);
    // Starts a search on the state with a template object already built
    // (one template shared by several containers).
    void startSearch(SearchState &state, const std::shared_ptr<P11Object> &searchTemplate) const;

    // Empty when no object has the handle.
    std::shared_ptr<P11Object> findObject(CK_OBJECT_HANDLE handle) const;
    // The first object in the container's order of the class whose card
    // name equals the name byte for byte; empty when there is none.
    std::shared_ptr<P11Object> findObjectByName(const std::string &cardName, CK_OBJECT_CLASS objectClass) const;

    std::size_t getObjectCount() const;

protected:
    // The container side of addObject and removeObject: an object of a
    // handle already held replaces it in its place, a new one goes in at
    // the end; an unknown object changes nothing.
    void insertObject(const std::shared_ptr<P11Object> &object);
    // The same, the object (held or not) standing right before `before`
    // from now on; at the end when `before` is null or not held.
    void placeObject(const std::shared_ptr<P11Object> &object, const P11Object *before);
    // The objects of `order` (held or not) stand in that order from now on,
    // each new one right after the one before it in `order` (the first at
    // the front); objects in order already keep their places, others keep
    // theirs relative to them.
    void arrangeObjects(const std::vector<std::shared_ptr<P11Object>> &order);
    void eraseObject(const std::shared_ptr<P11Object> &object);
    // Drops every object; the objects are released after the lock.
    void eraseAllObjects() noexcept;
    // The objects in order, taken under the lock.
    std::vector<std::shared_ptr<P11Object>> objectSnapshot() const;

private:
    struct ObjectEntry {
        std::uint64_t place;
        CK_OBJECT_HANDLE handle;
        std::shared_ptr<P11Object> object;
    };
    // Entries in ascending place order, one block of memory: a search walks
    // it front to back, and the next objects are known without touching the
    // current one. Places leave room between them, so that an object placed
    // between two others moves nobody; when there is none, every entry
    // takes a new place in the same order.
    using ObjectMap = std::vector<ObjectEntry>;

    static std::shared_ptr<P11Object> makeSearchTemplate(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
    // The first entry whose place is not below the place.
    ObjectMap::const_iterator lowerBound(std::uint64_t place) const;
    // The entry of the handle; end when none. The lock is held.
    ObjectMap::const_iterator entryOf(CK_OBJECT_HANDLE handle) const;
    // The lock is held for these.
    void startLocked(SearchState &state) const;
    // Notes the place of the state's next object in a bookmark of this
    // container.
    void markLocked(SearchState &state, std::uint64_t place) const;
    // The place a state's search goes on from when its next object has
    // gone; none when the bookmark is not this container's.
    bool bookmarkedPlace(const SearchState &state, std::uint64_t &place) const;
    // A place for an entry at the index (between the entries at index - 1
    // and index), after a renumbering when there is no room.
    std::uint64_t freePlace(std::size_t index);
    void renumber();
    // Enters an object that is not held at the index.
    void putAt(std::size_t index, const std::shared_ptr<P11Object> &object);
    // Takes the entry of the handle out, its object to `released`.
    void takeOut(CK_OBJECT_HANDLE handle, std::vector<std::shared_ptr<P11Object>> &released);
    // Runs one findObjects step on the state with the template's attributes;
    // the lock is held.
    void searchLocked(SearchState &state, const std::vector<std::shared_ptr<P11Attribute>> &wanted,
                      CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount,
                      bool hidePrivate);

    mutable std::mutex lock_;
    // Tells this container's bookmarks from others'.
    const std::uint64_t id_;
    ObjectMap objects_;
    // The bookmarks of searches that walked this container; expired ones
    // are dropped as the list grows.
    mutable std::vector<std::weak_ptr<Bookmark>> bookmarks_;
    mutable std::size_t pruneAt_ = 16;
    // The place of each entry's handle.
    std::unordered_map<CK_OBJECT_HANDLE, std::uint64_t> places_;
    SearchState search_;
};

} // namespace pkcs11

#endif
