#include "KeyPairGenMechanism.h"

namespace pkcs11
{
namespace mechanism
{

KeyPairGenMechanism::KeyPairGenMechanism() = default;
KeyPairGenMechanism::~KeyPairGenMechanism() = default;

MechanismMap KeyPairGenMechanism::getMechanismMap()
{
    return MechanismMap{{KEY_PAIR_GEN_TYPE, KEY_PAIR_GEN_ALGORITHM}};
}

CK_MECHANISM_INFO &KeyPairGenMechanism::lookupMechanismInfo(CK_MECHANISM_INFO &info, CK_FLAGS flags,
                                                            CK_MECHANISM_TYPE type)
{
    info.flags = flags;
    if (type == KEY_PAIR_GEN_TYPE) {
        info.ulMinKeySize = KEY_PAIR_GEN_MIN_KEY_SIZE;
        info.ulMaxKeySize = KEY_PAIR_GEN_MAX_KEY_SIZE;
    }
    return info;
}

void KeyPairGenMechanism::reset() {}

CK_ULONG KeyPairGenMechanism::getOutputLength(CK_ULONG)
{
    return 0;
}

std::shared_ptr<P11Mechanism> KeyPairGenMechanism::freshCopy() const
{
    auto copy = std::make_shared<KeyPairGenMechanism>();
    copyIdentityTo(*copy);
    return copy;
}

} // namespace mechanism
} // namespace pkcs11
