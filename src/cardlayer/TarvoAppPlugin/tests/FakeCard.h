#ifndef P15TEST_FAKECARD_H
#define P15TEST_FAKECARD_H

// A card and an applet whose five services work on in-memory transparent
// files, with a log of every call and a failure injected at the n-th call of
// an operation.
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "card/BaseInterface.h"
#include "card/CardException.h"
#include "card/IApplet.h"
#include "card/ICard.h"
#include "card/InterfaceNames.h"
#include "card/crypto/spec/RsaPrivateCrtKeySpec.h"
#include "card/crypto/spec/RsaPublicKeySpec.h"
#include "card/service/IAsymmetricKeyManagementService.h"
#include "card/service/ICryptographyService.h"
#include "card/service/IFileAccessService.h"
#include "card/service/IFileSystemService.h"
#include "card/service/IPinManagementService.h"

namespace p15test
{

// What an injected failure throws.
struct Failure {
    enum Kind { Card, Channel, Other } kind = Card;
    std::uint16_t sw = 0x6F00;
};

inline Failure cardFailure(std::uint16_t sw)
{
    return {Failure::Card, sw};
}
inline Failure channelFailure()
{
    return {Failure::Channel, 0};
}
inline Failure otherFailure()
{
    return {Failure::Other, 0};
}

// Everything the services share: files, the call log, the failure plan.
struct FakeState {
    std::vector<std::string> calls;
    std::map<std::string, qv::Buffer> files; // by file identifier hex
    std::string current;
    std::map<std::string, int> counts;
    std::map<std::string, std::pair<int, Failure>> plan;
    // Files whose SELECT the card refuses, with the status word it answers;
    // 0: the SELECT fails without one, as when the answer is cut short.
    std::map<std::string, std::uint16_t> refusedSelects;
    // What readPublicKey answers (exponent, modulus) and what the key
    // writers were handed: p, q, qInv, dp, dq, pInv, e or modulus, e.
    std::pair<qv::Buffer, qv::Buffer> publicKey;
    std::vector<qv::Buffer> writtenKey;

