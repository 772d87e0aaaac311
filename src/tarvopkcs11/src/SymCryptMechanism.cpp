#include "SymCryptMechanism.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string.h>

#include "P11Exception.h"
#include "P11Object.h"
#include "cryptoapi/Cipher.h"
#include "cryptoapi/DestroyBuffer.h"
#include "cryptoapi/KeySpecs.h"
#include "cryptoapi/Keys.h"
#include "cryptoapi/ParameterSpecs.h"
#include "cryptoapi/SecretKeyFactory.h"
#include "qv/AutoPtr.h"

namespace pkcs11
{
namespace mechanism
{

namespace
{

// The engines count in unsigned int; longer inputs go in parts of this size,
// a multiple of every block size.
constexpr CK_ULONG ENGINE_PART = CK_ULONG(1) << 30;

struct EngineArrayRelease {
    template <class T> static void release(T *p) noexcept { cryptoapi::DestroyBuffer(p); }
};

// A byte array the engine handed back: decrypted data among others, so it
// is wiped before it goes.
struct EngineBlock {
    qv::AutoPtr<unsigned char> data{nullptr, EngineArrayRelease()};
    unsigned int length = 0;

    ~EngineBlock()
    {
        if (data)
            explicit_bzero(data.get(), length);
    }
};

unsigned int engineLength(CK_ULONG length)
{
    if (length > UINT_MAX)
        throw std::length_error("longer than the engine takes");
    return static_cast<unsigned int>(length);
}

// Counts beyond int's range stay out of range for the engine, which refuses
// them, instead of wrapping to a count it would take.
int effectiveBits(CK_ULONG bits)
{
    return static_cast<int>(std::min<CK_ULONG>(bits, INT_MAX));
}

} // namespace

SymCryptMechanism::SymCryptMechanism() = default;
SymCryptMechanism::~SymCryptMechanism() = default;

MechanismMap SymCryptMechanism::getMechanismMap()
{
    return tables::symmetricCipher.getMechanismMap();
}

CK_MECHANISM_INFO &SymCryptMechanism::lookupMechanismInfo(CK_MECHANISM_INFO &info, CK_FLAGS flags,
                                                          CK_MECHANISM_TYPE type)
{
    return tables::symmetricCipher.lookupMechanismInfo(info, flags, type);
}

std::shared_ptr<P11Mechanism> SymCryptMechanism::freshCopy() const
{
    auto copy = std::make_shared<SymCryptMechanism>();
    copyIdentityTo(*copy);
    return copy;
}

bool SymCryptMechanism::isDecrypting() const
{
    return (getMechanismInfo().flags & CKF_DECRYPT) != 0;
}

// Whole blocks only, except for the input of an encrypting padding
// mechanism, which the padding completes.
bool SymCryptMechanism::followsBlockRule() const
{
    return isDecrypting() || !isPaddingMechanism(getType());
}

void SymCryptMechanism::reset()
{
    engine_.reset();
}

CK_ULONG SymCryptMechanism::getOutputLength(CK_ULONG inputLength)
{
    if (!engine_)
        return 0;
    return getUpdateOutputLength(inputLength) + getFinalOutputLength();
}

CK_ULONG SymCryptMechanism::getUpdateOutputLength(CK_ULONG inputLength)
{
    if (!engine_)
        return 0;
    // Also bounds the sum with the engine's held bytes below.
    checkDataLength(inputLength);
    if (isDecrypting())
        return inputLength;
    const CK_ULONG whole = inputLength - inputLength % ENGINE_PART;
    return whole + engine_->getOutputSize(static_cast<unsigned int>(inputLength % ENGINE_PART));
}

CK_ULONG SymCryptMechanism::getFinalOutputLength()
{
    if (!engine_ || !isPaddingMechanism(getType()))
        return 0;
    return engine_->getBlockSize();
}

std::unique_ptr<cryptoapi::Cipher> SymCryptMechanism::createEngine(const std::shared_ptr<P11Object> &key) const
{
    const std::string &transformation = getAlgorithm();
    std::unique_ptr<cryptoapi::Cipher> engine(cryptoapi::Cipher::getInstance(transformation));

    const std::string keyAlgorithm = getKeyAlgorithm(transformation);
    std::unique_ptr<cryptoapi::SecretKeyFactory> factory(cryptoapi::SecretKeyFactory::getInstance(keyAlgorithm));
    const std::shared_ptr<P11Attribute> value = key->getAttribute(CKA_VALUE);
    std::unique_ptr<cryptoapi::SecretKey> secretKey;
    {
        const cryptoapi::SecretKeySpec spec(value->getValue(), engineLength(value->getLength()), keyAlgorithm);
        secretKey.reset(factory->generateSecretKey(&spec));
    }

    const cryptoapi::CipherSPI::OpMode mode =
        isDecrypting() ? cryptoapi::CipherSPI::DECRYPT_MODE : cryptoapi::CipherSPI::ENCRYPT_MODE;
    const CK_MECHANISM &parameter = getMechanism();
    if (getType() == CKM_RC2_CBC) {
        if (parameter.ulParameterLen != sizeof(CK_RC2_CBC_PARAMS))
            P11_THROW(CKR_ARGUMENTS_BAD);
        CK_RC2_CBC_PARAMS rc2;
        std::memcpy(&rc2, parameter.pParameter, sizeof(rc2));
        const cryptoapi::RC2ParameterSpec spec(effectiveBits(rc2.ulEffectiveBits), rc2.iv, sizeof(rc2.iv));
        engine->init(mode, secretKey.get(), nullptr, &spec);
    } else if (getType() == CKM_RC2_ECB) {
        CK_RC2_PARAMS bits = 0;
        if (parameter.ulParameterLen == sizeof(CK_RC2_PARAMS))
            std::memcpy(&bits, parameter.pParameter, sizeof(bits));
        const cryptoapi::RC2ParameterSpec spec(effectiveBits(bits));
        engine->init(mode, secretKey.get(), nullptr, &spec);
    } else if (needsIV(transformation)) {
        // The engine judges the IV's length.
        const cryptoapi::IVParameterSpec spec(static_cast<const unsigned char *>(parameter.pParameter),
                                              engineLength(parameter.ulParameterLen));
        engine->init(mode, secretKey.get(), nullptr, &spec);
    } else {
        engine->init(mode, secretKey.get());
    }

    if (!isPaddingMechanism(getType()))
        engine->setPadding("NOPADDING");
    return engine;
}

void SymCryptMechanism::symCryptInit(CK_MECHANISM_PTR pMechanism, const std::shared_ptr<P11Object> &key)
{
    if (!pMechanism || !key)
        P11_THROW(CKR_ARGUMENTS_BAD);
    if (pMechanism->mechanism != getType())
        P11_THROW(CKR_MECHANISM_INVALID);
    if (!key->getAttribute(CKA_VALUE))
        P11_THROW(CKR_KEY_SIZE_RANGE);
    if (key->getObjectClass() != CKO_SECRET_KEY)
        P11_THROW(CKR_KEY_TYPE_INCONSISTENT);
    setParameter(pMechanism->pParameter, pMechanism->ulParameterLen);
    try {
        engine_ = createEngine(key);
    } catch (const P11Exception &) {
        reset();
        throw;
    } catch (const std::bad_alloc &) {
        reset();
        throw;
    } catch (const std::exception &) {
        reset();
        P11_THROW(CKR_FUNCTION_FAILED);
    }
}

void SymCryptMechanism::symCryptUpdate(unsigned char *const in, CK_ULONG inLength, unsigned char *out,
                                       CK_ULONG *outLength)
{
    if (!engine_)
        P11_THROW(CKR_OPERATION_NOT_INITIALIZED);
    if (!outLength || (!in && inLength))
        P11_THROW(CKR_ARGUMENTS_BAD);
    checkDataLength(inLength);
    const unsigned int blockSize = engine_->getBlockSize();
    if (followsBlockRule() && blockSize != 0 && inLength % blockSize != 0) {
        reset();
        P11_THROW(CKR_DATA_LEN_RANGE);
    }
    const CK_ULONG room = out ? *outLength : 0;
    CK_ULONG written = 0;
    try {
        for (CK_ULONG offset = 0; offset < inLength;) {
            const CK_ULONG piece = std::min(inLength - offset, ENGINE_PART);
            EngineBlock block;
            block.data.reset(engine_->update(in + offset, static_cast<unsigned int>(piece), block.length));
            if (!block.data)
                block.length = 0;
            if (block.length > room - written)
                P11_THROW(CKR_FUNCTION_FAILED);
            if (block.length)
                std::memcpy(out + written, block.data.get(), block.length);
            written += block.length;
            offset += piece;
        }
    } catch (const std::bad_alloc &) {
        if (written)
            explicit_bzero(out, written);
        reset();
        throw;
    } catch (const std::exception &) {
        if (written)
            explicit_bzero(out, written);
        reset();
        P11_THROW(CKR_FUNCTION_FAILED);
    }
    *outLength = written;
}

void SymCryptMechanism::symCryptFinal(unsigned char *out, CK_ULONG *outLength)
{
    if (!engine_)
        P11_THROW(CKR_OPERATION_NOT_INITIALIZED);
    if (!outLength)
        P11_THROW(CKR_ARGUMENTS_BAD);
    const CK_ULONG room = out ? *outLength : 0;
    EngineBlock block;
    try {
        block.data.reset(engine_->doFinal(block.length));
    } catch (const std::bad_alloc &) {
        reset();
        throw;
    } catch (const std::exception &) {
        reset();
        P11_THROW(CKR_FUNCTION_FAILED);
    }
    if (!block.data)
        block.length = 0;
    reset();
    if (block.length > room)
        P11_THROW(CKR_FUNCTION_FAILED);
    if (block.length)
        std::memcpy(out, block.data.get(), block.length);
    *outLength = block.length;
}

void SymCryptMechanism::encryptInit(CK_MECHANISM_PTR pMechanism, const std::shared_ptr<P11Object> &key,
                                    const std::shared_ptr<P11Token> &)
{
    symCryptInit(pMechanism, key);
}
void SymCryptMechanism::encryptUpdate(unsigned char *const in, CK_ULONG inLength, unsigned char *out,
                                      CK_ULONG *outLength)
{
    symCryptUpdate(in, inLength, out, outLength);
}
void SymCryptMechanism::encryptFinal(unsigned char *out, CK_ULONG *outLength)
{
    symCryptFinal(out, outLength);
}
void SymCryptMechanism::decryptInit(CK_MECHANISM_PTR pMechanism, const std::shared_ptr<P11Object> &key,
                                    const std::shared_ptr<P11Token> &)
{
    symCryptInit(pMechanism, key);
}
void SymCryptMechanism::decryptUpdate(unsigned char *const in, CK_ULONG inLength, unsigned char *out,
                                      CK_ULONG *outLength)
{
    symCryptUpdate(in, inLength, out, outLength);
}
void SymCryptMechanism::decryptFinal(unsigned char *out, CK_ULONG *outLength)
{
    symCryptFinal(out, outLength);
}

} // namespace mechanism
} // namespace pkcs11
