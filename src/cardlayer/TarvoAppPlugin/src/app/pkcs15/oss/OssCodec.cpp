#include "app/pkcs15/oss/OssCodec.h"

#include "Definite.h"
#include "Pool.h"
#include "app/pkcs15/oss/Records.h"

#include <ber_decoder.h>
#include <constraints.h>
#include <der_encoder.h>

#include <cstring>
#include <new>

namespace oss
{

struct control_table {
    asn_TYPE_descriptor_t *pdus[12];
};

const control_table pkcs15ControlTable = {{
    nullptr,
    nullptr,
    &asn_DEF_P15_PKCS15Objects,
    &asn_DEF_P15_PrivateKeyType,
    nullptr,
    &asn_DEF_P15_PublicKeyType,
    nullptr,
    &asn_DEF_P15_CertificateType,
    &asn_DEF_P15_DataType,
    &asn_DEF_P15_AuthenticationType,
    nullptr,
    &asn_DEF_P15_TokenInfo,
}};

namespace
{

using pkcs15_asn1::detail::PoolScope;

// The decoder recurses once per nesting level (security conditions nest
// without limit in the type): past this much stack it fails instead of
// overflowing the thread's stack.
constexpr std::size_t kDecoderStackLimit = 128 * 1024;

asn_TYPE_descriptor_t *typeOf(int pdu)
{
    if (pdu < 0 || pdu >= static_cast<int>(sizeof(pkcs15ControlTable.pdus) / sizeof(pkcs15ControlTable.pdus[0])))
        return nullptr;
    return pkcs15ControlTable.pdus[pdu];
}

// Collects der_encode's output in a block of the pool, doubling as needed.
struct Output {
    unsigned char *data;
    std::size_t size;
    std::size_t capacity;
};

int collect(const void *bytes, size_t length, void *key)
{
    auto *out = static_cast<Output *>(key);
    if (length == 0)
        return 0;
    if (length > out->capacity - out->size) {
        std::size_t capacity = out->capacity;
        while (length > capacity - out->size) {
            if (capacity > (static_cast<std::size_t>(-1) >> 2))
                return -1;
            capacity *= 2;
        }
        auto *grown = static_cast<unsigned char *>(pkcs15_asn1_realloc(out->data, capacity));
        if (!grown)
            return -1;
        out->data = grown;
        out->capacity = capacity;
    }
    std::memcpy(out->data + out->size, bytes, length);
    out->size += length;
    return 0;
}

} // namespace

namespace detail
{

struct Pool : pkcs15_asn1::Pool {
};

oss_global::oss_global(const control_table &table) : pool_(nullptr)
{
    if (&table != &pkcs15ControlTable)
        throw oss_error(INIT_FAILED);
    pool_ = new (std::nothrow) Pool;
    if (!pool_)
        throw oss_error(OUT_OF_MEMORY);
}

oss_global::~oss_global()
{
    pkcs15_asn1::detail::releaseAll(*pool_);
    delete pool_;
}

int oss_global::fail(int code, std::string text)
{
    errorCode_ = code;
    errorText_ = std::move(text);
    return code;
}

} // namespace detail

const char *oss_error::what() const noexcept
{
    try {
        if (message_.empty()) {
            const std::string text = context_ ? context_->lastErrorText() : std::string(" no description available");
            message_ = "(" + std::to_string(code_) + ") " + text;
        }
    } catch (...) {
    }
    return message_.c_str();
}

codec::codec() : context_(new detail::oss_global(pkcs15ControlTable)) {}

codec::codec(boost::shared_ptr<detail::oss_global> context) : context_(std::move(context))
{
    if (!context_)
        throw oss_error(BAD_ARGUMENT);
}

int codec::encode(int pdu, const void *value, qv::Buffer &out)
{
    out.clear();
    asn_TYPE_descriptor_t *type = typeOf(pdu);
    if (!type)
        return context_->fail(PDU_RANGE, "encode: no PDU " + std::to_string(pdu) + " in the module");
    if (!value)
        return context_->fail(BAD_ARGUMENT, std::string("encode ") + type->name + ": no value");
    PoolScope scope(context_->pool());
    char text[256] = "";
    std::size_t textLength = sizeof(text);
    if (asn_check_constraints(type, value, text, &textLength) != 0)
        return context_->fail(CONSTRAINT_VIOLATED, std::string("encode ") + type->name + ": " + text);
    Output output{static_cast<unsigned char *>(pkcs15_asn1_malloc(1024)), 0, 1024};
    if (!output.data)
        return context_->fail(OUT_OF_MEMORY, "encode: out of memory");
    const asn_enc_rval_t result = der_encode(type, const_cast<void *>(value), collect, &output);
    if (result.encoded < 0) {
        const char *where = result.failed_type ? result.failed_type->name : type->name;
        pkcs15_asn1_free(output.data);
        return context_->fail(ENCODE_FAILED,
                              std::string("encode ") + type->name + ": " + where + " could not be encoded");
    }
    qv::Buffer bytes(output.data, output.size);
    pkcs15_asn1_free(output.data);
    out.swap(bytes);
    return OK;
}

int codec::decode(int pdu, const void *bytes, std::size_t size, void *&value, std::size_t &consumed)
{
    value = nullptr;
    consumed = 0;
    asn_TYPE_descriptor_t *type = typeOf(pdu);
    if (!type)
        return context_->fail(PDU_RANGE, "decode: no PDU " + std::to_string(pdu) + " in the module");
    const std::string what = std::string("decode ") + type->name + ": ";
    if (!bytes && size)
        return context_->fail(BAD_ARGUMENT, what + "no bytes");
    if (size == 0)
        return context_->fail(INCOMPLETE, what + "the input is empty");
    PoolScope scope(context_->pool());
    const auto *input = static_cast<const unsigned char *>(bytes);
    asn_codec_ctx_t limits;
    std::memset(&limits, 0, sizeof(limits));
    limits.max_stack_size = kDecoderStackLimit;

    pkcs15_asn1::detail::TlvShape shape;
    if (!pkcs15_asn1::detail::measure(input, size, shape)) {
        if (shape.truncated)
            return context_->fail(INCOMPLETE,
                                  what + "the input ends inside the value (" + std::to_string(size) + " bytes)");
        return context_->fail(DECODE_FAILED, what + "not a BER value (malformed or nested too deeply)");
    }
    std::size_t length = shape.rawLength;
    const unsigned char *definite = input;
    // Indefinite and longer-than-needed lengths are rewritten in the
    // shortest definite form, so that open types hold DER lengths.
    if (shape.indefinite || shape.definiteLength != shape.rawLength) {
        auto *copy = static_cast<unsigned char *>(pkcs15_asn1_malloc(shape.definiteLength));
        if (!copy)
            return context_->fail(OUT_OF_MEMORY, what + "out of memory");
        pkcs15_asn1::detail::writeDefinite(input, shape.rawLength, copy);
        definite = copy;
        length = shape.definiteLength;
    }
    void *decoded = nullptr;
    const asn_dec_rval_t result = ber_decode(&limits, type, &decoded, definite, length);
    if (definite != input)
        pkcs15_asn1_free(const_cast<unsigned char *>(definite));
    if (result.code != RC_OK || !decoded || result.consumed != length) {
        ASN_STRUCT_FREE(*type, decoded);
        return context_->fail(DECODE_FAILED,
                              what + "not a valid value (stopped at byte " + std::to_string(result.consumed) + ")");
    }
    char text[256] = "";
    std::size_t textLength = sizeof(text);
    if (asn_check_constraints(type, decoded, text, &textLength) != 0) {
        ASN_STRUCT_FREE(*type, decoded);
        return context_->fail(CONSTRAINT_VIOLATED, what + text);
    }
    value = decoded;
    consumed = shape.rawLength;
    return OK;
}

void codec::release(int pdu, void *value) noexcept
{
    asn_TYPE_descriptor_t *type = typeOf(pdu);
    if (!type || !value)
        return;
    PoolScope scope(context_->pool());
    ASN_STRUCT_FREE(*type, value);
}

void *codec::allocate(std::size_t size)
{
    PoolScope scope(context_->pool());
    void *block = pkcs15_asn1_calloc(1, size);
    if (!block)
        context_->fail(OUT_OF_MEMORY, "allocate: out of memory");
    return block;
}

unsigned char *codec::copy(const void *bytes, std::size_t size)
{
    if (!bytes && size)
        return nullptr;
    auto *block = static_cast<unsigned char *>(allocate(size ? size : 1));
    if (block && size)
        std::memcpy(block, bytes, size);
    return block;
}

int codec::insert(void *list, void *element)
{
    if (!list || !element)
        return context_->fail(BAD_ARGUMENT, "append: no list or no element");
    PoolScope scope(context_->pool());
    if (asn_sequence_add(static_cast<asn_anonymous_sequence_ *>(list), element) != 0)
        return context_->fail(OUT_OF_MEMORY, "append: out of memory");
    return OK;
}

void codec::check(int result) const
{
    if (result != OK)
        throw oss_error(result, context_);
}

} // namespace oss

namespace app
{
namespace pkcs15
{
namespace oss
{

void setOctetString(::oss::codec &codec, OCTET_STRING_t &target, const void *bytes, std::size_t size)
{
    unsigned char *copy = codec.copy(bytes, size);
    if (!copy)
        codec.check(::oss::OUT_OF_MEMORY);
    target.buf = copy;
    target.size = static_cast<int>(size);
}

void setBitString(::oss::codec &codec, BIT_STRING_t &target, const unsigned char *bytes, std::size_t bits)
{
    const std::size_t size = (bits + 7) / 8;
    unsigned char *copy = codec.copy(bytes, size);
    if (!copy)
        codec.check(::oss::OUT_OF_MEMORY);
    target.buf = copy;
    target.size = static_cast<int>(size);
    target.bits_unused = static_cast<int>(size * 8 - bits);
    if (size)
        target.buf[size - 1] &= static_cast<unsigned char>(0xFF << target.bits_unused);
}

} // namespace oss
} // namespace pkcs15
} // namespace app
