#ifndef CARD_TARVO_HALCYTE_SM_SMPARAMETERS_H
#define CARD_TARVO_HALCYTE_SM_SMPARAMETERS_H

#include <cstdint>

#include "card/service/KeyRef.h"
#include "cryptoapi/KeySpecs.h"
#include "qv/Buffer.h"

// The values that Halcyte secure messaging and its key negotiation exchange.
// Every key and identifier sits in a wiping buffer.
namespace card
{
namespace tarvo
{
namespace halcyte
{
namespace sm
{

// A key without bytes and with the empty algorithm name.
cryptoapi::SecretKeySpec emptyKey();

enum IcvMode : std::int32_t {
    ICV_NONE = 0,
    ICV_SSC = 1,
    ICV_SCRIPT = 2,
    ICV_VALUE = 3,
};

// How the initial chaining value of a cipher or MAC computation is formed.
struct IcvSpec {
    IcvSpec() = default;
    explicit IcvSpec(IcvMode icvMode) : mode(icvMode) {}

    bool operator==(const IcvSpec &other) const { return icv == other.icv && mode == other.mode; }
    bool operator!=(const IcvSpec &other) const { return !(*this == other); }

    qv::Buffer icv;
    IcvMode mode = ICV_NONE;
};

class SmKeySpec
{
public:
    SmKeySpec();
    virtual ~SmKeySpec();
    SmKeySpec(const SmKeySpec &) = default;
    virtual SmKeySpec &operator=(const SmKeySpec &other);

    virtual cryptoapi::SecretKeySpec getKey() const { return key; }
    virtual service::KeyRef getKeyRef() const { return keyRef; }
    virtual bool operator==(const SmKeySpec &other) const;
    bool operator!=(const SmKeySpec &other) const { return !(*this == other); }

private:
    cryptoapi::SecretKeySpec key;
    service::KeyRef keyRef;
    bool empty = true;
};

class SmOptionsEnc
{
public:
    SmOptionsEnc() = default;
    // Enciphering on, with this ICV.
    explicit SmOptionsEnc(const IcvSpec &icv) : icvSpec(icv), enabled(true) {}
    virtual ~SmOptionsEnc();
    SmOptionsEnc(const SmOptionsEnc &) = default;
    virtual SmOptionsEnc &operator=(const SmOptionsEnc &other);

    virtual SmKeySpec getKeySpec() const { return keySpec; }
    virtual const IcvSpec &getIcvSpec() const { return icvSpec; }
    virtual bool isEnabled() const { return enabled; }
    // The enabled flag takes no part.
    virtual bool operator==(const SmOptionsEnc &other) const;
    bool operator!=(const SmOptionsEnc &other) const { return !(*this == other); }

private:
    SmKeySpec keySpec;
    IcvSpec icvSpec;
    bool enabled = false;
};

class SmOptionsMac
{
public:
    SmOptionsMac() = default;
    // Enabled, with an 8-byte MAC.
    explicit SmOptionsMac(const IcvSpec &icv);
    virtual ~SmOptionsMac();
    SmOptionsMac(const SmOptionsMac &) = default;
    virtual SmOptionsMac &operator=(const SmOptionsMac &other);

    virtual SmKeySpec getKeySpec() const { return keySpec; }
    virtual const IcvSpec &getIcvSpec() const { return icvSpec; }
    virtual std::uint32_t getMacLength() const { return macLength; }
    virtual bool isEnabled() const { return enabled; }
    // The enabled flag takes no part; the MAC length does.
    virtual bool operator==(const SmOptionsMac &other) const;
    bool operator!=(const SmOptionsMac &other) const { return !(*this == other); }
    // 4 to 8 bytes pass; anything else throws qv::IllegalArgumentException.
    virtual void checkMacLength(unsigned int length) const;

private:
    SmKeySpec keySpec;
    IcvSpec icvSpec;
    bool enabled = false;
    std::uint32_t macLength = 0;
};

// The protection of a connection: commands and responses alike.
class SmSpec
{
public:
    SmSpec() = default;
    SmSpec(const SmOptionsEnc &enc, const SmOptionsMac &mac);
    virtual ~SmSpec();
    SmSpec(const SmSpec &) = default;
    virtual SmSpec &operator=(const SmSpec &other);