    // Logs the call; throws when the plan says so for this count.
    void enter(const std::string &operation, const std::string &arguments = {})
    {
        calls.push_back(arguments.empty() ? operation : operation + " " + arguments);
        const int count = ++counts[operation];
        const auto step = plan.find(operation);
        if (step == plan.end() || step->second.first != count)
            return;
        const Failure failure = step->second.second;
        switch (failure.kind) {
        case Failure::Card:
            BOOST_THROW_EXCEPTION(card::CardException() << card::tag_status_code(failure.sw));
        case Failure::Channel:
            BOOST_THROW_EXCEPTION(card::ChannelException());
        case Failure::Other:
            throw std::runtime_error("injected");
        }
    }
};

// Offers a name without being the service behind it.
class Impostor : public card::BaseInterface, public boost::enable_shared_from_this<Impostor>
{
public:
    boost::shared_ptr<card::IBaseInterface> getSelf() override { return shared_from_this(); }
    boost::shared_ptr<const card::IBaseInterface> getSelf() const override { return shared_from_this(); }
};

// The five services over FakeState. Names left out are not registered;
// names in `impostors` are registered but looked up as another object.
class FakeServiceSet : public card::BaseInterface,
                       public card::service::IFileAccessService,
                       public card::service::IFileSystemService,
                       public card::service::IPinManagementService,
                       public card::service::IAsymmetricKeyManagementService,
                       public card::service::ICryptographyService
{
public:
    static std::vector<std::string> allServices()
    {
        namespace n = card::interfaces;
        return {n::PIN_MANAGEMENT_SERVICE, n::FILE_ACCESS_SERVICE, n::FILE_SYSTEM_SERVICE, n::CRYPTOGRAPHY_SERVICE,
                n::ASYMMETRIC_KEY_MANAGEMENT_SERVICE};
    }

    FakeState &state() const { return state_; }
    void failAt(const std::string &operation, int n, Failure failure) { state_.plan[operation] = {n, failure}; }
    void impersonate(const std::string &name) { impostors.insert(name); }

    boost::shared_ptr<const card::IBaseInterface> getInterface(const std::string &name) const override
    {
        state_.enter("getInterface", name);
        if (impostors.count(name))
            return boost::shared_ptr<Impostor>(new Impostor());
        const Quiet quiet(lookingUp);
        return card::BaseInterface::getInterface(name);
    }
    boost::shared_ptr<card::IBaseInterface> getInterface(const std::string &name) override
    {
        state_.enter("getInterface", name);
        if (impostors.count(name))
            return boost::shared_ptr<Impostor>(new Impostor());
        const Quiet quiet(lookingUp);
        return card::BaseInterface::getInterface(name);
    }
    bool hasInterface(const std::string &name) const override
    {
        if (!lookingUp)
            state_.enter("hasInterface", name);
        return card::BaseInterface::hasInterface(name);
    }

    // File access on the selected transparent file.
    qv::Buffer readFile(card::IChannel &, std::uint16_t offset, std::uint16_t length) const override
    {
        state_.enter("readFile", std::to_string(offset) + " " + std::to_string(length));
        const qv::Buffer &file = selected();
        if (offset > file.size())
            BOOST_THROW_EXCEPTION(card::CardException() << card::tag_status_code(0x6B00));
        // Length 0 reads to the end of the file.
        const std::size_t rest = file.size() - offset;
        const std::size_t take = length == 0 ? rest : std::min<std::size_t>(length, rest);
        return qv::Buffer(file.data() + offset, take);
    }
    void selectFile(card::IChannel &, const qv::Buffer &fileId) const override
    {
        state_.enter("selectFile", fileId.toHex());
        const auto refused = state_.refusedSelects.find(fileId.toHex());
        if (refused != state_.refusedSelects.end() && refused->second == 0)
            BOOST_THROW_EXCEPTION(card::CardException() << card::tag_command("SELECT"));
        if (refused != state_.refusedSelects.end())
            BOOST_THROW_EXCEPTION(card::CardException() << card::tag_status_code(refused->second));
        if (!state_.files.count(fileId.toHex()))
            BOOST_THROW_EXCEPTION(card::CardException() << card::tag_status_code(0x6A82));
        state_.current = fileId.toHex();
    }
    void updateFile(card::IChannel &, const qv::Buffer &data, std::uint16_t offset) const override
    {
        state_.enter("updateFile", std::to_string(offset) + " " + data.toHex());
        qv::Buffer &file = selected();
        if (offset + data.size() > file.size())
            BOOST_THROW_EXCEPTION(card::CardException() << card::tag_status_code(0x6B00));
        std::copy(data.begin(), data.end(), file.begin() + offset);
    }
    void createFile(card::IChannel &, const card::service::IFileCreationParams &params, const qv::Buffer &fileId,
                    std::uint16_t size) const override
    {
        // Key files travel as their reference, logged behind the size.
        std::string keyFile;
        if (const auto *key = dynamic_cast<const card::service::PrivateKeyCreateParams *>(&params))
            keyFile = " private " + keyText(key->getKeyRef());
        if (const auto *key = dynamic_cast<const card::service::PublicKeyCreateParams *>(&params))
            keyFile = " public " + keyText(key->getKeyRef());
        state_.enter("createFile", fileId.toHex() + " " + std::to_string(size) + keyFile);
        state_.files[fileId.toHex()] = qv::Buffer(size);
    }
    void deleteFile(card::IChannel &, const qv::Buffer &fileId) const override
    {
        state_.enter("deleteFile", fileId.toHex());
        if (!state_.files.erase(fileId.toHex()))
            BOOST_THROW_EXCEPTION(card::CardException() << card::tag_status_code(0x6A82));
    }

    void verifyPin(card::IChannel &, const card::service::PinRef &, const qv::Buffer &) const override
    {
        state_.enter("verifyPin");
    }
    void changePin(card::IChannel &, const card::service::PinRef &, const qv::Buffer &,
                   const qv::Buffer &) const override
    {
        state_.enter("changePin");
    }
    void unblockPin(card::IChannel &, const card::service::PinRef &, const qv::Buffer &) const override
    {
        state_.enter("unblockPin");
    }
    void deauthenticatePin(card::IChannel &, const card::service::PinRef &) const override
    {
        state_.enter("deauthenticatePin");
    }
    PinInfo getPinInfo(card::IChannel &, const card::service::PinRef &) const override
    {
        state_.enter("getPinInfo");
        return {3, 10};
    }

    // Logs the first reference, then the second.
    void generateKeyPair(card::IChannel &, const card::service::KeyRef &first,
                         const card::service::KeyRef &second) const override
    {
        state_.enter("generateKeyPair", keyText(first) + " " + keyText(second));
    }
    // The key calls log the key as reference byte, key-file path and size.
    static std::string keyText(const card::service::KeyRef &key)
    {
        qv::Buffer number;
        number.append(static_cast<unsigned char>(key.keyNumber));
        return number.toHex() + " " + key.fileId.toHex() + " " + std::to_string(key.keySize);
    }
    void deletePrivateKey(card::IChannel &, const card::service::KeyRef &key) const override
    {
        state_.enter("deletePrivateKey", keyText(key));
    }
    void deletePublicKey(card::IChannel &, const card::service::KeyRef &key) const override
    {
        state_.enter("deletePublicKey", keyText(key));
    }
    std::pair<qv::Buffer, qv::Buffer> readPublicKey(card::IChannel &, const card::service::KeyRef &key) const override
    {
        state_.enter("readPublicKey", keyText(key));
        return state_.publicKey;
    }
    void writePrivateKey(card::IChannel &, const card::service::KeyRef &key,
                         const card::crypto::spec::PrivateKeySpec &spec) const override
    {
        state_.enter("writePrivateKey", keyText(key));
        if (const auto *rsa = dynamic_cast<const card::crypto::spec::RsaPrivateCrtKeySpec *>(&spec))
            state_.writtenKey = {rsa->getP(),  rsa->getQ(),    rsa->getQInv(),          rsa->getDp(),
                                 rsa->getDq(), rsa->getPInv(), rsa->getPublicExponent()};
    }
    void writePublicKey(card::IChannel &, const card::service::KeyRef &key,
                        const card::crypto::spec::PublicKeySpec &spec) const override
    {
        state_.enter("writePublicKey", keyText(key));
        if (const auto *rsa = dynamic_cast<const card::crypto::spec::RsaPublicKeySpec *>(&spec))
            state_.writtenKey = {rsa->getModulus(), rsa->getPublicExponent()};
    }

    boost::shared_ptr<card::crypto::IMessageDigest> getMessageDigest(const std::string &) const override { return {}; }
    boost::shared_ptr<card::crypto::ICipher> getCipher(const std::string &name) const override
    {
        return engineFor(ciphers, name);
    }
    boost::shared_ptr<card::crypto::ISignature> getSignature(const std::string &name) const override
    {
        return engineFor(signatures, name);
    }
    boost::shared_ptr<card::crypto::IAuthentication> getAuthentication(const std::string &) const override
    {
        return {};
    }
    qv::Buffer getChallenge(card::IChannel &, std::uint64_t length) const override
    {
        state_.enter("getChallenge", std::to_string(length));
        return qv::Buffer(static_cast<std::size_t>(length));
    }

    std::vector<std::string> algorithms;
    // The card engines by name; another name gives an empty engine, or the
    // service's refusal when refuseUnknown is set.
    std::map<std::string, boost::shared_ptr<card::crypto::ISignature>> signatures;
    std::map<std::string, boost::shared_ptr<card::crypto::ICipher>> ciphers;
    bool refuseUnknown = false;

protected:
    explicit FakeServiceSet(const std::vector<std::string> &names)
    {
        for (const std::string &name : names)
            registerInterface(name);
    }

private:
    template <class Engine>
    boost::shared_ptr<Engine> engineFor(const std::map<std::string, boost::shared_ptr<Engine>> &engines,
                                        const std::string &name) const
    {
        const auto found = engines.find(name);
        if (found != engines.end())
            return found->second;
        if (refuseUnknown)
            BOOST_THROW_EXCEPTION(card::service::UnsupportedAlgorithmException() << card::service::tag_algorithm(name));
        return {};
    }

    qv::Buffer &selected() const
    {
        const auto found = state_.files.find(state_.current);
        if (found == state_.files.end())
            BOOST_THROW_EXCEPTION(card::CardException() << card::tag_status_code(0x6986));
        return found->second;
    }

    // The look-up's own name check is not a call of the caller's.
    struct Quiet {
        explicit Quiet(bool &flag) : flag_(flag) { flag_ = true; }
        ~Quiet() { flag_ = false; }
        bool &flag_;
    };

    mutable FakeState state_;
    mutable bool lookingUp = false;
    std::set<std::string> impostors;
};

// The card: "Card" and the chosen services.
class FakeCard : public FakeServiceSet, public card::ICard, public boost::enable_shared_from_this<FakeCard>
{
public:
    static boost::shared_ptr<FakeCard> make(std::vector<std::string> services = allServices())
    {
        services.insert(services.begin(), card::interfaces::CARD);
        return boost::shared_ptr<FakeCard>(new FakeCard(services));
    }

