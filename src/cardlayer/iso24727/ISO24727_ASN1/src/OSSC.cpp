#include "ISO24727_ASN1/OSSC.h"

#include "Definite.h"
#include "Pool.h"

#include <Asn1-Record10.h>
#include <Asn1-Record11.h>
#include <Asn1-Record12.h>
#include <Asn1-Record14.h>
#include <Asn1-Record16.h>
#include <Asn1-Record17.h>
#include <Asn1-Record18.h>
#include <Asn1-Record19.h>
#include <Asn1-Record20.h>
#include <Asn1-Record21.h>
#include <Asn1-Record22.h>
#include <Asn1-Record3.h>
#include <Asn1-Record6.h>
#include <Asn1-Record7.h>
#include <Asn1-Record8.h>
#include <Asn1-Record9.h>
#include <ber_decoder.h>
#include <constraints.h>
#include <der_encoder.h>

#include <cstring>
#include <new>

namespace ISO24727_ASN1
{

struct Module {
    asn_TYPE_descriptor_t *pdus[lastPdu + 1];
};

namespace
{

const Module theModule = {{
    nullptr,
    &asn_DEF_asn1_PKCS11_ATTRIBUTES,
    &asn_DEF_asn1_PinMarker,
    &asn_DEF_asn1_Record3,
    &asn_DEF_asn1_ContainerList,
    &asn_DEF_asn1_AccessControlList,
    &asn_DEF_asn1_Record6,
    &asn_DEF_asn1_Record7,
    &asn_DEF_asn1_Record8,
    &asn_DEF_asn1_Record9,
    &asn_DEF_asn1_Record10,
    &asn_DEF_asn1_Record11,
    &asn_DEF_asn1_Record12,
    &asn_DEF_asn1_PinParameters,
    &asn_DEF_asn1_Record14,
    &asn_DEF_asn1_RetryCounter,
    &asn_DEF_asn1_Record16,
    &asn_DEF_asn1_Record17,
    &asn_DEF_asn1_Record18,
    &asn_DEF_asn1_Record19,
    &asn_DEF_asn1_Record20,
    &asn_DEF_asn1_Record21,
    &asn_DEF_asn1_Record22,
    &asn_DEF_asn1_KeyData,
    &asn_DEF_asn1_CryptoMarker,
}};

// The decoder recurses once per nesting level of a record (conditions of
// PDU 5 nest without limit in the type): past this much stack it fails
// instead of overflowing the thread's stack.
constexpr std::size_t kDecoderStackLimit = 128 * 1024;

// Collects der_encode's output in a block of the pool, doubling as needed.
struct Output {
    unsigned char *data;
    std::size_t size;
    std::size_t capacity;
};

int collect(const void *bytes, size_t length, void *key)
{
    auto *out = static_cast<Output *>(key);
    if (length == 0) // empty contents come as a null pointer
        return 0;
    if (length > out->capacity - out->size) {
        std::size_t capacity = out->capacity;
        while (length > capacity - out->size) {
            if (capacity > (static_cast<std::size_t>(-1) >> 2))
                return -1;
            capacity *= 2;
        }
        auto *grown = static_cast<unsigned char *>(iso24727_asn1_realloc(out->data, capacity));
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

const Module *module() noexcept
{
    return &theModule;
}

OSSC::OSSC(const Module *table, bool usePool, int blockSize) : pool_(nullptr), blockSize_(1024)
{
    if (table != &theModule)
        throw OSSException(INIT_FAILED, "the context was given a table that is not the ISO24727_ASN1 module");
    if (usePool && blockSize <= 0)
        throw OSSException(POOL_FAILED, "the pool's block size must be positive");
    pool_ = new (std::nothrow) Pool;
    if (!pool_)
        throw OSSException(POOL_FAILED, "the pool could not be created");
    if (usePool)
        blockSize_ = static_cast<std::size_t>(blockSize);
}

OSSC::~OSSC()
{
    detail::releaseAll(*pool_);
    delete pool_;
}

int OSSC::fail(int code, std::string text)
{
    errorText_ = std::move(text);
    return code;
}

static asn_TYPE_descriptor_t *typeOf(int pdu)
{
    if (pdu < 1 || pdu > lastPdu)
        return nullptr;
    return theModule.pdus[pdu];
}

int OSSC::encode(int pdu, const void *record, Encoded &out)
{
    out = Encoded();
    asn_TYPE_descriptor_t *type = typeOf(pdu);
    if (!type)
        return fail(PDU_RANGE, "no PDU " + std::to_string(pdu) + " in the module");
    if (!record)
        return fail(BAD_ARGUMENT, "no record to encode");
    detail::PoolScope scope(pool_);
    char text[256] = "";
    std::size_t textLength = sizeof(text);
    if (asn_check_constraints(type, record, text, &textLength) != 0)
        return fail(CONSTRAINT_VIOLATED, std::string(type->name) + ": " + text);
    Output output{static_cast<unsigned char *>(iso24727_asn1_malloc(blockSize_)), 0, blockSize_};
    if (!output.data)
        return fail(OUT_OF_MEMORY, "out of memory");
    asn_enc_rval_t result = der_encode(type, const_cast<void *>(record), collect, &output);
    if (result.encoded < 0) {
        const char *where = result.failed_type ? result.failed_type->name : type->name;
        return fail(ENCODE_FAILED, std::string("encoding failed at ") + where);
    }
    out.length = output.size;
    out.value = output.data;
    return OK;
}

int OSSC::decode(int pdu, const void *bytes, std::size_t length, void *&record)
{
    record = nullptr;
    asn_TYPE_descriptor_t *type = typeOf(pdu);
    if (!type)
        return fail(PDU_RANGE, "no PDU " + std::to_string(pdu) + " in the module");
    if (!bytes && length)
        return fail(BAD_ARGUMENT, "no bytes to decode");
    detail::PoolScope scope(pool_);
    const auto *input = static_cast<const unsigned char *>(bytes);
    detail::TlvShape shape;
    if (length == 0)
        return fail(DECODE_FAILED, std::string(type->name) + ": the record is empty");
    if (!detail::measure(input, length, shape))
        return fail(DECODE_FAILED, std::string(type->name) + ": not a complete BER record");
    std::size_t size = shape.rawLength; // bytes after the record are ignored
    if (shape.indefinite) {
        auto *definite = static_cast<unsigned char *>(iso24727_asn1_malloc(shape.definiteLength));
        if (!definite)
            return fail(OUT_OF_MEMORY, "out of memory");
        detail::writeDefinite(input, length, definite);
        input = definite;
        size = shape.definiteLength;
    }
    asn_codec_ctx_t codec;
    std::memset(&codec, 0, sizeof(codec));
    codec.max_stack_size = kDecoderStackLimit;
    void *decoded = nullptr;
    // What a failed decoding leaves behind stays in the pool.
    asn_dec_rval_t result = ber_decode(&codec, type, &decoded, input, size);
    if (result.code != RC_OK || !decoded || result.consumed != size)
        return fail(DECODE_FAILED, std::string(type->name) + ": not a valid record (stopped at byte " +
                                       std::to_string(result.consumed) + ")");
    char text[256] = "";
    std::size_t textLength = sizeof(text);
    if (asn_check_constraints(type, decoded, text, &textLength) != 0)
        return fail(CONSTRAINT_VIOLATED, std::string(type->name) + ": " + text);
    record = decoded;
    return OK;
}

void *OSSC::allocate(std::size_t size)
{
    detail::PoolScope scope(pool_);
    return iso24727_asn1_calloc(1, size);
}

unsigned char *OSSC::copy(const void *bytes, std::size_t length)
{
    if (!bytes && length)
        return nullptr;
    auto *block = static_cast<unsigned char *>(allocate(length));
    if (block && length)
        std::memcpy(block, bytes, length);
    return block;
}

int OSSC::insert(void *list, void *element, bool atHead)
{
    if (!list || !element)
        return fail(BAD_ARGUMENT, "no list or no element");
    detail::PoolScope scope(pool_);
    auto *sequence = static_cast<asn_anonymous_sequence_ *>(list);
    if (asn_sequence_add(sequence, element) != 0)
        return fail(OUT_OF_MEMORY, "out of memory");
    if (atHead && sequence->count > 1) {
        std::memmove(sequence->array + 1, sequence->array,
                     static_cast<std::size_t>(sequence->count - 1) * sizeof(*sequence->array));
        sequence->array[0] = element;
    }
    return OK;
}

void check(int result, const OSSC &context)
{
    if (result != 0)
        throw OSSException(result, context.errorText());
}

void encodeRetryCounter(const int &retryCounter, qv::Buffer &out)
{
    OSSC context(module(), true, 1024);
    auto *record = context.allocate<asn1_RetryCounter_t>();
    long *value = context.allocate<long>();
    if (!record || !value)
        throw OSSException(OUT_OF_MEMORY, "out of memory");
    *value = retryCounter;
    record->retryCounter = value;
    Encoded encoded;
    check(context.encode(retryCounter_PDU, record, encoded), context);
    qv::Buffer bytes(encoded.value, encoded.length);
    out.swap(bytes); // the previous contents are wiped as bytes goes
}

} // namespace ISO24727_ASN1
