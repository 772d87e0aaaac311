/*
 * Agrees keys with a peer over a byte channel by Diffie-Hellman in one fixed group and returns two
 * AES/OFB stream ciphers, one for each direction. agree() drives it: role 0 sends its public key
 * and then reads the answer, any other role reads first and answers after its computations. The
 * peer's message is framed, decoded and checked against the group, and HKDF turns the shared value
 * into keys, salted with both messages. Connections share the queue that limits answering
 * computations and, in builds with the test seam, the preset private values.
 */
#include "qv/streamlib/DHFilter.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "cryptoapi/Exceptions.h"
#include "cryptoapi/KeyAgreement.h"
#include "cryptoapi/KeyFactory.h"
#include "cryptoapi/KeyPair.h"
#include "cryptoapi/KeyPairGenerator.h"
#include "cryptoapi/KeySpecs.h"
#include "cryptoapi/Keys.h"
#include "cryptoapi/Mac.h"
#include "cryptoapi/ParameterSpecs.h"

namespace qv
{
namespace iso24727
{

namespace
{

// ShortData has no case of its own and gets the default text, as does an unknown code. The results
// are string literals, so the pointer stays valid.
const char *filterText(int code)
{
    switch (code) {
    case DHFilterException::EndOfData:
        return "EOF found reading data";
    case DHFilterException::IndefiniteLength:
        return "Infinite length encoding not supported";
    case DHFilterException::InvalidLength:
        return "Invalid length read";
    default:
        return "Read data too small";
    }
}

} // namespace

DHFilterException::DHFilterException(int code) : code_(code), text_(filterText(code)) {}

namespace detail
{

KeyChannel::~KeyChannel() = default;

namespace
{

// RFC 7919 ffdhe2048.
const char FFDHE2048_P[] = "ffffffffffffffffadf85458a2bb4a9aafdc5620273d3cf1d8b9c583ce2d3695a9e13641146433fbcc939dce2"
                           "49b3ef97d2fe363630c75d8f681b202aec4617ad3df1ed5d5fd65612433f51f5f066ed0856365553ded1af3b5"
                           "57135e7f57c935984f0c70e0e68b77e2a689daf3efe8721df158a136ade73530acca4f483a797abc0ab182b32"
                           "4fb61d108a94bb2c8e3fbb96adab760d7f4681d4f42a3de394df4ae56ede76372bb190b07a7c8ee0a6d709e02"
                           "fce1cdf7e2ecc03404cd28342f619172fe9ce98583ff8e4f1232eef28183c3fe3b1b4c6fad733bb5fcbc2ec22"
                           "005c58ef1837d1683b2c6f34a26c1b2effa886b423861285c97ffffffffffffffff";
// Q is (P - 1) / 2, that is P shifted right by one bit, so the two constants can only change
// together.
const char FFDHE2048_Q[] = "7fffffffffffffffd6fc2a2c515da54d57ee2b10139e9e78ec5ce2c1e7169b4ad4f09b208a3219fde649cee71"
                           "24d9f7cbe97f1b1b1863aec7b40d901576230bd69ef8f6aeafeb2b09219fa8faf83376842b1b2aa9ef68d79da"
                           "ab89af3fabe49acc278638707345bbf15344ed79f7f4390ef8ac509b56f39a98566527a41d3cbd5e0558c1599"
                           "27db0e88454a5d96471fddcb56d5bb06bfa340ea7a151ef1ca6fa572b76f3b1b95d8c8583d3e4770536b84f01"
                           "7e70e6fbf176601a0266941a17b0c8b97f4e74c2c1ffc7278919777940c1e1ff1d8da637d6b99ddafe5e17611"
                           "002e2c778c1be8b41d96379a51360d977fd4435a11c30942e4bffffffffffffffff";

// 2048 bits / 8: the width of P, and so the most a shared value can take.
const std::size_t GROUP_BYTES = 256;
const std::size_t KEY_BYTES = 32;
// One AES block. Together with the key each direction draws 32 + 16 = 48 bytes from the KDF.
const std::size_t IV_BYTES = 16;

// The labels of the two directions' keys, in one place.
const char LABEL_CLIENT_TO_SERVER[] = "Tarvo pipe key client to server";
// The labels must differ: secret and salt are the same for both directions, and OFB under an equal
// key and IV would repeat the same key stream. Both ends need the same bytes here.
const char LABEL_SERVER_TO_CLIENT[] = "Tarvo pipe key server to client";

// Takes two digits per byte, so "ff02" gives FF 02. An odd last digit would be dropped.
qv::Buffer fromHex(const char *hex)
{
    std::size_t n = std::strlen(hex) / 2;
    qv::Buffer out(n);
    for (std::size_t i = 0; i < n; ++i)
        out.data()[i] = static_cast<unsigned char>(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
    return out;
}

unsigned char readByte(KeyChannel &channel)
{
    unsigned char byte = 0;
    if (channel.read(&byte, 1) != 1)
        throw DHFilterException(DHFilterException::EndOfData);
    return byte;
}

// Wraps a raw pointer that the caller has to free, so that a throw in a later step does not leak
// it.
template <class T> std::unique_ptr<T> own(T *object)
{
    return std::unique_ptr<T>(object);
}

#if QV_STREAMLIB_TEST_SEAM
std::mutex seamMutex;
// Indexed by role. An empty entry means that makeKeyPair() generates a fresh pair.
qv::Buffer seamValues[2];

qv::Buffer seamValue(int role)
{
    std::lock_guard<std::mutex> lock(seamMutex);
    return seamValues[role];
}
#endif

// The answering side's computations (the check of the peer's key, the own
// key pair and the shared value: about 3 ms of processor each), at most as
// many at once as there are processors and in the order they came. A
// service that keys hundreds of connections at once otherwise runs them all
// side by side, each slowed by all the others until the clients' waits run
// out, while the requests of the connections already keyed wait for a
// processor behind them.
class ComputeTurns
{
public:
    static ComputeTurns &instance()
    {
        // hardware_concurrency() may return 0 when the count is unknown. A limit of 0 would leave
        // every caller waiting with nobody inside to call leave().
        static ComputeTurns turns(std::max(1u, std::thread::hardware_concurrency()));
        return turns;
    }
    // Blocks until a place is free. With a limit of 4, the fifth caller queues and gets the place
    // of the first one to leave.
    void enter()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (inside_ < limit_ && line_.empty()) {
            ++inside_;
        } else {
            // The queue points to this object on the waiting thread's stack. That holds because
            // leave() takes it out of the line before setting granted, and this function does not
            // go on until granted is set.
            Waiter me;
            line_.push_back(&me);
            // leave() hands its place over before it wakes this thread.
            while (!me.granted)
                me.turn.wait(lock);
        }
        // A thread that waited has not raised inside_, as it took over a place that was already
        // counted.
        peak_ = std::max(peak_, inside_);
    }
    void leave()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (line_.empty()) {
            --inside_;
            return;
        }
        // inside_ stays as it is: the place passes straight to the longest waiter, so a thread
        // arriving now cannot slip in before it.
        Waiter *next = line_.front();
        line_.pop_front();
        next->granted = true;
        // Must happen under the lock. Once the mutex is free, the waiter may see granted, return
        // and destroy its condition variable.
        next->turn.notify_one();
    }
    std::size_t limit() const { return limit_; }
    std::size_t takePeak()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The next measurement starts from the number inside now, not from 0, because those
        // computations run on into it.
        return std::exchange(peak_, inside_);
    }

private:
    // Each waiter has its own condition variable, so leave() wakes exactly the thread whose turn
    // it is. The flag guards against spurious wake-ups.
    struct Waiter {
        std::condition_variable turn;
        bool granted = false;
    };
    explicit ComputeTurns(std::size_t limit) : limit_(limit) {}

