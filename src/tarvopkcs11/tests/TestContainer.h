#ifndef TARVOPKCS11_TESTS_TESTCONTAINER_H
#define TARVOPKCS11_TESTS_TESTCONTAINER_H

// The smallest container over the search machinery: objects go in and out
// of the map directly, and refreshes are counted.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "P11Object.h"
#include "P11ObjectSearchBase.h"
#include "Templates.h"

namespace p11test
{

class TestContainer : public pkcs11::P11ObjectSearchBase
{
public:
    void addObject(const std::shared_ptr<pkcs11::P11Object> &object) override { insertObject(object); }
    void removeObject(const std::shared_ptr<pkcs11::P11Object> &object) override { eraseObject(object); }
    void place(const std::shared_ptr<pkcs11::P11Object> &object, const pkcs11::P11Object *before)
    {
        placeObject(object, before);
    }
    void arrange(const std::vector<std::shared_ptr<pkcs11::P11Object>> &order) { arrangeObjects(order); }
    std::vector<std::shared_ptr<pkcs11::P11Object>> snapshot() const { return objectSnapshot(); }
    void refreshObjects(bool force) override
    {
        // Asks the container itself: a refresh under the container's lock
        // would never return.
        objectsSeenAtRefresh = getObjectCount();
        lastForce = force;
        ++refreshes;
    }

    std::atomic<int> refreshes{0};
    std::atomic<std::size_t> objectsSeenAtRefresh{0};
    std::atomic<bool> lastForce{true};
};

// A handle-carrying object made from a template (no required-attribute check).
inline std::shared_ptr<pkcs11::P11Object> objectFrom(Template attributes, const std::string &cardName = "")
{
    auto object = std::make_shared<pkcs11::P11Object>();
    if (attributes.size() > 0)
        object->setAttributes(attributes.data(), attributes.size(), false);
    object->setCardName(cardName);
    return object;
}

} // namespace p11test

#endif
