#ifndef APP_PKCS15_OSS_OSSCODEC_H
#define APP_PKCS15_OSS_OSSCODEC_H

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <boost/shared_ptr.hpp>

#include "qv/Buffer.h"

// The codec context of the PKCS#15 module: one context per encode or decode,
// held in a boost::shared_ptr, over the C code asn1c generates from
// PKCS15.asn1. Every value the context decodes or allocates and every
// encoding it makes lives in the context's pool, which wipes each block
// before it is freed; contexts share nothing.
namespace oss
{

// Result codes of the context; 0 is success. The numbers of the ISO 24727
// module's context are kept where the meaning is the same.
//   -1  OWN_FAILURE       a failure the caller reports on its own
//    1  BAD_ARGUMENT      no value, no bytes, or a value of another PDU
//    2  PDU_RANGE         no such PDU in the module
//    3  ENCODE_FAILED     the encoder refused the value (type named)
//    4  DECODE_FAILED     the input is not a value of the PDU (offset named)
//    5  CONSTRAINT_VIOLATED  a value breaks a constraint of its type
//    6  OUT_OF_MEMORY     the pool could not grow
//    9  INIT_FAILED       the context was given another module's table
//   10  INCOMPLETE        the input ends inside the value
enum ResultCode : int {
    OK = 0,
    OWN_FAILURE = -1,
    BAD_ARGUMENT = 1,
    PDU_RANGE = 2,
    ENCODE_FAILED = 3,
    DECODE_FAILED = 4,
    CONSTRAINT_VIOLATED = 5,
    OUT_OF_MEMORY = 6,
    INIT_FAILED = 9,
    INCOMPLETE = 10
};

// The module's generated table of PDUs.
struct control_table;
extern const control_table pkcs15ControlTable;

namespace detail
{
struct Pool;

// One context of the runtime bound to the PKCS#15 module: its pool and the
// code and text of its last failure.
class oss_global
{
public:
    // Throws oss_error (no context) when the table is not the module's or
    // the pool cannot be made.
    explicit oss_global(const control_table &table);
    ~oss_global();
    oss_global(const oss_global &) = delete;
    oss_global &operator=(const oss_global &) = delete;

    // The text of the last failure; empty when there was none.
    const std::string &lastErrorText() const noexcept { return errorText_; }
    int lastErrorCode() const noexcept { return errorCode_; }

    // Records a failure and returns its code.
    int fail(int code, std::string text);

    Pool *pool() const noexcept { return pool_; }

private:
    Pool *pool_;
    int errorCode_ = OK;
    std::string errorText_;
};
} // namespace detail

// A failure of the runtime (code > 0) or of the caller (-1), with the
// context it happened in, which the error keeps alive for what().
class oss_error : public std::exception
{
public:
    explicit oss_error(std::int32_t code, boost::shared_ptr<detail::oss_global> context = {})
        : code_(code), context_(std::move(context))
    {
    }
    ~oss_error() override = default;

    // "(" code ") " and the context's text, or " no description available"
    // without a context; built on the first call, never throws.
    const char *what() const noexcept override;

    std::int32_t code() const noexcept { return code_; }
    const boost::shared_ptr<detail::oss_global> &context() const noexcept { return context_; }

private:
    std::int32_t code_;
    boost::shared_ptr<detail::oss_global> context_;
    mutable std::string message_;
};

// Encoding and decoding on one context. Operations return 0 or a result
// code; check() throws the code as oss_error with the context.
class codec
{
public:
    // A fresh context of the PKCS#15 module.
    codec();
    explicit codec(boost::shared_ptr<detail::oss_global> context);

    // DER of a value of the PDU, appended to nothing: out receives exactly
    // the encoding (its previous contents wiped).
    int encode(int pdu, const void *value, qv::Buffer &out);

    // Decodes the first value of the PDU in the bytes (BER, also with
    // indefinite or long lengths); consumed receives its length. Bytes after
    // it are not looked at. The value lives until the context ends.
    int decode(int pdu, const void *bytes, std::size_t size, void *&value, std::size_t &consumed);
    template <class T> int decode(int pdu, const void *bytes, std::size_t size, T *&value, std::size_t &consumed)
    {
        void *decoded = nullptr;
        const int rc = decode(pdu, bytes, size, decoded, consumed);
        value = static_cast<T *>(decoded);
        return rc;
    }

    // Frees a decoded value of the PDU now (wiped), instead of with the
    // context.
    void release(int pdu, void *value) noexcept;

    // Zero-filled value memory in the context's pool (null when exhausted).
    void *allocate(std::size_t size);
    template <class T> T *allocate() { return static_cast<T *>(allocate(sizeof(T))); }
    unsigned char *copy(const void *bytes, std::size_t size);

    // Appends an element to an asn1c list (the list member of a SEQUENCE OF
    // record), growing it in the pool.
    template <class List, class Element> int append(List &list, Element *element) { return insert(&list, element); }

    // Throws oss_error(result, context) for a non-zero result.
    void check(int result) const;

    const boost::shared_ptr<detail::oss_global> &context() const noexcept { return context_; }

private:
    int insert(void *list, void *element);

    boost::shared_ptr<detail::oss_global> context_;
};

} // namespace oss

#endif
