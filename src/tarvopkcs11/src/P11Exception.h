#ifndef TARVOPKCS11_P11EXCEPTION_H
#define TARVOPKCS11_P11EXCEPTION_H

#include <utility>
#include <vector>

#include "Pkcs11Types.h"
#include "qv/Exception.h"

// A failure that reaches the calling application as the given return value.
// Only the entry functions at the C boundary turn it into their CK_RV.
class P11Exception : public qv::Exception
{
public:
    P11Exception(const char *file, const char *function, int line, CK_RV returnValue, const char *description);
    P11Exception(const P11Exception &) = default;
    P11Exception &operator=(const P11Exception &) = default;
    ~P11Exception() override;

    CK_RV getReturnValue() const noexcept { return returnValue_; }

private:
    CK_RV returnValue_;
};

// A change that failed after part of it reached the card: the object keeps
// the attributes the card took, the caller learns the failure.
class P11PartlyStored : public P11Exception
{
public:
    P11PartlyStored(const P11Exception &failure, std::vector<CK_ATTRIBUTE_TYPE> stored)
        : P11Exception(failure), stored_(std::move(stored))
    {
    }

    const std::vector<CK_ATTRIBUTE_TYPE> &stored() const noexcept { return stored_; }

private:
    std::vector<CK_ATTRIBUTE_TYPE> stored_;
};

// Every raise site of the module: its own file, signature and line, the
// value to report and no description.
#define P11_THROW(returnValue) throw P11Exception(__FILE__, __PRETTY_FUNCTION__, __LINE__, (returnValue), "")

#endif
