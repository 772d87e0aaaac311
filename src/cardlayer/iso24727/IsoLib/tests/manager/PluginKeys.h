/*
 * Backs key pair generation, signing, deciphering, random numbers and key import and export with
 * smart card commands. A key object carries a card reference and cached values. Card operations
 * address the reference, while host operations rebuild an OpenSSL key from the cached modulus and
 * exponent, so those must be filled first by generation, reading or the setters. Longer exchanges
 * pass through one routine that chains commands and gathers split answers, and its callers then
 * turn a bad final status into an exception. Signature and cipher objects need init before use and
 * keep a pointer to the key, not a copy.
 */
#ifndef ISOLIB_TESTS_MANAGER_PLUGINKEYS_H
#define ISOLIB_TESTS_MANAGER_PLUGINKEYS_H

// RSA key objects of the test application plug-in over the simulator's key
// commands (cardsim.rsakeys): each pair lives at one key reference of the
// card. Signing and deciphering run on the card; verifying and enciphering
// run on the host with OpenSSL's libcrypto. Random numbers come from GET
// CHALLENGE.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "app/AccessControl.h"
#include "app/crypto/Engines.h"
#include "app/object/IKey.h"
#include "card/Apdu.h"
#include "card/CardException.h"
#include "card/IChannel.h"
#include "card/Response.h"

namespace testkeys
{

// The card object and key parts both key kinds share.
template <class Interface> class KeyBase : public Interface
{
public:
    // The reference is fixed per object here, but generation later overwrites that of the public
    // key, so both halves of a pair address the same place on the card.
    KeyBase(unsigned char keyReference, std::vector<app::AccessControlRule> objectRules)
        : reference(keyReference), rules(std::move(objectRules))
    {
    }
    const std::vector<app::AccessControlRule> &getAccessControlRules() const override { return rules; }
    void setLabel(const std::string &value) override { label = value; }
    const boost::optional<std::string> &getLabel() const override { return label; }
    void setFlags(const unsigned char &value) override { flags = value; }
    const boost::optional<unsigned char> &getFlags() const override { return flags; }
    const qv::Buffer &getId() const override { return id; }
    void setId(const qv::Buffer &value) override { id = value; }
    const unsigned short &getUsage() const override { return usage; }
    void setUsage(const unsigned short &value) override { usage = value; }
    // Keys of this plug-in count as native whatever a caller sets; setNative drops its argument.
    bool isNative() const override { return true; }
    void setNative(bool) override {}
    const boost::optional<unsigned char> &getAccessFlags() const override { return accessFlags; }
    void setAccessFlags(unsigned char value) override { accessFlags = value; }
    const boost::optional<app::object::Date> &getStartDate() const override { return startDate; }
    void setStartDate(const app::object::Date &value) override { startDate = value; }
    const boost::optional<app::object::Date> &getEndDate() const override { return endDate; }
    void setEndDate(const app::object::Date &value) override { endDate = value; }
    const boost::optional<std::vector<std::string>> &getStringList() const override { return strings; }
    void setStringList(const std::vector<std::string> &value) override { strings = value; }
    std::string getAlgorithm() const override { return "1.2.840.113549.1.1.1"; }
    std::uint32_t getKeyType() const override { return 0; }
    const boost::optional<qv::Buffer> &getSubjectName() const override { return subject; }
    void setSubjectName(const qv::Buffer &value) override { subject = value; }
    const qv::Buffer &getPath() const override { return path; }
    const unsigned short &getModulusLength() const override { return modulusLength; }
    void setModulusLength(unsigned short bits) override { modulusLength = bits; }
    const qv::Buffer &getPublicExponent() const override { return publicExponent; }
    void setPublicExponent(const qv::Buffer &value) override { publicExponent = value; }

    // Public because the operations below put it straight into commands: as P2 when generating or
    // reading, as P1 when writing, and inside the control reference template when selecting a key.
    unsigned char reference;
    std::vector<app::AccessControlRule> rules;
    boost::optional<std::string> label;
    boost::optional<unsigned char> flags, accessFlags;
    qv::Buffer id, path, publicExponent;
    // A modulusLength of 0 means that no size was chosen; KeyPairGenerator then asks for 2048
    // bits.
    unsigned short usage = 0, modulusLength = 0;
    boost::optional<app::object::Date> startDate, endDate;
    boost::optional<std::vector<std::string>> strings;
    boost::optional<qv::Buffer> subject;
};

// Signing and deciphering cast to this class, since they need its card reference. The CRT parts
// serve import through writeKey; card operations do not read them, and generation leaves them as
// they are.
class PrivateKey : public KeyBase<app::object::IPrivateRSAKey>
{
public:
    using KeyBase::KeyBase;
    // Keeps the parts in the object and sends nothing; writeKey carries them to the card.
    void setCrtComponents(const qv::Buffer &p_, const qv::Buffer &q_, const qv::Buffer &dp_, const qv::Buffer &dq_,
                          const qv::Buffer &pInv_, const qv::Buffer &qInv_) override
    {
        p = p_, q = q_, dp = dp_, dq = dq_, pInv = pInv_, qInv = qInv_;
    }
    const qv::Buffer &getP() const override { return p; }
    const qv::Buffer &getQ() const override { return q; }
    const qv::Buffer &getDp() const override { return dp; }
    const qv::Buffer &getDq() const override { return dq; }
    const qv::Buffer &getPInv() const override { return pInv; }
    const qv::Buffer &getQInv() const override { return qInv; }

