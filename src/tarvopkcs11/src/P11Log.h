#ifndef TARVOPKCS11_P11LOG_H
#define TARVOPKCS11_P11LOG_H

#include <string>

#include "Pkcs11Types.h"
#include "qv/Log.h"

namespace pkcs11
{

// "0x" and the value in lower-case hexadecimal without leading zeros.
std::string toHexText(unsigned long value);
// The PKCS#11 names of return values, attribute types and the mechanisms the
// module knows; any other value gets an "unknown" text with its hexadecimal.
std::string returnValueName(CK_RV value);
std::string attributeTypeName(CK_ATTRIBUTE_TYPE type);
std::string mechanismTypeName(CK_MECHANISM_TYPE type);

// The call log of one PKCS#11 entry function: created on the stack with the
// module name and the bare function name, so its entry line reads
// "TARVO_PKCS11::C_SignInit(...)" and its destructor writes the exit line.
//
// The operations render PKCS#11 values. Argument data (PINs, seeds, data,
// signatures, attribute values) is never written, only the fixed text
// "template = (hidden)". No operation throws: a line that cannot be built or
// written is dropped. The log switch is read once, when the call starts: a
// call that started with the switch off builds no text at all, which keeps
// the cost of the untraced call near that of a bare traced scope.
class P11Log : public qv::Log
{
public:
    static constexpr const char *moduleName = "TARVO_PKCS11";

    P11Log(const std::string &module, const char *function) noexcept;
    ~P11Log() override;

    // Above these, mechanism parameters, attribute-type lists and labels
    // are not expanded; a label above labelShown shows only its start.
    static constexpr CK_ULONG maxExpanded = 20000;
    static constexpr CK_ULONG labelShown = 6000;

    using qv::Log::addParamIn;
    using qv::Log::addParamOut;
    using qv::Log::addReturnValue;

    void addUlongIn(const char *name, CK_ULONG value) noexcept;
    void addUlongIn(const char *name, const CK_ULONG *value) noexcept;
    void addUlongOut(const char *name, CK_ULONG value) noexcept;
    void addUlongOut(const char *name, const CK_ULONG *value) noexcept;
    void addPointerIn(const char *name, const void *pointer) noexcept;
    void logPointer(const char *name, const void *pointer) noexcept;
    void logNullObject(const char *name, const void *object) noexcept;
    void addHiddenIn(const char *name, const void *data, CK_ULONG length) noexcept;
    void addHiddenOut(const char *name, const void *data, CK_ULONG length) noexcept;
    void addTemplateIn(const char *name, const CK_ATTRIBUTE *attributes, CK_ULONG count) noexcept;
    void addTemplateOut(const char *name, const CK_ATTRIBUTE *attributes, CK_ULONG count) noexcept;
    void addAttributeTypesIn(const char *name, const CK_ATTRIBUTE *attributes, CK_ULONG count) noexcept;
    void addObjectHandlesOut(const char *name, const CK_OBJECT_HANDLE *handles, CK_ULONG count) noexcept;
    void addMechanismTypeIn(const char *name, CK_MECHANISM_TYPE type) noexcept;
    void addMechanismIn(const char *name, const CK_MECHANISM *mechanism) noexcept;
    void addSessionFlagsIn(const char *name, CK_FLAGS flags) noexcept;
    void addUserTypeIn(const char *name, CK_USER_TYPE userType) noexcept;
    void addLabelIn(const char *name, const CK_UTF8CHAR *label, CK_ULONG length) noexcept;
    void addReturnValue(CK_RV value) noexcept;

    // The texts of the operations above.
    static std::string ulongText(CK_ULONG value);
    static std::string pointerText(const void *pointer);
    static std::string mechanismText(const CK_MECHANISM &mechanism);
    static std::string sessionFlagsText(CK_FLAGS flags);
    static std::string userTypeText(CK_USER_TYPE userType);

private:
    bool on_;
};

} // namespace pkcs11

#endif
