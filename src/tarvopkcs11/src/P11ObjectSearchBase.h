#ifndef TARVOPKCS11_P11OBJECTSEARCHBASE_H
#define TARVOPKCS11_P11OBJECTSEARCHBASE_H

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Pkcs11Types.h"

namespace pkcs11
{

class P11Attribute;
class P11Object;

// The objects of a token or a session in ascending handle order, with the
// machinery of C_FindObjectsInit, C_FindObjects and C_FindObjectsFinal.
//
// A search is a template object and the handle of the next object to
// examine. The container keeps one search of its own; a caller that needs a
// search per session holds a SearchState and passes it, and the same rules
// apply. The lock is plain: nothing that could come back into the container
// runs while it is held, so refreshObjects runs before it is taken.
class P11ObjectSearchBase
{
public:
    struct SearchState {
        // Empty while no search is active.
        std::shared_ptr<P11Object> searchTemplate;
        // The next object to examine; 0 when the search is exhausted.
        CK_OBJECT_HANDLE position = 0;
        // When the object at the position has gone, go on with the next
        // higher handle instead of ending: a search that other sessions'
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
    // The first object in handle order of the class whose card name equals
    // the name byte for byte; empty when there is none.
    std::shared_ptr<P11Object> findObjectByName(const std::string &cardName, CK_OBJECT_CLASS objectClass) const;

    std::size_t getObjectCount() const;

protected:
    // The container side of addObject and removeObject: an object of a
    // handle already held replaces it; an unknown object changes nothing.
    void insertObject(const std::shared_ptr<P11Object> &object);
    void eraseObject(const std::shared_ptr<P11Object> &object);
    // Drops every object; the objects are released after the lock.
    void eraseAllObjects() noexcept;
    // The objects in handle order, taken under the lock.
    std::vector<std::shared_ptr<P11Object>> objectSnapshot() const;

private:
    struct ObjectEntry {
        CK_OBJECT_HANDLE handle;
        std::shared_ptr<P11Object> object;
    };
    // Entries in ascending handle order, one block of memory: a search walks
    // it front to back, and the next objects are known without touching the
    // current one.
    using ObjectMap = std::vector<ObjectEntry>;

    static std::shared_ptr<P11Object> makeSearchTemplate(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
    // The first entry whose handle is not below the handle.
    ObjectMap::const_iterator lowerBound(CK_OBJECT_HANDLE handle) const;
    // Runs one findObjects step on the state with the template's attributes;
    // the lock is held.
    void searchLocked(SearchState &state, const std::vector<std::shared_ptr<P11Attribute>> &wanted,
                      CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount,
                      bool hidePrivate);

    mutable std::mutex lock_;
    ObjectMap objects_;
    SearchState search_;
};

} // namespace pkcs11

#endif
