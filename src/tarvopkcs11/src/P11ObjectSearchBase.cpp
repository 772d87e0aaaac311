#include "P11ObjectSearchBase.h"

#include <utility>

#include "P11Exception.h"
#include "P11Object.h"

namespace pkcs11
{

P11ObjectSearchBase::P11ObjectSearchBase() = default;

P11ObjectSearchBase::~P11ObjectSearchBase() = default;

std::shared_ptr<P11Object> P11ObjectSearchBase::makeSearchTemplate(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    // Templates never become objects a caller can name: no handle.
    auto searchTemplate = std::make_shared<P11Object>(P11Object::WithoutHandle());
    if (ulCount > 0)
        searchTemplate->setAttributes(pTemplate, ulCount, false);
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
    search_.position = objects_.empty() ? 0 : objects_.begin()->first;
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
        state.position = objects_.empty() ? 0 : objects_.begin()->first;
    }
    state.searchTemplate = std::move(searchTemplate);
}

namespace
{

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
    // A local reference: the template stays alive for the walk whatever
    // happens to the field.
    const std::shared_ptr<P11Object> searchTemplate = search_.searchTemplate;
    searchLocked(search_, searchTemplate, phObject, ulMaxObjectCount, pulObjectCount, hidePrivate);
}

void P11ObjectSearchBase::findObjects(SearchState &state, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                                      CK_ULONG_PTR pulObjectCount, bool hidePrivate)
{
    checkFindArguments(phObject, ulMaxObjectCount, pulObjectCount);
    if (!state.searchTemplate)
        P11_THROW(CKR_OPERATION_NOT_INITIALIZED);
    const std::shared_ptr<P11Object> searchTemplate = state.searchTemplate;
    std::lock_guard<std::mutex> guard(lock_);
    searchLocked(state, searchTemplate, phObject, ulMaxObjectCount, pulObjectCount, hidePrivate);
}

void P11ObjectSearchBase::searchLocked(SearchState &state, const std::shared_ptr<P11Object> &searchTemplate,
                                       CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                                       CK_ULONG_PTR pulObjectCount, bool hidePrivate)
{
    *pulObjectCount = 0;
    if (objects_.empty())
        return;
    // Only the exact position continues the search: when that object has
    // gone, so has the place in the walk.
    auto it = state.position == 0 ? objects_.end() : objects_.find(state.position);
    CK_ULONG count = 0;
    for (; it != objects_.end() && count < ulMaxObjectCount; ++it) {
        const P11Object &object = *it->second;
        // An object without any value bytes is found by every template; the
        // size is asked only of objects the template does not match.
        if (!object.matches(searchTemplate) && object.getSize() != 0)
            continue;
        if (hidePrivate && object.isAttributeTrue(CKA_PRIVATE))
            continue;
        phObject[count++] = it->first;
    }
    *pulObjectCount = count;
    state.position = it == objects_.end() ? 0 : it->first;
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

std::shared_ptr<P11Object> P11ObjectSearchBase::findObject(CK_OBJECT_HANDLE handle) const
{
    std::lock_guard<std::mutex> guard(lock_);
    auto it = objects_.find(handle);
    return it == objects_.end() ? nullptr : it->second;
}

std::shared_ptr<P11Object> P11ObjectSearchBase::findObjectByName(const std::string &cardName,
                                                                 CK_OBJECT_CLASS objectClass) const
{
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto &entry : objects_) {
        const P11Object &object = *entry.second;
        if (object.getObjectClass() == objectClass && object.getCardName() == cardName)
            return entry.second;
    }
    return nullptr;
}

std::size_t P11ObjectSearchBase::getObjectCount() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return objects_.size();
}

void P11ObjectSearchBase::insertObject(const std::shared_ptr<P11Object> &object)
{
    // Handle 0 marks an exhausted search, so no object may hold it.
    if (!object || object->getHandle() == CK_INVALID_HANDLE)
        P11_THROW(CKR_ARGUMENTS_BAD);
    std::lock_guard<std::mutex> guard(lock_);
    objects_[object->getHandle()] = object;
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
        auto it = objects_.find(object->getHandle());
        if (it == objects_.end() || it->second != object)
            return;
        released = std::move(it->second);
        objects_.erase(it);
    }
}

void P11ObjectSearchBase::eraseAllObjects() noexcept
{
    ObjectMap released;
    {
        std::lock_guard<std::mutex> guard(lock_);
        released.swap(objects_);
    }
}

} // namespace pkcs11
