#ifndef TARVOPKCS11_TESTS_MODULELOAD_H
#define TARVOPKCS11_TESTS_MODULELOAD_H

// The module opened by its path, as a client loads it, and its function
// list taken; the handle stays open for the rest of the process.
#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>

#include "tarvopkcs11.h"

namespace p11rig
{

inline ::testing::AssertionResult openModule(const std::string &path, void *&handle, CK_FUNCTION_LIST_PTR &functions)
{
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return ::testing::AssertionFailure() << dlerror();
    const auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    if (!get)
        return ::testing::AssertionFailure() << "no C_GetFunctionList in " << path;
    const CK_RV rv = get(&functions);
    if (rv != CKR_OK)
        return ::testing::AssertionFailure() << "C_GetFunctionList answered " << rv;
    return ::testing::AssertionSuccess();
}

} // namespace p11rig

#endif
