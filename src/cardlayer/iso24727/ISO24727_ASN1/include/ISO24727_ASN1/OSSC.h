#ifndef ISO24727_ASN1_OSSC_H
#define ISO24727_ASN1_OSSC_H

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "ISO24727_ASN1/Records.h"
#include "qv/Buffer.h"
#include "qv/Visibility.h"

namespace ISO24727_ASN1
{

// PDU numbers of the module. The numbers are part of the interface between
// cardhub and the PKCS#11 module; the PDUs without a name here exist in the
// module only to keep the numbers of the others.
enum : int {
    pkcs11Attributes_PDU = 1,
    pinMarker_PDU = 2,
    containerList_PDU = 4,
    accessControlList_PDU = 5,
    pinParameters_PDU = 13,
    retryCounter_PDU = 15,
    keyData_PDU = 23,
    cryptoMarker_PDU = 24,
    lastPdu = 24
};

// Named number of the certificateType field of PDU 1.
enum : long { certificateType_CKC_X_509 = 0 };

// Result codes of the context. 0 is success; the pool's failure is -1.
enum ResultCode : int {
    OK = 0,
    POOL_FAILED = -1,
    BAD_ARGUMENT = 1,
    PDU_RANGE = 2,
    ENCODE_FAILED = 3,
    DECODE_FAILED = 4,
    CONSTRAINT_VIOLATED = 5,
    OUT_OF_MEMORY = 6,
    BAD_OBJECT_IDENTIFIER = 7,
    BAD_TIME = 8,
    INIT_FAILED = 9
};

// Error of the codec: its result code and its text.
class QV_VISIBLE OSSException : public std::exception
{
public:
    OSSException(std::int32_t code, std::string message) : code_(code), message_(std::move(message)) {}
    ~OSSException() override = default;
    const char *what() const noexcept override { return message_.c_str(); }
    std::int32_t code() const noexcept { return code_; }

private:
    std::int32_t code_;
    std::string message_;
};

// The module's table of PDUs, handed to every context.
struct Module;
const Module *module() noexcept;

// Encoded bytes, or the content octets of an object identifier, in the
// memory of the context that made them.
struct Encoded {
    std::size_t length = 0;
    const unsigned char *value = nullptr;
};

// A date and time of day, as carried by GeneralizedTime (UTC).
struct Date {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

struct Pool;

// Codec context of the module. It lives for one operation on one thread:
// every record it decodes, every byte string it encodes and every value
// allocated through it belongs to its pool and is wiped and released when
// the context ends. Contexts share nothing.
class OSSC
{
public:
    // Every caller passes (module(), true, 1024); the block size is the
    // first size of an encoding's output buffer.
    OSSC(const Module *module, bool usePool, int blockSize);
    ~OSSC();
    OSSC(const OSSC &) = delete;
    OSSC &operator=(const OSSC &) = delete;

    // Encodes a record of the PDU (BER, definite lengths, lists in their
    // stored order). The bytes stay valid until the context ends.
    int encode(int pdu, const void *record, Encoded &out);

    // Decodes one record of the PDU; bytes after a complete record are
    // ignored. The record stays valid until the context ends.
    int decode(int pdu, const void *bytes, std::size_t length, void *&record);
    template <class T> int decode(int pdu, const void *bytes, std::size_t length, T *&record)
    {
        void *decoded = nullptr;
        int rc = decode(pdu, bytes, length, decoded);
        record = static_cast<T *>(decoded);
        return rc;
    }

    // The text of the last failure; empty when there was none.
    const std::string &errorText() const noexcept { return errorText_; }

    // Zero-filled memory and byte-string copies in the context's pool;
    // null when memory is exhausted.
    void *allocate(std::size_t size);
    template <class T> T *allocate() { return static_cast<T *>(allocate(sizeof(T))); }
    unsigned char *copy(const void *bytes, std::size_t length);

    // Value builders. Each returns 0 or a result code.
    int setOctetString(OCTET_STRING_t &target, const void *bytes, std::size_t length);
    int setVisibleString(OCTET_STRING_t &target, const char *text);
    int setObjectIdentifier(OBJECT_IDENTIFIER_t &target, const char *dotted);
    int setGeneralizedTime(GeneralizedTime_t &target, const Date &date);
    // The date of a GeneralizedTime; null when the value is not a time.
    const Date *getGeneralizedTime(const GeneralizedTime_t &value);

    // Dotted object-identifier text to the content octets of an OBJECT
    // IDENTIFIER, and GeneralizedTime text to a date (null on failure).
    int objectIdentifierContent(const char *dotted, Encoded &content);
    const Date *parseGeneralizedTime(const char *text);

    // Lists: writers insert each new element at the head, so that an
    // encoding holds the reverse of the order in which they were visited.
    // append keeps production order where a record needs it.
    template <class List, class Element> int prepend(List &list, Element *element)
    {
        return insert(&list, element, true);
    }
    template <class List, class Element> int append(List &list, Element *element)
    {
        return insert(&list, element, false);
    }

    // Readers' helpers: the dotted text of an object identifier (empty when
    // it is malformed) and the text of a VisibleString up to its first zero.
    static std::string objectIdentifierText(const OBJECT_IDENTIFIER_t &value);
    static std::string visibleText(const OCTET_STRING_t &value);

private:
    int insert(void *list, void *element, bool atHead);
    int fail(int code, std::string text);

    Pool *pool_;
    std::size_t blockSize_;
    std::string errorText_;
};

// Throws OSSException for a non-zero result of an encode, decode or
// conversion, with the context's error text.
void check(int result, const OSSC &context);

// Encodes PDU 15 with the counter and puts its bytes into out (the previous
// contents wiped and released).
void encodeRetryCounter(const int &retryCounter, qv::Buffer &out);

} // namespace ISO24727_ASN1

#endif
