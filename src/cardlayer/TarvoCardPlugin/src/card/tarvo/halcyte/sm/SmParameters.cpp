#include "card/tarvo/halcyte/sm/SmParameters.h"

#include "qv/Exception.h"

namespace card
{
namespace tarvo
{
namespace halcyte
{
namespace sm
{

namespace
{

bool sameKeyRef(const service::KeyRef &a, const service::KeyRef &b)
{
    return a.keyNumber == b.keyNumber && a.keySize == b.keySize && a.fileId == b.fileId && a.global == b.global;
}

} // namespace

cryptoapi::SecretKeySpec emptyKey()
{
    return cryptoapi::SecretKeySpec(nullptr, 0, "");
}

SmKeySpec::SmKeySpec() : key(emptyKey()) {}

SmKeySpec::~SmKeySpec() = default;

SmKeySpec &SmKeySpec::operator=(const SmKeySpec &other)
{
    if (this != &other) {
        key = other.key;
        keyRef = other.keyRef;
        empty = other.empty;
    }
    return *this;
}

bool SmKeySpec::operator==(const SmKeySpec &other) const
{
    return sameKeyRef(keyRef, other.keyRef) && key == other.key && empty == other.empty;
}

SmOptionsEnc::~SmOptionsEnc() = default;

SmOptionsEnc &SmOptionsEnc::operator=(const SmOptionsEnc &other)
{
    if (this != &other) {
        keySpec = other.keySpec;
        icvSpec = other.icvSpec;
        enabled = other.enabled;
    }
    return *this;
}

bool SmOptionsEnc::operator==(const SmOptionsEnc &other) const
{
    return icvSpec == other.icvSpec && keySpec == other.keySpec;
}

SmOptionsMac::SmOptionsMac(const IcvSpec &icv) : icvSpec(icv), enabled(true), macLength(8) {}

SmOptionsMac::~SmOptionsMac() = default;

SmOptionsMac &SmOptionsMac::operator=(const SmOptionsMac &other)
{
    if (this != &other) {
        keySpec = other.keySpec;
        icvSpec = other.icvSpec;
        enabled = other.enabled;
        macLength = other.macLength;
    }
    return *this;
}

bool SmOptionsMac::operator==(const SmOptionsMac &other) const
{
    return icvSpec == other.icvSpec && keySpec == other.keySpec && macLength == other.macLength;
}

void SmOptionsMac::checkMacLength(unsigned int length) const
{
    if (length < 4 || length > 8)
        QV_THROW(qv::IllegalArgumentException, "The specified parameter lengthOfMac is wrong.");
}

SmSpec::SmSpec(const SmOptionsEnc &enc, const SmOptionsMac &mac)
    : cmdEnc(enc), cmdMac(mac), rspEnc(enc), rspMac(mac), empty(false)
{
}

SmSpec::~SmSpec() = default;

SmSpec &SmSpec::operator=(const SmSpec &other)
{
    if (this != &other) {
        cmdEnc = other.cmdEnc;
        cmdMac = other.cmdMac;
        rspEnc = other.rspEnc;
        rspMac = other.rspMac;
        empty = other.empty;
    }
    return *this;
}

bool SmSpec::operator==(const SmSpec &other) const
{
    return cmdEnc == other.cmdEnc && cmdMac == other.cmdMac && rspEnc == other.rspEnc && rspMac == other.rspMac &&
           empty == other.empty;
}

Ssc::~Ssc() = default;

Ssc &Ssc::operator=(const Ssc &other)
{
    value = other.value;
    return *this;
}

qv::Buffer Ssc::toBuffer() const
{
    qv::Buffer out(8);
    for (int i = 0; i < 8; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<unsigned char>(value >> (56 - 8 * i));
    return out;
}

KeyNegotiationData::~KeyNegotiationData() = default;

SymMutualAuthESignKData::SymMutualAuthESignKData() : key(emptyKey()), encKey(emptyKey()), macKey(emptyKey()) {}

SymMutualAuthESignKData::SymMutualAuthESignKData(const qv::Buffer &card, const service::KeyRef &reference,
                                                 const qv::Buffer &terminal, const cryptoapi::SecretKeySpec &enc,
                                                 const cryptoapi::SecretKeySpec &mac)
    : keyRef(reference), cardId(card), terminalId(terminal), key(emptyKey()), encKey(enc), macKey(mac), keyPair(true),
      empty(false)
{
}

SymMutualAuthESignKData::SymMutualAuthESignKData(const qv::Buffer &card, const service::KeyRef &reference,
                                                 const qv::Buffer &terminal, const cryptoapi::SecretKeySpec &base)
    : keyRef(reference), cardId(card), terminalId(terminal), key(base), encKey(emptyKey()), macKey(emptyKey()),
      keyPair(false), empty(false)
{
}

SymMutualAuthESignKData::~SymMutualAuthESignKData() = default;

KeySpecSet::KeySpecSet() : encKey(emptyKey()), macKey(emptyKey()) {}

KeySpecSet::~KeySpecSet() = default;

KeyNegotiationResult::KeyNegotiationResult() : encKey(emptyKey()), macKey(emptyKey()) {}

KeyNegotiationResult::KeyNegotiationResult(const cryptoapi::SecretKeySpec &enc, const cryptoapi::SecretKeySpec &mac,
                                           const Ssc &counter)
    : encKey(enc), macKey(mac), ssc(counter), empty(false)
{
}

KeyNegotiationResult::~KeyNegotiationResult() = default;

KeyNegotiationResult &KeyNegotiationResult::operator=(const KeyNegotiationResult &other)
{
    if (this != &other) {
        encKey = other.encKey;
        macKey = other.macKey;
        ssc = other.ssc;
        empty = other.empty;
    }
    return *this;
}

bool KeyNegotiationResult::operator==(const KeyNegotiationResult &other) const
{
    return encKey == other.encKey && macKey == other.macKey && ssc == other.ssc && empty == other.empty;
}

} // namespace sm
} // namespace halcyte
} // namespace tarvo
} // namespace card