    boost::shared_ptr<card::IBaseInterface> getSelf() override { return shared_from_this(); }
    boost::shared_ptr<const card::IBaseInterface> getSelf() const override { return shared_from_this(); }
    // The look-up of the service set, not the ones ICard would bring along.
    using FakeServiceSet::getInterface;
    using FakeServiceSet::hasInterface;

    boost::shared_ptr<card::ICardChannel> openChannel(boost::shared_ptr<card::IChannel>, ChannelType) override
    {
        return {};
    }
    void selectApplication(card::IChannel &, const std::string &aid) const override
    {
        state().enter("selectApplication",
                      qv::Buffer(reinterpret_cast<const unsigned char *>(aid.data()), aid.size()).toHex());
    }
    const qv::Buffer &getATR() const override { return atr; }
    const std::string getOperatingSystem() const override { return "fake"; }
    const std::string getName() const override { return "fake card"; }
    const std::string getLifeCycle() const override { return "operational"; }
    const std::string getSerialNumber() const override { return "0001"; }
    const std::string getChipBatchId() const override { return {}; }
    const std::string getProtocol() const override { return "T=1"; }
    const std::string getManufacturer() const override { return "fake"; }
    const std::string getChipFabricator() const override { return {}; }
    bool isJavaCard() const override { return false; }
    bool getCardFlag1() const override { return false; }
    bool getCardFlag2() const override { return false; }
    const std::vector<std::string> &getAlgorithms() const override { return algorithms; }
    const PinLengthRange &getPinLengthRange() const override { return pinLengths; }
    const ExtraInfo &getExtraInfo(card::IChannel &) const override { return extraInfo; }

private:
    explicit FakeCard(const std::vector<std::string> &names) : FakeServiceSet(names) {}