    virtual bool isCmdMacOnly() const { return cmdMac.isEnabled() && !cmdEnc.isEnabled(); }
    virtual bool isCmdEncOnly() const { return cmdEnc.isEnabled() && !cmdMac.isEnabled(); }
    virtual bool isCmdEncAndMac() const { return cmdEnc.isEnabled() && cmdMac.isEnabled(); }
    virtual bool isCmdPlain() const { return !cmdEnc.isEnabled() && !cmdMac.isEnabled(); }
    virtual bool isRspMacOnly() const { return rspMac.isEnabled() && !rspEnc.isEnabled(); }
    virtual bool isRspEncOnly() const { return rspEnc.isEnabled() && !rspMac.isEnabled(); }
    virtual bool isRspEncAndMac() const { return rspEnc.isEnabled() && rspMac.isEnabled(); }
    virtual bool isRspPlain() const { return !rspEnc.isEnabled() && !rspMac.isEnabled(); }
    virtual const SmOptionsEnc &getCmdEncOptions() const { return cmdEnc; }
    virtual const SmOptionsMac &getCmdMacOptions() const { return cmdMac; }
    virtual const SmOptionsEnc &getRspEncOptions() const { return rspEnc; }
    virtual const SmOptionsMac &getRspMacOptions() const { return rspMac; }
    virtual bool operator==(const SmSpec &other) const;
    bool operator!=(const SmSpec &other) const { return !(*this == other); }
    virtual bool isEmpty() const { return empty; }

private:
    SmOptionsEnc cmdEnc;
    SmOptionsMac cmdMac;
    SmOptionsEnc rspEnc;
    SmOptionsMac rspMac;
    bool empty = true;
};

// The send sequence counter.
class Ssc
{
public:
    explicit Ssc(std::uint64_t counter = 0) : value(counter) {}
    Ssc(std::uint32_t high, std::uint32_t low) : value((static_cast<std::uint64_t>(high) << 32) | low) {}
    virtual ~Ssc();
    Ssc(const Ssc &) = default;
    virtual Ssc &operator=(const Ssc &other);

    virtual std::uint64_t getValue() const { return value; }
    // Eight bytes, most significant first.
    virtual qv::Buffer toBuffer() const;
    // Wraps from the largest value to 0.
    virtual void increment() { ++value; }
    virtual bool operator==(const Ssc &other) const { return value == other.value; }
    bool operator!=(const Ssc &other) const { return !(*this == other); }

private:
    std::uint64_t value;
};

class KeyNegotiationData
{
public:
    KeyNegotiationData() = default;
    KeyNegotiationData(const KeyNegotiationData &) = default;
    KeyNegotiationData &operator=(const KeyNegotiationData &) = default;
    virtual ~KeyNegotiationData();
    virtual bool isEmpty() const { return true; }
};

// Parameters of the symmetric mutual authentication: either one base key
// or the pair of authentication keys.
class SymMutualAuthESignKData : public KeyNegotiationData
{
public:
    SymMutualAuthESignKData();
    SymMutualAuthESignKData(const qv::Buffer &cardId, const service::KeyRef &keyRef, const qv::Buffer &terminalId,
                            const cryptoapi::SecretKeySpec &encKey, const cryptoapi::SecretKeySpec &macKey);
    SymMutualAuthESignKData(const qv::Buffer &cardId, const service::KeyRef &keyRef, const qv::Buffer &terminalId,
                            const cryptoapi::SecretKeySpec &key);
    ~SymMutualAuthESignKData() override;
    SymMutualAuthESignKData(const SymMutualAuthESignKData &) = default;
    SymMutualAuthESignKData &operator=(const SymMutualAuthESignKData &) = default;

    bool isEmpty() const override { return empty; }
    service::KeyRef getKeyRef() const { return keyRef; }
    qv::Buffer getCardId() const { return cardId; }
    qv::Buffer getTerminalId() const { return terminalId; }
    cryptoapi::SecretKeySpec getKey() const { return key; }
    cryptoapi::SecretKeySpec getEncKey() const { return encKey; }
    cryptoapi::SecretKeySpec getMacKey() const { return macKey; }
    bool hasKeyPair() const { return keyPair; }

private:
    service::KeyRef keyRef;
    qv::Buffer cardId;
    qv::Buffer terminalId;
    cryptoapi::SecretKeySpec key;
    cryptoapi::SecretKeySpec encKey;
    cryptoapi::SecretKeySpec macKey;
    bool keyPair = false;
    bool empty = true;
};

// The two keys of one derivation.
struct KeySpecSet {
    KeySpecSet();
    virtual ~KeySpecSet();
    KeySpecSet(const KeySpecSet &) = default;
    KeySpecSet &operator=(const KeySpecSet &) = default;

    cryptoapi::SecretKeySpec encKey;
    cryptoapi::SecretKeySpec macKey;
};

// Session keys and counter; the default object is a failed negotiation.
class KeyNegotiationResult
{
public:
    KeyNegotiationResult();
    KeyNegotiationResult(const cryptoapi::SecretKeySpec &encKey, const cryptoapi::SecretKeySpec &macKey,
                         const Ssc &counter);
    virtual ~KeyNegotiationResult();
    KeyNegotiationResult(const KeyNegotiationResult &) = default;
    virtual KeyNegotiationResult &operator=(const KeyNegotiationResult &other);

    virtual cryptoapi::SecretKeySpec getMacKey() const { return macKey; }
    virtual cryptoapi::SecretKeySpec getEncKey() const { return encKey; }
    virtual Ssc getSsc() const { return ssc; }
    virtual bool isEmpty() const { return empty; }
    virtual bool operator==(const KeyNegotiationResult &other) const;
    bool operator!=(const KeyNegotiationResult &other) const { return !(*this == other); }

private:
    cryptoapi::SecretKeySpec encKey;
    cryptoapi::SecretKeySpec macKey;
    Ssc ssc;
    bool empty = true;
};

} // namespace sm
} // namespace halcyte
} // namespace tarvo
} // namespace card

#endif