    // Private values wipe themselves (qv::Buffer).
    qv::Buffer p, q, dp, dq, pInv, qInv;
};

// Holds the values hostKey needs to verify and encipher without the card. They come from
// readPublicTemplate after generation or reading, or from the setters.
class PublicKey : public KeyBase<app::object::IPublicRSAKey>
{
public:
    using KeyBase::KeyBase;
    const qv::Buffer &getModulus() const override { return modulus; }
    void setModulus(const qv::Buffer &value) override { modulus = value; }

    qv::Buffer modulus;
};

// The card's answer as the plug-in reports it: 6982 as a missing right.
inline card::Response checked(const card::Response &answer)
{
    const std::uint16_t sw = answer.getSW();
    // Any status other than 9000 throws, including 61xx, so an answer that may come in parts has
    // to go through transmit before it is checked here.
    if (sw == 0x9000)
        return answer;
    if (sw == 0x6982)
        BOOST_THROW_EXCEPTION(card::AccessViolationException()
                              << card::tag_status_code(sw) << card::tag_error_text("security status not satisfied"));
    // Other failures keep their status word in the exception, so a caller can still tell them
    // apart.
    BOOST_THROW_EXCEPTION(card::CardException() << card::tag_status_code(sw));
}

// Sends data in a chain of commands of at most 255 bytes and collects an
// answer that comes in parts (61xx, GET RESPONSE).
inline card::Response transmit(card::IChannel &channel, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                               const qv::Buffer &data, bool answer)
{
    // The status of the last command is handed back unchecked, so callers wrap the result in
    // checked. Empty data still sends one command, because the first pass then counts as the last.
    std::size_t offset = 0;
    for (;;) {
        // A 257-byte input goes out as 255 and then 2 bytes. Exactly 255 bytes fit in one command,
        // and 510 make two without an empty third.
        const std::size_t piece = std::min<std::size_t>(255, data.size() - offset);
        const bool last = offset + piece >= data.size();
        const qv::Buffer part(data.data() + offset, piece);
        // Bit 0x10 of the class byte tells the card that more of the same command follows; the
        // last piece must clear it so that the card starts to process the data.
        const std::uint8_t cla = last ? 0x00 : 0x10;
        // Four command forms: with or without data, and with or without an expected length. The
        // expected length is added to the last piece alone, and its value 0 asks for up to 256
        // bytes.
        card::Response response = piece == 0       ? (answer ? channel << card::Apdu(cla, ins, p1, p2, std::uint8_t{0})
                                                             : channel << card::Apdu(cla, ins, p1, p2))
                                  : answer && last ? channel << card::Apdu(cla, ins, p1, p2, part, std::uint8_t{0})
                                                   : channel << card::Apdu(cla, ins, p1, p2, part);
        offset += piece;
        // A piece in the middle of the chain must be answered with 9000. Anything else throws
        // here, and the remaining pieces are not sent.
        if (!last) {
            checked(response);
            continue;
        }
        qv::Buffer collected = response.getData();
        // SW2 of a 61xx status says how many bytes are waiting and becomes the expected length of
        // GET RESPONSE. After 6110 the next command asks for 16 bytes; 6100 stands for 256 or
        // more, and the loop goes on until the status changes.
        while (response.getSW1() == 0x61) {
            response = channel << card::Apdu(std::uint8_t{0x00}, std::uint8_t{0xC0}, std::uint8_t{0x00},
                                             std::uint8_t{0x00}, response.getSW2());
            collected.append(response.getData());
        }
        // Puts the last status word behind the joined data, the layout of a plain card answer, so
        // callers see one response however many parts it came in.
        qv::Buffer whole = collected;
        whole.append(response.getSW1());
        whole.append(response.getSW2());
        return card::Response(whole);
    }
}

// MANAGE SECURITY ENVIRONMENT, naming the private key that the next security operation uses. The
// template tag is B6 for signing and B8 for deciphering. It must come before the operation on the
// same channel, or the card would work with whatever key was selected earlier.
inline void selectKey(card::IChannel &channel, std::uint8_t templateTag, unsigned char reference)
{
    // Tag 84, length 1, then the key reference: reference 0x05 gives 84 01 05.
    const unsigned char crt[] = {0x84, 0x01, reference};
    checked(channel << card::Apdu(std::uint8_t{0x00}, std::uint8_t{0x22}, std::uint8_t{0x41}, templateTag,
                                  qv::Buffer(crt, sizeof crt)));
}

// Reads 7F49 { 81 modulus, 82 exponent } into the public key.
inline void readPublicTemplate(const qv::Buffer &answer, app::object::IPublicRSAKey &key)
{
    // Starts at the length field, behind the two tag bytes 7F 49.
    std::size_t at = 2;
    // Decodes a BER length and moves the position to the first value byte. A byte below 0x80 is
    // the length itself, 81 80 gives 128, and 82 01 00 gives 256.
    auto length = [&](std::size_t &pos) {
        std::size_t n = answer[pos++];
        if (n == 0x81)
            n = answer[pos++];
        else if (n == 0x82) {
            n = (static_cast<std::size_t>(answer[pos]) << 8) | answer[pos + 1];
            pos += 2;
        }
        // The position was taken by reference, so the caller's index has moved past the length
        // field as well.
        return n;
    };
    const std::size_t end = at + length(at);
    while (at < end && at < answer.size()) {
        const unsigned char tag = answer[at++];
        const std::size_t n = length(at);
        const qv::Buffer value(answer.data() + at, std::min(n, answer.size() - at));
        if (tag == 0x81) {
            key.setModulus(value);
            // The size in bits is taken from the bytes received: a 256-byte modulus gives 2048.
            key.setModulusLength(static_cast<unsigned short>(value.size() * 8));
        } else if (tag == 0x82)
            key.setPublicExponent(value);
        // Elements with other tags are stepped over here too, so additional data objects do not
        // disturb the two values.
        at += n;
    }
}

// An OpenSSL public key from the modulus and exponent.
inline std::shared_ptr<EVP_PKEY> hostKey(const app::object::IKey &key)
{
    // Casts to the interface, not to PublicKey, so any public RSA key object that supplies a
    // modulus and an exponent will do.
    const auto *publicKey = dynamic_cast<const app::object::IPublicRSAKey *>(&key);
    if (publicKey == nullptr)
        BOOST_THROW_EXCEPTION(card::CardException() << card::tag_error_text("not a public key"));
    const qv::Buffer &n = publicKey->getModulus();
    const qv::Buffer &e = publicKey->getPublicExponent();
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    // Both values are read as unsigned big-endian numbers. The builder refers to them until
    // OSSL_PARAM_BLD_to_param has run, so they must live at least that long.
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr), BN_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> be(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr), BN_free);
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, bn.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, be.get());
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()),
                                                                   OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY *made = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        BOOST_THROW_EXCEPTION(card::CardException() << card::tag_error_text("public key not usable"));
    // The shared pointer takes over the key and frees it with its last holder; the parameters and
    // numbers above are released on return, as the key has its own copies.
    return std::shared_ptr<EVP_PKEY>(made, EVP_PKEY_free);
}

