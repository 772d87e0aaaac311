#ifndef TARVOPKCS11_TESTS_RAWVERIFYMECHANISM_H
#define TARVOPKCS11_TESTS_RAWVERIFYMECHANISM_H

#include <memory>

#include "VerifyMechanism.h"

namespace p11test
{

// The verification mechanism in raw mode, as the verify-recover class
// selects it.
class RawVerifyMechanism : public pkcs11::mechanism::VerifyMechanism
{
public:
    RawVerifyMechanism() : VerifyMechanism(Mode::Raw) {}
    std::shared_ptr<P11Mechanism> freshCopy() const override
    {
        auto copy = std::make_shared<RawVerifyMechanism>();
        copyIdentityTo(*copy);
        return copy;
    }
};

} // namespace p11test

#endif
