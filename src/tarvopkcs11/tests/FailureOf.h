#ifndef TARVOPKCS11_TESTS_FAILUREOF_H
#define TARVOPKCS11_TESTS_FAILUREOF_H

// The module's inner calls report a failure as a P11Exception carrying the
// PKCS#11 code the entry function returns.

#include <functional>

#include "P11Exception.h"
#include "Pkcs11Types.h"

namespace p11test
{

// The code the call fails with; CKR_OK when it does not.
template <class Call> CK_RV failureOf(Call call)
{
    try {
        call();
    } catch (const P11Exception &e) {
        return e.getReturnValue();
    }
    return CKR_OK;
}

// The same for a call held as a std::function.
inline CK_RV rvOf(const std::function<void()> &call)
{
    return failureOf(call);
}

} // namespace p11test

#endif