// The prefix is the hex form of the DER bytes that precede the digest in a DigestInfo. For SHA256
// these are 19 bytes, so with the 32-byte digest the card receives 51. A null name marks data that
// is signed without hashing.
struct Hash {
    const char *oid;
    const char *name;
    const char *digestInfoPrefix;
};
// Gives null for an unknown identifier, which callers have to test. The entries are static, so the
// pointer remains valid and a Signature can refer to one.
inline const Hash *hashOf(const std::string &oid)
{
    static const Hash hashes[] = {
        {"1.2.840.113549.1.1.5", "SHA1", "3021300906052B0E03021A05000414"},
        {"1.2.840.113549.1.1.11", "SHA256", "3031300D060960864801650304020105000420"},
        {"1.2.840.113549.1.1.12", "SHA384", "3041300D060960864801650304020205000430"},
        {"1.2.840.113549.1.1.13", "SHA512", "3051300D060960864801650304020305000440"},
    };
    for (const auto &hash : hashes)
        if (oid == hash.oid)
            return &hash;
    return nullptr;
}

// PKCS#1 v1.5 signatures whose message is handed over ready ("1.2.840.113549.1.1.1"):
// the card pads and signs it unchanged, a DigestInfo made by the caller or
// any other data the key's length allows.
inline const Hash &rawSignature()
{
    static const Hash raw = {"1.2.840.113549.1.1.1", nullptr, ""};
    return raw;
}

