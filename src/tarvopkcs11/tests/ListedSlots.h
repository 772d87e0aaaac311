#ifndef TARVOPKCS11_TESTS_LISTEDSLOTS_H
#define TARVOPKCS11_TESTS_LISTEDSLOTS_H

// The organizer's slots as a test looks at them while the event thread
// runs.
#include <memory>
#include <vector>

#include "P11Exception.h"
#include "P11Organizer.h"
#include "P11Slot.h"
#include "Pkcs11Types.h"

namespace p11test
{

// The slots of those IDs, in their order. The event thread may take a slot
// off the list after the IDs were read: that slot is passed over.
inline std::vector<std::shared_ptr<pkcs11::P11Slot>> lookUpSlots(const pkcs11::P11Organizer &organizer,
                                                                 const std::vector<CK_SLOT_ID> &ids)
{
    std::vector<std::shared_ptr<pkcs11::P11Slot>> slots;
    for (const CK_SLOT_ID id : ids) {
        try {
            slots.push_back(organizer.getSlot(id));
        } catch (const P11Exception &e) {
            if (e.getReturnValue() != CKR_SLOT_ID_INVALID)
                throw;
        }
    }
    return slots;
}

// The listed slots (with a token only, when asked), in list order.
inline std::vector<std::shared_ptr<pkcs11::P11Slot>> listedSlots(const pkcs11::P11Organizer &organizer,
                                                                 bool tokenPresent = false)
{
    return lookUpSlots(organizer, organizer.getSlotList(tokenPresent));
}

} // namespace p11test

#endif
