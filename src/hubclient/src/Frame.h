#ifndef HUBCLIENT_FRAME_H
#define HUBCLIENT_FRAME_H

#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "iso24727/Iso24727Log.h"
#include "iso24727/Iso24727Types.h"
#include "iso24727/ReturnCodeName.h"
#include "qv/Buffer.h"
#include "qv/QVConfiguration.h"
#include "qv/marshal/ReplyCardMemory.h"

namespace hubclient
{

// The trace of one export on the channel "iso24727-C", with the value forms
// of the C interface. Values are formatted only while tracing is on. Out-lines
// follow results already handed out, so they never throw.
class ExportTrace : public Iso24727Log
{
public:
    explicit ExportTrace(const char *signature) : Iso24727Log(std::string("iso24727-C"), signature) {}

    using Iso24727Log::addParamIn;
    using Iso24727Log::addParamOut;

    // Handles and unsigned 32-bit counts: the decimal in 4 places, then the
    // hexadecimal. A handle is an unsigned long; its field stays 4 wide.
    static std::string numberForm(unsigned long value)
    {
        char text[48];
        std::snprintf(text, sizeof text, "%4lu (0x%lx)", value, value);
        return text;
    }
    // Enumerations: signed 32-bit, the hexadecimal of their two's complement.
    static std::string enumForm(int value)
    {
        char text[48];
        std::snprintf(text, sizeof text, "%4d (0x%x)", value, static_cast<unsigned int>(value));
        return text;
    }
    static std::string serviceNameForm(int value)
    {
        static const char *const names[] = {"Connection",    "CardApplication",      "NamedData",
                                            "Cryptographic", "DifferentialIdentity", "Authorization"};
        if (value < 1 || value > 6)
            return "invalid CardApplicationServiceName";
        return names[value - 1];
    }

    void numberIn(const char *name, unsigned long value)
    {
        if (on())
            qv::Log::addParamIn(name, numberForm(value));
    }
    void numberOut(const char *name, unsigned long value)
    {
        try {
            if (on())
                qv::Log::addParamOut(name, numberForm(value));
        } catch (...) {
        }
    }
    void enumIn(const char *name, int value)
    {
        if (on())
            qv::Log::addParamIn(name, enumForm(value));
    }
    void enumOut(const char *name, int value)
    {
        try {
            if (on())
                qv::Log::addParamOut(name, enumForm(value));
        } catch (...) {
        }
    }
    void textIn(const char *name, const char *text)
    {
        if (on())
            qv::Log::addParamIn(name, textForm(text));
    }
    void textOut(const char *name, const char *text)
    {
        try {
            if (on())
                qv::Log::addParamOut(name, textForm(text));
        } catch (...) {
        }
    }
    void serviceNameIn(const char *name, int value)
    {
        if (on())
            qv::Log::addParamIn(name, serviceNameForm(value));
    }
    void serviceNameOut(const char *name, int value)
    {
        try {
            if (on())
                qv::Log::addParamOut(name, serviceNameForm(value));
        } catch (...) {
        }
    }
    void hiddenIn(const char *name) { qv::Log::addParamIn(name, qv::Log::hidden); }
    void hiddenOut(const char *name)
    {
        try {
            qv::Log::addParamOut(name, qv::Log::hidden);
        } catch (...) {
        }
    }
    void flagIn(const char *name, bool value) { qv::Log::addParamIn(name, value); }
    // A 32-bit value as its four bytes, most significant first.
    void fourByteIn(const char *name, std::uint32_t value)
    {
        if (!on())
            return;
        const unsigned char bytes[4] = {static_cast<unsigned char>(value >> 24),
                                        static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 8),
                                        static_cast<unsigned char>(value)};
        qv::Log::addParamIn(name, qv::Buffer(bytes, sizeof bytes));
    }
    // A C text as it is, "NULL_PTR" for none.
    void plainTextIn(const char *name, const char *text) { qv::Log::addParamIn(name, text); }
    // The address itself, or "NULL Pointer".
    void pointerOut(const char *name, const void *pointer)
    {
        try {
            if (on())
                qv::Log::addParamOut(name, addressForm(pointer));
        } catch (...) {
        }
    }
    // The address a record holds (its data pointer), or "NULL Pointer" for
    // no record.
    void addressOut(const char *name, const tagOctetString *record)
    {
        try {
            if (on())
                qv::Log::addParamOut(name, addressForm(record ? record->data : nullptr));
        } catch (...) {
        }
    }

private:
    static bool on() { return qv::QVConfiguration::getLogStatus(); }
};

// The three checks of the C interface.
inline bool present(const void *pointer)
{
    return pointer != nullptr;
}
inline bool filled(const tagOctetString *value)
{
    return value && value->data && value->length != 0;
}
inline bool nonEmptyText(const char *text)
{
    return text && *text;
}
// A record whose bytes are missing while its length says there are some:
// never copied.
inline bool dangling(const tagOctetString *value)
{
    return value && !value->data && value->length != 0;
}

// Conversions of the in-values.
inline std::string stringOf(const char *text)
{
    return text ? std::string(text) : std::string();
}
inline qv::Buffer bufferOf(const tagOctetString *value)
{
    if (!value || !value->data || value->length == 0)
        return qv::Buffer();
    return qv::Buffer(value->data, value->length);
}
inline std::string bytesOf(const tagOctetString *value)
{
    if (!value || !value->data || value->length == 0)
        return std::string();
    return std::string(reinterpret_cast<const char *>(value->data), value->length);
}
inline std::vector<std::string> listOf(char *const *texts)
{
    std::vector<std::string> list;
    if (texts) {
        for (; *texts; ++texts)
            list.emplace_back(*texts);
    }
    return list;
}

// Runs one export: opens the trace, runs the steps, logs the code's name and
// returns the code. No exception leaves: exhaustion gives 7, anything else
// that escapes the export's own steps 20. Only a 7 the service's reply gave
// for the card's memory leaves qv::marshal::replyCardMemory() set, and only
// a 4 of a late answer qv::marshal::serviceLate().
template <class Steps> iso24727ReturnCode runExport(const char *signature, Steps &&steps) noexcept
{
    qv::marshal::replyCardMemory() = false;
    qv::marshal::serviceLate() = false;
    try {
        ExportTrace trace(signature);
        int code;
        try {
            code = steps(trace);
        } catch (const std::bad_alloc &) {
            qv::marshal::replyCardMemory() = false;
            code = API_INSUFFICIENT_RESOURCES;
        } catch (...) {
            code = API_INTERNAL_ERROR;
        }
        if (code != API_INSUFFICIENT_RESOURCES)
            qv::marshal::replyCardMemory() = false;
        if (code != API_COMMUNICATION_FAILURE)
            qv::marshal::serviceLate() = false;
        try {
            trace.addReturnValue(iso24727::returnCodeName(code));
        } catch (...) {
            // The code stands whether or not its line was written.
        }
        return static_cast<iso24727ReturnCode>(code);
    } catch (...) {
        qv::marshal::replyCardMemory() = false;
        qv::marshal::serviceLate() = false;
        return API_INSUFFICIENT_RESOURCES;
    }
}

// A refused call: its arguments are logged, no stub is taken.
constexpr int refused = API_INCORRECT_PARAMETER;

} // namespace hubclient

#endif
