#ifndef ISO24727_ISO24727LOG_H
#define ISO24727_ISO24727LOG_H

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <strings.h>

#include "iso24727/Iso24727Types.h"
#include "qv/Buffer.h"
#include "qv/Log.h"
#include "qv/QVConfiguration.h"

// Call-trace logger of the ISO/IEC 24727-3 layer: a qv::Log under a type of
// its own, opened with a channel ("iso24727-R" in the service, "iso24727-C"
// in the client library) where other traces name their class, so the scope
// reads "<channel>::<function>(...)". Header-only so that both deliverables
// build it from the same text.
//
// The client library's C records have forms of their own here. None of them
// throws: a line that cannot be written is dropped, the call goes on.
class Iso24727Log : public qv::Log
{
public:
    Iso24727Log(const std::string &channel, const std::string &signature) : qv::Log(channel, signature) {}
    // For __PRETTY_FUNCTION__: with tracing off the signature is not copied.
    Iso24727Log(const std::string &channel, const char *signature) : qv::Log(channel, signature) {}
    ~Iso24727Log() override = default;

    using qv::Log::addParamIn;
    using qv::Log::addParamOut;

    // Above this many bytes an octet string is not logged at all; above
    // loggedBytes only its first loggedBytes are.
    static constexpr std::uint32_t tooLong = 0x10000000u;
    static constexpr std::uint32_t loggedBytes = 2048u;

    // An octet string: " = NULL_PTR" for no bytes, " datalength = 0" for
    // none, a length line for too many, else a length line and a line of
    // (at most the first 2048) bytes.
    void addParamIn(const std::string &name, const unsigned char *data, std::uint32_t length) noexcept
    {
        octetLines(name, data, length, true);
    }
    void addParamOut(const std::string &name, const unsigned char *data, std::uint32_t length) noexcept
    {
        octetLines(name, data, length, false);
    }
    // The same from a record; a null record is logged as null bytes.
    void addParamIn(const std::string &name, const tagOctetString *value) noexcept
    {
        octetLines(name, value ? value->data : nullptr, value ? value->length : 0, true);
    }
    void addParamOut(const std::string &name, const tagOctetString *value) noexcept
    {
        octetLines(name, value ? value->data : nullptr, value ? value->length : 0, false);
    }

    // DID creation data: "(null)", or one line each for the protocol, the
    // markers' address and the qualifier.
    void addParamIn(const std::string &name, const tagDIDCreationData *value) noexcept
    {
        if (!qv::QVConfiguration::getLogStatus())
            return;
        try {
            if (!value) {
                qv::Log::addParamIn(name, std::string("(null)"));
                return;
            }
            qv::Log::addParamIn(name + ".Protocol", textForm(value->Protocol));
            qv::Log::addParamIn(name + ".Markers", addressForm(value->Markers));
            qv::Log::addParamIn(name + ".Qualifier", textForm(value->Qualifier));
        } catch (...) {
            // Logging never changes the call's result.
        }
    }

    // A C text right-aligned in 8 characters (longer ones whole), or
    // "NULL Pointer".
    static std::string textForm(const char *text)
    {
        if (!text)
            return "NULL Pointer";
        std::string value(text);
        if (value.size() < 8)
            value.insert(0, 8 - value.size(), ' ');
        return value;
    }

    // A full pointer as 16 upper-case hexadecimal digits, or "NULL Pointer".
    static std::string addressForm(const void *pointer)
    {
        if (!pointer)
            return "NULL Pointer";
        char text[24];
        std::snprintf(text, sizeof text, "%016" PRIXPTR, reinterpret_cast<std::uintptr_t>(pointer));
        return text;
    }

private:
    void octetLines(const std::string &name, const unsigned char *data, std::uint32_t length, bool in) noexcept
    {
        if (!qv::QVConfiguration::getLogStatus())
            return;
        try {
            auto line = [&](const std::string &value) {
                if (in)
                    qv::Log::addParamIn(name, value);
                else
                    qv::Log::addParamOut(name, value);
            };
            if (!data) {
                line(" = NULL_PTR");
            } else if (length == 0) {
                line(" datalength = 0");
            } else if (length > tooLong) {
                line("datalength " + std::to_string(length) + " is too long - data not logged");
            } else {
                const std::uint32_t shown = length > loggedBytes ? loggedBytes : length;
                if (shown == length)
                    line("logged datalength is " + std::to_string(length));
                else
                    line("datalength " + std::to_string(length) + " is big - only first part is logged");
                // The copy is a qv::Buffer, wiped when it goes. Out-lines show
                // the bytes as in-lines do, under the plain name.
                qv::Buffer bytes(data, shown);
                if (in) {
                    qv::Log::addParamIn(name, bytes);
                } else {
                    std::string hex = bytes.toHex(" ", true);
                    try {
                        qv::Log::addParamOut(name, hex);
                    } catch (...) {
                    }
                    if (!hex.empty())
                        explicit_bzero(&hex[0], hex.size());
                }
            }
        } catch (...) {
            // Logging never changes the call's result.
        }
    }
};

#endif
