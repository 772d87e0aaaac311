/*
 * Implements the parts of the card fakes that do more than hold a value: the PIN's try counter,
 * the call log and the factory. Each PIN operation records itself first, which is also where an
 * injected failure is thrown, and only then touches the PIN's state. The application logs writes
 * and deletes without changing its object lists, and its factory methods share one template that
 * accepts type 0 only.
 */
#include "isotest/FakeObjects.h"

#include <algorithm>

#include <boost/throw_exception.hpp>

#include "app/ApplicationException.h"
#include "card/CardException.h"

namespace isotest
{

FakePin::FakePin(const qv::Buffer &identifier, const qv::Buffer &pin, std::int16_t tries)
    : id(identifier), pinValue(pin), triesLeft(tries), maxTries(tries)
{
}

// Logs before it throws, so a call that fails by injection still appears in the list. The pending
// failure is cleared first because rethrow_exception does not return; otherwise every later call
// would fail too.
void FakePin::record(const char *name, const qv::Buffer &first, const qv::Buffer &second) const
{
    calls.push_back(Call{name, first, second});
    if (failure) {
        std::exception_ptr pending = failure;
        failure = nullptr;
        std::rethrow_exception(pending);
    }
}

// Neither logs nor sets `verified` on success; that is left to the callers. The empty counter is
// tested before the value, so a blocked PIN refuses the right value as well and its counter stays
// at 0.
void FakePin::verify(const qv::Buffer &pin) const
{
    if (triesLeft <= 0)
        BOOST_THROW_EXCEPTION(card::VerificationException(-1) << card::tag_status_code(0x6983));
    if (pin != pinValue) {
        verified = false;
        --triesLeft;
        // The tries left go into the low digit of the status: from 3 tries, a wrong value leaves 2
        // and gives 0x63C2.
        BOOST_THROW_EXCEPTION(card::VerificationException(triesLeft)
                              << card::tag_status_code(static_cast<std::uint16_t>(0x63C0 | triesLeft)));
    }
    triesLeft = maxTries;
}

void FakePin::authenticate(card::IChannel &, const qv::Buffer &pin) const
{
    record("authenticate", pin);
    verify(pin);
    // Reached only when neither record nor verify threw.
    verified = true;
}

void FakePin::deauthenticate(card::IChannel &) const
{
    record("deauthenticate");
    verified = false;
}

// Asks for no old value or unblocking code and works with no tries left. `verified` keeps its
// value.
void FakePin::unblock(card::IChannel &, const qv::Buffer &newValue) const
{
    record("unblock", newValue);
    pinValue = newValue;
    triesLeft = maxTries;
}

void FakePin::change(card::IChannel &, const qv::Buffer &oldValue, const qv::Buffer &newValue) const
{
    record("change", oldValue, newValue);
    verify(oldValue);
    // A wrong old value has thrown by now, at the cost of a try, and the PIN value is unchanged.
    // Success does not set `verified`.
    pinValue = newValue;
}

app::object::IPin::PinInfo FakePin::getPinInfo(card::IChannel &) const
{
    record("getPinInfo");
    PinInfo info;
    info.first = triesLeft;
    info.second = maxTries;
    return info;
}

std::vector<std::string> FakePin::callNames() const
{
    std::vector<std::string> names;
    for (const auto &call : calls)
        names.push_back(call.name);
    return names;
}

// A kind other than these two gives an empty list, not an error.
std::vector<std::string> FakeApplication::getSupportedAlgorithms(int kind) const
{
    if (kind == SIGNATURE_ALGORITHMS)
        return signatureAlgorithms;
    if (kind == CIPHER_ALGORITHMS)
        return cipherAlgorithms;
    return {};
}

boost::shared_ptr<app::crypto::IMessageDigest> FakeApplication::getMessageDigest(const std::string &) const
{
    BOOST_THROW_EXCEPTION(app::OperationNotSupportedException()
                          << app::tag_error_text("getMessageDigest not supported"));
}

void FakeApplication::writeCardObject(card::IChannel &, const app::object::ICardObject &object) const
{
    record("write");
    // Only the address is kept, so it may be used only while the caller's object lives. The object
    // is not added to the lists the getters return.
    written.push_back(&object);
}

void FakeApplication::deleteCardObject(card::IChannel &, const app::object::ICardObject &object) const
{
    record("delete");
    deleted.push_back(&object);
}

namespace
{
// Builds the fake, copies the rules into it and returns it as its interface. `refusal` travels in
// the exception as a plain pointer, so it should be a string literal.
template <class Fake, class Interface>
boost::shared_ptr<Interface> made(std::uint32_t type, const std::vector<app::AccessControlRule> &rules,
                                  const char *refusal)
{
    if (type != 0)
        BOOST_THROW_EXCEPTION(app::ApplicationException() << app::tag_error_text(refusal));
    boost::shared_ptr<Fake> object(new Fake);
    object->rules = rules;
    return object;
}
} // namespace

boost::shared_ptr<app::object::ICertificate>
FakeApplication::createCertificate(app::object::ICertificate::CertificateType type,
                                   const std::vector<app::AccessControlRule> &objectRules) const
{
    // Recorded before the type is looked at, so a refused creation is in the log too; the other
    // factory methods do the same.
    record("createCertificate");
    return made<FakeCertificate, app::object::ICertificate>(type, objectRules, "unsupported cert type");
}

boost::shared_ptr<app::object::IPublicKey>
FakeApplication::createPublicKey(app::object::IPublicKey::PublicKeyType type,
                                 const std::vector<app::AccessControlRule> &objectRules) const
{
    record("createPublicKey");
    return made<FakePublicKey, app::object::IPublicKey>(type, objectRules, "unsupported key type");
}

boost::shared_ptr<app::object::IPrivateKey>
FakeApplication::createPrivateKey(app::object::IPrivateKey::PrivateKeyType type,
                                  const std::vector<app::AccessControlRule> &objectRules) const
{
    record("createPrivateKey");
    return made<FakePrivateKey, app::object::IPrivateKey>(type, objectRules, "unsupported key type");
}

// Refuses whatever the type, after logging the call.
boost::shared_ptr<app::object::ISecretKey>
FakeApplication::createSecretKey(app::object::ISecretKey::SecretKeyType,
                                 const std::vector<app::AccessControlRule> &) const
{
    record("createSecretKey");
    BOOST_THROW_EXCEPTION(app::OperationNotSupportedException()
                          << app::tag_error_text("creation of secret keys not supported"));
}

boost::shared_ptr<app::object::IDataObject>
FakeApplication::createDataObject(app::object::IDataObject::DataObjectType type,
                                  const std::vector<app::AccessControlRule> &objectRules) const
{
    record("createDataObject");
    return made<FakeDataObject, app::object::IDataObject>(type, objectRules, "unsupported do type");
}

} // namespace isotest