    std::mutex mutex_;
    const std::size_t limit_;
    // Never above limit_. It counts a place handed to a waiter even before that thread has woken.
    std::size_t inside_ = 0;
    std::size_t peak_ = 0;
    std::deque<Waiter *> line_;
};

// Holds one place for a scope, so it is given back also when a bad peer key makes the computation
// throw. A copy would leave twice for one enter, hence none is allowed.
class ComputeTurn
{
public:
    ComputeTurn() { ComputeTurns::instance().enter(); }
    ~ComputeTurn() { ComputeTurns::instance().leave(); }
    ComputeTurn(const ComputeTurn &) = delete;
    ComputeTurn &operator=(const ComputeTurn &) = delete;
};

// The own key pair of one agreement.
std::unique_ptr<cryptoapi::KeyPair> makeKeyPair(int role)
{
    const cryptoapi::DHParameterSpec &group = fixedGroup();
#if QV_STREAMLIB_TEST_SEAM
    // A preset private value makes this side's key pair, and with it its message, repeatable.
    qv::Buffer x = seamValue(role);
    if (!x.empty()) {
        auto factory = own(cryptoapi::KeyFactory::getInstance("DH"));
        cryptoapi::DHPrivateKeySpec privateSpec(x, group.getP(), group.getG(), group.getQ());
        auto privateKey = own(factory->generatePrivate(&privateSpec));
        // y = g^x mod p, as the agreement of x with the "public value" g.
        auto agreement = own(cryptoapi::KeyAgreement::getInstance("DH"));
        agreement->init(privateKey.get());
        cryptoapi::DHPublicKeySpec generator(group.getG(), group.getP(), group.getG(), group.getQ());
        auto generatorKey = own(factory->generatePublic(&generator));
        agreement->doPhase(generatorKey.get(), true);
        qv::Buffer y(GROUP_BYTES);
        y.resize(agreement->generateSecret(y.data(), static_cast<unsigned int>(y.size())));
        cryptoapi::DHPublicKeySpec publicSpec(y, group.getP(), group.getG(), group.getQ());
        auto publicKey = own(factory->generatePublic(&publicSpec));
        auto pair = std::make_unique<cryptoapi::KeyPair>(privateKey.get(), publicKey.get());
        // The pair owns both keys from here on. Releasing them only now means that they are still
        // freed if creating the pair throws.
        privateKey.release();
        publicKey.release();
        return pair;
    }
#else
    (void)role;
#endif
    auto generator = own(cryptoapi::KeyPairGenerator::getInstance("DH"));
    generator->initialize(&group);
    return own(generator->generateKeyPair());
}

// The peer's key from its message, refused unless it is of the fixed group.
std::unique_ptr<cryptoapi::PublicKey> decodePeerKey(const qv::Buffer &message)
{
    auto factory = own(cryptoapi::KeyFactory::getInstance("DH"));
    cryptoapi::X509EncodedKeySpec spec(message.data(), static_cast<unsigned int>(message.size()));
    auto key = own(factory->generatePublic(&spec));
    auto *dhKey = dynamic_cast<const cryptoapi::DHPublicKey *>(key.get());
    if (!dhKey)
        QV_THROW(cryptoapi::InvalidKeyException, "peer key is not a Diffie-Hellman key");
    const cryptoapi::DHParameterSpec &group = fixedGroup();
    const cryptoapi::DHParameterSpec &theirs = dhKey->getParams();
    // All three parameters have to match. A key with the same p and g but another q is refused
    // too.
    if (theirs.getP() != group.getP() || theirs.getG() != group.getG() || theirs.getQ() != group.getQ())
        QV_THROW(cryptoapi::InvalidKeyException, "peer key is not of the agreed group");
    return key;
}

// The material holds the key in bytes 0 to 31 and the IV in bytes 32 to 47, so it must be at least
// 48 bytes long.
std::shared_ptr<cryptoapi::Cipher> makeCipher(cryptoapi::Cipher::OpMode mode, const qv::Buffer &material)
{
    cryptoapi::SecretKeySpec key(material.data(), static_cast<unsigned int>(KEY_BYTES), "AES");
    cryptoapi::IVParameterSpec iv(material.data() + KEY_BYTES, static_cast<unsigned int>(IV_BYTES));
    std::shared_ptr<cryptoapi::Cipher> cipher(cryptoapi::Cipher::getInstance("AES/OFB"));
    cipher->init(mode, &key, nullptr, &iv);
    return cipher;
}

} // namespace

const cryptoapi::DHParameterSpec &fixedGroup()
{
    // Built once on first use, which C++ makes thread-safe, and then shared by reference for the
    // rest of the process.
    static const cryptoapi::DHParameterSpec group(fromHex(FFDHE2048_P), qv::Buffer("\x02", 1), fromHex(FFDHE2048_Q));
    return group;
}

// Reads a BER length and returns -1 for the indefinite form. Each byte read is also appended to
// element, because the salt in agree() needs the message exactly as sent. Example: 82 01 0A has
// two length bytes and gives 0x010A = 266.
long readLength(KeyChannel &channel, qv::Buffer &element)
{
    unsigned char first = readByte(channel);
    element.append(first);
    if (first == 0x80)
        return -1;
    if (first < 0x80)
        return first;
    // The low seven bits give the number of length bytes. More than four would not fit into the
    // 32-bit sum below.
    unsigned count = first - 0x80u;
    if (count > 4)
        throw DHFilterException(DHFilterException::InvalidLength);
    std::uint32_t length = 0;
    for (unsigned i = 0; i < count; ++i) {
        unsigned char byte = readByte(channel);
        element.append(byte);
        length = (length << 8) | byte;
    }
    // Keeps the result from turning negative where long has 32 bits, since readElement() takes a
    // negative value for the indefinite form.
    if (length & 0x80000000u)
        throw DHFilterException(DHFilterException::InvalidLength);
    return static_cast<long>(length);
}

// Returns one whole element: tag, length bytes and contents. The tag is taken as one byte and not
// checked here. A channel that ends within the header gives EndOfData, one that ends within the
// contents ShortData.
qv::Buffer readElement(KeyChannel &channel)
{
    qv::Buffer element;
    element.append(readByte(channel));
    long length = readLength(channel, element);
    if (length < 0)
        throw DHFilterException(DHFilterException::IndefiniteLength);
    // Refused before anything is allocated for it.
    if (static_cast<unsigned long>(length) > MAX_ELEMENT_LENGTH)
        throw DHFilterException(DHFilterException::InvalidLength);
    // Tag and length bytes so far, for example 4 for 30 82 01 0A, which makes 4 + 266 = 270 bytes
    // in all.
    std::size_t header = element.size();
    element.resize(header + static_cast<std::size_t>(length));
    // A stream socket may hand the contents over in pieces.
    std::size_t have = 0;
    while (have < static_cast<std::size_t>(length)) {
        std::size_t got = channel.read(element.data() + header + have, static_cast<std::size_t>(length) - have);
        if (got == 0)
            throw DHFilterException(DHFilterException::ShortData);
        have += got;
    }
    return element;
}

// HKDF: the first HMAC condenses the secret under the salt into prk, then a chain of HMACs under
// prk yields the output. Equal inputs give equal keys, which is how both ends arrive at the same
// ones.
qv::Buffer hkdfSha256(const qv::Buffer &secret, const qv::Buffer &salt, const std::string &info, std::size_t length)
{
    const std::size_t hashLength = 32;
    // The block counter is a single byte starting at 1, so 255 blocks or 8160 bytes are the most.
    if (length > 255 * hashLength)
        QV_THROW(qv::IllegalArgumentException, "HKDF output too long");
    auto mac = own(cryptoapi::Mac::getInstance("HMAC-SHA256"));
    qv::Buffer saltKey = salt.empty() ? qv::Buffer(hashLength) : salt;
    cryptoapi::SecretKeySpec extractKey(saltKey.data(), static_cast<unsigned int>(saltKey.size()), "HMAC-SHA256");
    mac->init(&extractKey);
    qv::Buffer prk(hashLength);
    mac->doFinal(prk.data(), static_cast<unsigned int>(prk.size()), secret.data(),
                 static_cast<unsigned int>(secret.size()));

    cryptoapi::SecretKeySpec expandKey(prk.data(), static_cast<unsigned int>(prk.size()), "HMAC-SHA256");
    mac->init(&expandKey);
    qv::Buffer out(length);
    qv::Buffer block;
    // Each block covers the previous block, the info and the counter; the first has no previous
    // one. For 48 bytes this runs twice and takes 32 bytes, then 16.
    for (std::size_t done = 0, counter = 1; done < length; ++counter) {
        qv::Buffer input(block);
        input.append(info.data(), info.size());
        input.append(static_cast<unsigned char>(counter));
        block = qv::Buffer(hashLength);
        mac->doFinal(block.data(), static_cast<unsigned int>(block.size()), input.data(),
                     static_cast<unsigned int>(input.size()));
        std::size_t take = std::min(hashLength, length - done);
        std::memcpy(out.data() + done, block.data(), take);
        done += take;
    }
    return out;
}

// Both ends must call this with opposite roles: two answering sides would each wait for the
// other's key. Any failure leaves by exception, and no ciphers are returned.
StreamCiphers agree(int role, KeyChannel &channel)
{
    std::unique_ptr<cryptoapi::KeyPair> pair;
    std::unique_ptr<cryptoapi::PublicKey> peer;
    auto agreement = own(cryptoapi::KeyAgreement::getInstance("DH"));
    qv::Buffer clientMessage;
    qv::Buffer serverMessage;
    qv::Buffer value(GROUP_BYTES);
    unsigned int n = 0;
    if (role == 0) {
        pair = makeKeyPair(role);
        clientMessage = pair->getPublic()->getEncoded();
        channel.write(clientMessage.data(), clientMessage.size());
        serverMessage = readElement(channel);
        peer = decodePeerKey(serverMessage);
        agreement->init(pair->getPrivate());
        agreement->doPhase(peer.get(), true);
        n = agreement->generateSecret(value.data(), static_cast<unsigned int>(value.size()));
    } else {
        // The client's key is checked whole (group and public value)
        // before a byte goes back.
        clientMessage = readElement(channel);
        {
            // The turn covers the computations only. Reading and writing stay outside, so a slow
            // peer does not keep a place from others.
            const ComputeTurn turn;
            peer = decodePeerKey(clientMessage);
            pair = makeKeyPair(role);
            agreement->init(pair->getPrivate());
            agreement->doPhase(peer.get(), true);
            serverMessage = pair->getPublic()->getEncoded();
            n = agreement->generateSecret(value.data(), static_cast<unsigned int>(value.size()));
        }
        channel.write(serverMessage.data(), serverMessage.size());
    }
    agreement.reset();
    pair.reset();
    // The KDF takes the value at the group's full width.
    qv::Buffer secret(GROUP_BYTES);
    // Aligned to the right: a value of 255 bytes goes to offset 1. Both ends must place a short
    // value alike, or their keys would differ.
    std::memcpy(secret.data() + GROUP_BYTES - n, value.data(), n);
    value.clear();

    // Client message first on both sides, whichever role runs here. If a message was altered on
    // the way, the two salts differ and so do the keys.
    qv::Buffer salt(clientMessage);
    salt.append(serverMessage);
    qv::Buffer toServer = hkdfSha256(secret, salt, LABEL_CLIENT_TO_SERVER, KEY_BYTES + IV_BYTES);
    qv::Buffer toClient = hkdfSha256(secret, salt, LABEL_SERVER_TO_CLIENT, KEY_BYTES + IV_BYTES);
    StreamCiphers ciphers;
    // What one side enciphers with, the other deciphers with: toServer is role 0's outgoing and
    // the answering side's incoming material.
    ciphers.encipher = makeCipher(cryptoapi::Cipher::ENCRYPT_MODE, role == 0 ? toServer : toClient);
    ciphers.decipher = makeCipher(cryptoapi::Cipher::DECRYPT_MODE, role == 0 ? toClient : toServer);
    return ciphers;
}

// Works in place and advances the cipher's key stream, so both ends must pass the same bytes in
// the same order, though the split into calls may differ.
void transform(cryptoapi::Cipher &cipher, unsigned char *data, std::size_t n)
{
    while (n > 0) {
        // update() takes an unsigned int, so larger data goes in steps of 1 GiB: 2.5 GiB take
        // three.
        unsigned int chunk = n > 0x40000000u ? 0x40000000u : static_cast<unsigned int>(n);
        unsigned int done = cipher.update(data, chunk, data, chunk);
        if (done != chunk)
            QV_THROW(qv::IllegalStateException, "stream cipher returned a different length");
        data += chunk;
        n -= chunk;
    }
}

bool testSeamPresent()
{
    return QV_STREAMLIB_TEST_SEAM != 0;
}

std::size_t answeringLimit()
{
    return ComputeTurns::instance().limit();
}

// Reading the peak also resets it, so two callers would take results from each other.
std::size_t answeringPeak()
{
    return ComputeTurns::instance().takePeak();
}

#if QV_STREAMLIB_TEST_SEAM
// Stays in force for later agreements of that role until replaced. An empty x goes back to
// generated keys.
void setPrivateValue(int role, const qv::Buffer &x)
{
    std::lock_guard<std::mutex> lock(seamMutex);
    seamValues[role & 1] = x;
}
#endif

} // namespace detail
} // namespace iso24727
} // namespace qv