// Call init with a mode and a key first, then sign or verify. Both take the message itself when a
// hash is set, and the ready-made block when the hash name is null.
class Signature : public app::crypto::ISignature
{
public:
    explicit Signature(const Hash &hash) : m_hash(hash), m_algorithm(hash.oid) {}
    const std::string &getAlgorithm() const override { return m_algorithm; }
    void init(card::IChannel &, OperationMode mode, const app::object::IKey &key) override
    {
        m_mode = mode;
        // Only the address is kept: the key object must outlive its use here, and later changes to
        // it take effect.
        m_key = &key;
    }
    qv::Buffer sign(card::IChannel &channel, const qv::Buffer &data) const override
    {
        const auto *key = dynamic_cast<const PrivateKey *>(m_key);
        // Before init the key is null, so signing fails here even though SIGN is the default mode.
        if (m_mode != SIGN || key == nullptr)
            BOOST_THROW_EXCEPTION(card::CardException() << card::tag_error_text("no private key to sign with"));
        qv::Buffer digestInfo = qv::Buffer::fromHex(m_hash.digestInfoPrefix);
        if (m_hash.name == nullptr) {
            digestInfo = data;
        } else {
            // The array has room for the largest digest OpenSSL offers; length tells how many
            // bytes were really written.
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            EVP_Digest(data.data(), data.size(), digest, &length, EVP_get_digestbyname(m_hash.name), nullptr);
            digestInfo.append(qv::Buffer(digest, length));
        }
        // Select first, then PSO COMPUTE DIGITAL SIGNATURE (2A 9E 9A), where the card adds the
        // PKCS#1 padding and applies the private key.
        selectKey(channel, 0xB6, key->reference);
        return checked(transmit(channel, 0x2A, 0x9E, 0x9A, digestInfo, true)).getData();
    }
    bool verify(card::IChannel &, const qv::Buffer &data, const qv::Buffer &signature) const override
    {
        if (m_mode != VERIFY || m_key == nullptr)
            BOOST_THROW_EXCEPTION(card::CardException() << card::tag_error_text("no public key to verify with"));
        const auto key = hostKey(*m_key);
        if (m_hash.name == nullptr) {
            std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> raw(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                            EVP_PKEY_CTX_free);
            // With no digest set in the context, OpenSSL compares the unpadded block with data
            // directly. That mirrors the raw branch of sign, which sends data as it stands.
            return raw && EVP_PKEY_verify_init(raw.get()) == 1 &&
                   EVP_PKEY_CTX_set_rsa_padding(raw.get(), RSA_PKCS1_PADDING) == 1 &&
                   EVP_PKEY_verify(raw.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
        }
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        // OpenSSL hashes the message and rebuilds the DigestInfo itself. A wrong signature and a
        // failed call both come back as false; only a wrong mode, a missing key or an unusable one
        // throws.
        return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_get_digestbyname(m_hash.name), nullptr, key.get()) == 1 &&
               EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
    }

private:
    // A reference, so the Hash passed in has to outlive this object; the entries of hashOf and
    // rawSignature do, being static.
    const Hash &m_hash;
    std::string m_algorithm;
    OperationMode m_mode = SIGN;
    const app::object::IKey *m_key = nullptr;
};

