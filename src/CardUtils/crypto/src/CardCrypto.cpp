#include "card/util/CardCrypto.h"

#include <string.h>

#include <cryptopp/des.h>
#include <cryptopp/misc.h>

#include "cryptoapi/Cipher.h"
#include "cryptoapi/DestroyBuffer.h"
#include "cryptoapi/MessageDigest.h"
#include "cryptoapi/SecureRandom.h"
#include "qv/AutoPtr.h"
#include "qv/Exception.h"

namespace card
{
namespace util
{

namespace
{

using cryptoapi::Cipher;
using cryptoapi::CipherSPI;

// Copies an array that the cryptography API returned, then wipes and
// releases it.
qv::Buffer takeArray(unsigned char *array, unsigned int length)
{
    qv::Buffer result;
    if (array) {
        result = qv::Buffer(array, length);
        explicit_bzero(array, length);
    }
    cryptoapi::DestroyBuffer(array);
    return result;
}

std::size_t blockSizeOf(const OidData &oid)
{
    if (oid.cipher.find("DES") != std::string::npos)
        return 8;
    if (oid.cipher == "AES")
        return 16;
    QV_THROW(qv::IllegalArgumentException, "Unsupported algorithm");
}

void initCipher(Cipher &cipher, CipherSPI::OpMode op, const OidData &oid, const cryptoapi::SecretKeySpec &key,
                const qv::Buffer &icv, std::size_t blockSize)
{
    if (oid.mode == "ECB") {
        cipher.init(op, &key);
    } else {
        const cryptoapi::IVParameterSpec iv = fetchIVSpec(icv, blockSize);
        cipher.init(op, &key, nullptr, &iv);
    }
    cipher.setPadding("NOPADDING");
}

// Every block but the last through update, the last through doFinal; an
// empty input has no last block and fails as an index error.
qv::Buffer runBlocks(Cipher &cipher, const qv::Buffer &input, std::size_t blockSize)
{
    qv::Buffer output;
    const std::size_t last = input.size() >= blockSize ? input.size() - blockSize : 0;
    for (std::size_t offset = 0; offset < last; offset += blockSize) {
        const qv::Buffer block = input.get(offset, blockSize);
        unsigned int length = 0;
        unsigned char *part = cipher.update(block.data(), static_cast<unsigned int>(blockSize), length);
        output.append(takeArray(part, length));
    }
    const qv::Buffer block = input.get(last, blockSize);
    unsigned int length = 0;
    unsigned char *part = cipher.doFinal(length, block.data(), static_cast<unsigned int>(blockSize));
    output.append(takeArray(part, length));
    return output;
}

qv::Buffer removePadding(qv::Buffer plain, const PaddingMode &mode)
{
    std::size_t size = plain.size();
    if (mode == ZERO_PADDING) {
        while (size && plain[size - 1] == 0x00)
            --size;
    } else if (mode == ISO9797_M2_PADDING) {
        // Lenient: zeros and marker bytes go until the first marker is gone.
        while (size) {
            const unsigned char last = plain[size - 1];
            if (last != 0x00 && last != 0x80)
                break;
            --size;
            if (last == 0x80)
                break;
        }
    }
    plain.resize(size);
    return plain;
}

// Doubling in GF(2^n) as the CMAC subkeys need it.
qv::Buffer shiftSubkey(const qv::Buffer &in)
{
    qv::Buffer out(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const unsigned char next = i + 1 < in.size() ? in[i + 1] : 0;
        out[i] = static_cast<unsigned char>((in[i] << 1) | (next >> 7));
    }
    if (!in.empty() && (in[0] & 0x80))
        out[out.size() - 1] ^= in.size() == 8 ? 0x1B : 0x87;
    return out;
}

cryptoapi::SecretKeySpec desKeyPart(const qv::Buffer &bytes, std::size_t offset)
{
    const qv::Buffer part = bytes.get(offset, 8);
    return cryptoapi::SecretKeySpec(part.data(), 8, "DES");
}

} // namespace

OidData oidParser(const std::string &text)
{
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos)
        QV_THROW(qv::IllegalArgumentException, "specified OID is wrong");
    return OidData{text.substr(0, slash), text.substr(slash + 1)};
}

qv::Buffer padData(const qv::Buffer &data, std::size_t blockSize, const PaddingMode &mode)
{
    if (blockSize == 0)
        QV_THROW(qv::IllegalArgumentException, "block size must not be 0");
    qv::Buffer padded(data);
    const std::size_t target = blockSize * (data.size() / blockSize + 1);
    if (mode == ZERO_PADDING) {
        if (data.size() % blockSize)
            padded.resize(target, 0x00);
    } else if (mode == ISO9797_M2_PADDING) {
        padded.append(static_cast<unsigned char>(0x80));
        padded.resize(target, 0x00);
    }
    if (padded.size() % blockSize)
        QV_THROW(qv::IllegalArgumentException,
                 "The length of the specified data is not a multiple of the blocksize. Padding is needed");
    return padded;
}

cryptoapi::IVParameterSpec fetchIVSpec(const qv::Buffer &icv, std::size_t length)
{
    if (icv.empty()) {
        if (length != 8 && length != 16 && length != 24)
            QV_THROW(qv::IllegalArgumentException, "Not supported length for ICV");
        const qv::Buffer zeros(length);
        return cryptoapi::IVParameterSpec(zeros.data(), static_cast<unsigned int>(length));
    }
    if (icv.size() < length)
        QV_THROW(qv::IllegalArgumentException, "The icv is to short.");
    return cryptoapi::IVParameterSpec(icv.data(), static_cast<unsigned int>(length));
}

qv::Buffer encryptBlockCipher(const std::string &algorithm, const cryptoapi::SecretKeySpec &key, const qv::Buffer &icv,
                              const qv::Buffer &data, const PaddingMode &mode)
{
    const OidData oid = oidParser(algorithm);
    const std::size_t blockSize = blockSizeOf(oid);
    const qv::Buffer padded = padData(data, blockSize, mode);
    qv::AutoPtr<Cipher> cipher(Cipher::getInstance(algorithm));
    initCipher(*cipher, CipherSPI::ENCRYPT_MODE, oid, key, icv, blockSize);
    return runBlocks(*cipher, padded, blockSize);
}

qv::Buffer decryptBlockCipher(const std::string &algorithm, const cryptoapi::SecretKeySpec &key, const qv::Buffer &icv,
                              const qv::Buffer &ciphertext, const PaddingMode &mode)
{
    const OidData oid = oidParser(algorithm);
    const std::size_t blockSize = blockSizeOf(oid);
    qv::AutoPtr<Cipher> cipher(Cipher::getInstance(algorithm));
    initCipher(*cipher, CipherSPI::DECRYPT_MODE, oid, key, icv, blockSize);
    if (ciphertext.size() % blockSize)
        QV_THROW(qv::IllegalArgumentException, "specified ciphertext is not a multiple of the cipher block length");
    return removePadding(runBlocks(*cipher, ciphertext, blockSize), mode);
}

qv::Buffer simpleMac(const cryptoapi::SecretKeySpec &key, const qv::Buffer &icv, const qv::Buffer &data,
                     const PaddingMode &mode)
{
    if (key.getEncoded().size() != 8)
        QV_THROW(qv::IllegalArgumentException, "invalid key size");
    const qv::Buffer padded = padData(data, 8, mode);
    qv::AutoPtr<Cipher> cipher(Cipher::getInstance("DES/CBC"));
    initCipher(*cipher, CipherSPI::ENCRYPT_MODE, OidData{"DES", "CBC"}, key, icv, 8);
    const qv::Buffer chain = runBlocks(*cipher, padded, 8);
    return chain.get(chain.size() - 8, 8);
}

qv::Buffer retailMac(const cryptoapi::SecretKeySpec &key, const qv::Buffer &icv, const qv::Buffer &data,
                     const PaddingMode &mode)
{
    const qv::Buffer bytes = key.getEncoded();
    if (bytes.size() != 16)
        QV_THROW(qv::IllegalArgumentException, "invalid key size");
    const cryptoapi::SecretKeySpec k1 = desKeyPart(bytes, 0);
    const cryptoapi::SecretKeySpec k2 = desKeyPart(bytes, 8);

    const qv::Buffer m = simpleMac(k1, icv, data, mode);
    qv::AutoPtr<Cipher> cipher(Cipher::getInstance("DES/ECB"));
    cipher->init(CipherSPI::DECRYPT_MODE, &k2);
    cipher->setPadding("NOPADDING");
    unsigned int length = 0;
    unsigned char *part = cipher->doFinal(length, m.data(), static_cast<unsigned int>(m.size()));
    const qv::Buffer t = takeArray(part, length);
    cipher->init(CipherSPI::ENCRYPT_MODE, &k1);
    cipher->setPadding("NOPADDING");
    part = cipher->doFinal(length, t.data(), static_cast<unsigned int>(t.size()));
    return takeArray(part, length);
}

struct KeyedRetailMac::Schedules {
    CryptoPP::DES::Encryption first;
    CryptoPP::DES::Decryption second;
};

KeyedRetailMac::KeyedRetailMac(const cryptoapi::SecretKeySpec &key)
{
    const qv::Buffer bytes = key.getEncoded();
    if (bytes.size() != 16)
        QV_THROW(qv::IllegalArgumentException, "invalid key size");
    schedules = std::make_unique<Schedules>();
    schedules->first.SetKey(bytes.data(), 8);
    schedules->second.SetKey(bytes.data() + 8, 8);
}

KeyedRetailMac::~KeyedRetailMac() = default;

qv::Buffer KeyedRetailMac::compute(const qv::Buffer &data) const
{
    if (data.empty())
        QV_THROW(qv::IndexException, "no block to MAC");
    if (data.size() % 8)
        QV_THROW(qv::IllegalArgumentException,
                 "The length of the specified data is not a multiple of the blocksize. Padding is needed");
    qv::Buffer chain(8);
    unsigned char *c = chain.data();
    const unsigned char *in = data.data();
    for (std::size_t offset = 0; offset < data.size(); offset += 8) {
        CryptoPP::xorbuf(c, in + offset, 8);
        schedules->first.ProcessBlock(c);
    }
    schedules->second.ProcessBlock(c);
    schedules->first.ProcessBlock(c);
    return chain;
}

qv::Buffer des2CbcMac(const cryptoapi::SecretKeySpec &key, const qv::Buffer &icv, const qv::Buffer &data,
                      const PaddingMode &mode)
{
    const qv::Buffer chain = encryptBlockCipher("DES2/CBC", key, icv, data, mode);
    return chain.get(chain.size() - 8, 8);
}

qv::Buffer aesMac(const cryptoapi::SecretKeySpec &key, const qv::Buffer &icv, const qv::Buffer &data)
{
    const qv::Buffer l = encryptBlockCipher("AES/CBC", key, icv, qv::Buffer(16), NO_PADDING);
    const qv::Buffer k1 = shiftSubkey(l);
    const qv::Buffer k2 = shiftSubkey(k1);

    qv::AutoPtr<Cipher> cipher(Cipher::getInstance("AES/CBC"));
    initCipher(*cipher, CipherSPI::ENCRYPT_MODE, OidData{"AES", "CBC"}, key, icv, 16);

    const std::size_t n = data.size();
    const std::size_t head = n ? 16 * ((n - 1) / 16) : 0;
    if (head) {
        unsigned int length = 0;
        takeArray(cipher->update(data.data(), static_cast<unsigned int>(head), length), length);
    }
    qv::Buffer last = data.get(head, n - head);
    if (last.size() == 16) {
        last = last ^ k1;
    } else {
        last.append(static_cast<unsigned char>(0x80));
        last.resize(16, 0x00);
        last = last ^ k2;
    }
    unsigned int length = 0;
    unsigned char *tag = cipher->doFinal(length, last.data(), 16);
    return takeArray(tag, length);
}

qv::Buffer randomBuffer(std::size_t n)
{
    qv::Buffer bytes(n);
    cryptoapi::SecureRandom random;
    if (n)
        random.nextBytes(bytes.data(), static_cast<unsigned int>(n));
    return bytes;
}

qv::Buffer sha1(const qv::Buffer &data)
{
    qv::AutoPtr<cryptoapi::MessageDigest> digest(cryptoapi::MessageDigest::getInstance("1.3.14.3.2.26"));
    unsigned int length = 0;
    qv::AutoPtr<unsigned char> value(digest->digest(length, data.data(), static_cast<unsigned int>(data.size())),
                                     qv::ArrayDeallocator());
    return qv::Buffer(value.get(), length);
}

qv::Buffer adjustDesParity(const qv::Buffer &data)
{
    qv::Buffer out(data);
    for (unsigned char &b : out) {
        unsigned char ones = b;
        ones ^= ones >> 4;
        ones ^= ones >> 2;
        ones ^= ones >> 1;
        if (!(ones & 1))
            b ^= 0x01;
    }
    return out;
}

qv::Buffer operator^(const qv::Buffer &a, const qv::Buffer &b)
{
    if (a.size() != b.size())
        QV_THROW(qv::IllegalArgumentException, "data1 and data2 have a different length");
    qv::Buffer out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        out[i] = static_cast<unsigned char>(a[i] ^ b[i]);
    return out;
}

} // namespace util
} // namespace card