    qv::Buffer atr;
    PinLengthRange pinLengths;
    ExtraInfo extraInfo;
};

// The applet: the chosen services and a select that is logged.
class FakeApplet : public FakeServiceSet, public card::IApplet, public boost::enable_shared_from_this<FakeApplet>
{
public:
    static boost::shared_ptr<FakeApplet> make(const std::vector<std::string> &services = allServices())
    {
        return boost::shared_ptr<FakeApplet>(new FakeApplet(services));
    }

    boost::shared_ptr<card::IBaseInterface> getSelf() override { return shared_from_this(); }
    boost::shared_ptr<const card::IBaseInterface> getSelf() const override { return shared_from_this(); }
    using FakeServiceSet::getInterface;
    using FakeServiceSet::hasInterface;

    const qv::Buffer &getAID() const override { return aid; }
    const qv::Buffer &getInfoData() const override { return info; }
    const std::string &getName() const override { return name; }
    const std::string &getFamily() const override { return name; }
    const std::string &getVersion() const override { return name; }
    const std::string &getManufacturer() const override { return name; }
    bool isFlagSet() const override { return false; }
    const std::vector<std::string> &getAlgorithms() const override { return algorithms; }
    const PinLengthLimits &getPinLengthLimits() const override { return limits; }
    bool isInitialized() const override { return true; }
    void initialize(card::IChannel &, const card::InitSpec &) override { state().enter("initialize"); }
    void select(card::IChannel &) override { state().enter("select"); }

private:
    explicit FakeApplet(const std::vector<std::string> &names)
        : FakeServiceSet(names), aid(qv::Buffer::fromHex("A000000063504B43532D3135")), name("fake applet")
    {
    }

    qv::Buffer aid;
    qv::Buffer info;
    std::string name;
    PinLengthLimits limits;
};

// A clock the test moves by hand.
struct TestClock {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    void advance(int milliseconds) { now += std::chrono::milliseconds(milliseconds); }
};

} // namespace p15test

#endif