// RSA with PKCS#1 v1.5 padding ("1.2.840.113549.1.1.1").
class Cipher : public app::crypto::ICipher
{
public:
    const std::string &getAlgorithm() const override { return m_algorithm; }
    void init(card::IChannel &, OperationMode mode, const app::object::IKey &key) override
    {
        m_mode = mode;
        m_key = &key;
    }
    qv::Buffer decipher(card::IChannel &channel, const qv::Buffer &data) const override
    {
        const auto *key = dynamic_cast<const PrivateKey *>(m_key);
        if (m_mode != DECIPHER || key == nullptr)
            BOOST_THROW_EXCEPTION(card::CardException() << card::tag_error_text("no private key to decipher with"));
        // The card expects a padding indicator byte before the cryptogram. A 256-byte cryptogram
        // therefore becomes 257 bytes, which transmit sends as 255 and 2.
        qv::Buffer command(1);
        command[0] = 0x00;
        command.append(data);
        selectKey(channel, 0xB8, key->reference);
        // PSO DECIPHER: the card removes the padding, so the data returned is the plain message.
        return checked(transmit(channel, 0x2A, 0x80, 0x86, command, true)).getData();
    }
    qv::Buffer encipher(card::IChannel &, const qv::Buffer &data) const override
    {
        if (m_mode != ENCIPHER || m_key == nullptr)
            BOOST_THROW_EXCEPTION(card::CardException() << card::tag_error_text("no public key to encipher with"));
        const auto key = hostKey(*m_key);
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                        EVP_PKEY_CTX_free);
        // The first call has no output buffer and just reports the size needed; the second one
        // encrypts. Input too long for the padding ends in an exception: a 2048-bit key takes at
        // most 245 bytes.
        std::size_t length = 0;
        if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
            EVP_PKEY_encrypt(ctx.get(), nullptr, &length, data.data(), data.size()) <= 0)
            BOOST_THROW_EXCEPTION(card::CardException() << card::tag_error_text("cannot encipher"));
        qv::Buffer out(length);
        if (EVP_PKEY_encrypt(ctx.get(), out.data(), &length, data.data(), data.size()) <= 0)
            BOOST_THROW_EXCEPTION(card::CardException() << card::tag_error_text("cannot encipher"));
        // The second call sets length to the bytes written, which the first had given as an upper
        // limit.
        out.resize(length);
        return out;
    }

private:
    std::string m_algorithm = "1.2.840.113549.1.1.1";
    OperationMode m_mode = ENCIPHER;
    const app::object::IKey *m_key = nullptr;
};

// GENERATE ASYMMETRIC KEY PAIR at the private key's reference; the answer
// fills the public key.
class KeyPairGenerator : public app::crypto::IKeyPairGenerator
{
public:
    void generate(card::IChannel &channel, const boost::shared_ptr<app::object::IPrivateKey> &privateKey,
                  const boost::shared_ptr<app::object::IPublicKey> &publicKey) const override
    {
        // The card reference exists only in this plug-in's own classes, so both objects must be of
        // these types; this is settled before the card is asked to do anything.
        auto *key = dynamic_cast<PrivateKey *>(privateKey.get());
        auto *publicRsa = dynamic_cast<PublicKey *>(publicKey.get());
        if (key == nullptr || publicRsa == nullptr)
            BOOST_THROW_EXCEPTION(card::CardException() << card::tag_error_text("keys of another plug-in"));
        const unsigned short bits = key->modulusLength ? key->modulusLength : 2048;
        // The size travels as two bytes, high byte first: 2048 becomes 08 00.
        const unsigned char length[] = {static_cast<unsigned char>(bits >> 8), static_cast<unsigned char>(bits)};
        const card::Response answer =
            checked(transmit(channel, 0x46, 0x00, key->reference, qv::Buffer(length, sizeof length), true));
        // From here on the public object names the new pair, so a later readKey or writeKey with
        // it reaches the same reference.
        publicRsa->reference = key->reference;
        readPublicTemplate(answer.getData(), *publicRsa);
        // The private object takes over the exponent and the size the card reported, which
        // replaces the size that was asked for.
        key->setPublicExponent(publicRsa->getPublicExponent());
        key->setModulusLength(publicRsa->getModulusLength());
    }
};

class Random : public app::crypto::IRandom
{
public:
    qv::Buffer generateRandom(card::IChannel &channel, std::size_t length) override
    {
        // Zero has to be refused because an expected length of 0 would make the card return 256
        // bytes.
        if (length == 0 || length > 256)
            BOOST_THROW_EXCEPTION(card::CardException() << card::tag_error_text("GET CHALLENGE gives 1 to 256 bytes"));
        // The mask turns 256 into 0, the short form's way of asking for 256 bytes; 1 to 255 pass
        // unchanged.
        return checked(channel << card::Apdu(std::uint8_t{0x00}, std::uint8_t{0x84}, std::uint8_t{0x00},
                                             std::uint8_t{0x00}, static_cast<std::uint8_t>(length & 0xFF)))
            .getData();
    }
};

// Writes what a key object holds to its reference: the modulus and exponent
// of a public key, the CRT parts of a private key (those that are set).
inline void writeKey(card::IChannel &channel, const app::object::ICardObject &object)
{
    auto put = [&](unsigned char reference, unsigned char tag, const qv::Buffer &value) {
        // Empty values are skipped, so a partly filled object leaves the other values on the card
        // untouched. Each value is a command of its own: if one is refused, the exception stops
        // the rest, but those already written stay.
        if (!value.empty())
            checked(transmit(channel, 0xDB, reference, tag, value, false));
    };
    // The concrete type picks the set of values; an object that is neither kind of key writes
    // nothing.
    if (const auto *key = dynamic_cast<const PublicKey *>(&object)) {
        put(key->reference, 0x81, key->modulus);
        put(key->reference, 0x82, key->publicExponent);
    } else if (const auto *privateKey = dynamic_cast<const PrivateKey *>(&object)) {
        put(privateKey->reference, 0x82, privateKey->publicExponent);
        put(privateKey->reference, 0x92, privateKey->p);
        put(privateKey->reference, 0x93, privateKey->q);
        put(privateKey->reference, 0x95, privateKey->dp);
        put(privateKey->reference, 0x96, privateKey->dq);
        put(privateKey->reference, 0x97, privateKey->pInv);
        put(privateKey->reference, 0x94, privateKey->qInv);
    }
}

// Reads a public key's values from the card; other objects read nothing.
inline void readKey(card::IChannel &channel, app::object::ICardObject &object)
{
    // P1 01 asks for the public half of the existing pair, whereas the 00 used by KeyPairGenerator
    // makes a new one. The command has no data and still expects an answer.
    if (auto *key = dynamic_cast<PublicKey *>(&object))
        readPublicTemplate(checked(transmit(channel, 0x46, 0x01, key->reference, qv::Buffer(), true)).getData(), *key);
}

} // namespace testkeys

#endif
