#ifndef ISO24727_APPLICATION_PROTOCOL_GENERICCRYPTOGRAPHY_H
#define ISO24727_APPLICATION_PROTOCOL_GENERICCRYPTOGRAPHY_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "app/IApplication.h"
#include "app/object/IKey.h"
#include "iso24727/application/AbstractDifferentialIdentity.h"

namespace iso24727
{
namespace application
{
namespace protocol
{

// The DID of one RSA key pair of an application-plug-in application; either
// key may be missing. It performs no cryptography itself: the application's
// engines do. Keys made from a marker live in memory until write.
class QV_VISIBLE GenericCryptography : public AbstractDifferentialIdentity
{
public:
    static const char *const PROTOCOL;

    // The container-name operations of the owning card application that
    // write and destroy use.
    class QV_VISIBLE ContainerNames
    {
    public:
        virtual ~ContainerNames() = default;
        virtual void createContainerName(card::IChannel &channel, const std::string &keyName,
                                         const char *containerName) = 0;
        virtual void adjustContainerName(card::IChannel &channel, const std::string &oldName,
                                         const std::string &newName) = 0;
        virtual void deleteContainerName(card::IChannel &channel, const std::string &keyName) = 0;
    };

    // What the DID holds and what write has to do.
    enum KeyKind : int {
        KEYS_READ = 0,
        REMOVE_PRIVATE = 1,
        REMOVE_PUBLIC = 2,
        IMPORTED_PUBLIC = 3,
        IMPORTED_PRIVATE = 4,
        IMPORTED_PAIR = 5,
        GENERATE = 6,
        PUBLIC_CHANGED = 7,
        PRIVATE_CHANGED = 8,
        BOTH_CHANGED = 9
    };

    // Over keys found on the card.
    GenericCryptography(const boost::shared_ptr<app::IApplication> &application,
                        const boost::shared_ptr<app::object::IPrivateRSAKey> &privateKey,
                        const boost::shared_ptr<app::object::IPublicRSAKey> &publicKey);
    // From a crypto marker (DIDCreate); the qualifier is not read.
    GenericCryptography(const boost::shared_ptr<app::IApplication> &application, const std::string &name,
                        const qv::Buffer &marker, const qv::Buffer &qualifier, card::IChannel &channel);
    ~GenericCryptography() override;

    // marker receives the crypto marker (PDU 24); secondBuffer is untouched.
    void describe(card::IChannel &channel, std::string &protocol, qv::Buffer &marker, std::string &secondProtocol,
                  qv::Buffer &secondBuffer) const override;
    using AbstractDifferentialIdentity::update;
    // Changes the DID in memory; on failure everything it changed is undone.
    void update(card::IChannel &channel, const std::vector<qv::Buffer> &markers, const qv::Buffer &qualifier) override;
    // Undoes the last update that write has not yet carried to the card
    // (the caller was refused after the update).
    void discardUpdate();
    const std::string &getName() const override;

    void write(card::IChannel &channel, AbstractCardApplication &application) const override;
    void destroy(card::IChannel &channel, AbstractCardApplication &application) const override;
    // The same with the container-name operations given directly.
    void write(card::IChannel &channel, ContainerNames &containers) const;
    void destroy(card::IChannel &channel, ContainerNames &containers) const;

    qv::Buffer encipher(card::IChannel &channel, const qv::Buffer &plainText) const override;
    qv::Buffer decipher(card::IChannel &channel, const qv::Buffer &cipherText) const override;
    qv::Buffer sign(card::IChannel &channel, const std::string &algorithm, const qv::Buffer &data) const override;
    bool verifySignature(card::IChannel &channel, const std::string &algorithm, const qv::Buffer &data,
                         const qv::Buffer &signature) const override;

    const std::vector<app::AccessControlRule> &getRules() const override;
    std::vector<int> getAllowedActions(const app::AccessControlRule &rule) const override;
    boost::shared_ptr<app::ISecurityCondition> getSecurityCondition(int action) const override;

    // State, for the card application and tests.
    int keyKind() const { return m_keyKind; }
    const boost::shared_ptr<app::object::IPrivateRSAKey> &privateKey() const { return m_privateKey; }
    const boost::shared_ptr<app::object::IPublicRSAKey> &publicKey() const { return m_publicKey; }
    const std::string &containerName() const { return m_containerName; }
    // The card application names the container it found for the key pair.
    void setContainerName(const std::string &name) { m_containerName = name; }
    const std::string &algorithm() const { return m_algorithm; }
    std::int16_t modulusBits() const { return m_modulusBits; }
    bool nameChanged() const { return m_nameChanged; }
    const std::string &previousName() const { return m_previousName; }

    struct Snapshot;

private:
    void updateFromMarker(card::IChannel &channel, const qv::Buffer &marker);
    void endPendingWork() const;
    app::object::ICardObjectRepository &repository() const;
    app::object::ICardObjectFactory &factory() const;

    boost::shared_ptr<app::IApplication> m_application;
    mutable bool m_privateKeyRead = false;
    mutable bool m_publicKeyRead = false;
    mutable std::string m_name;
    std::string m_algorithm;
    std::int16_t m_modulusBits = -1;
    std::string m_containerName;
    mutable std::string m_previousName;
    mutable boost::shared_ptr<app::object::IPrivateRSAKey> m_privateKey;
    mutable boost::shared_ptr<app::object::IPublicRSAKey> m_publicKey;
    mutable int m_keyKind = KEYS_READ;
    mutable bool m_nameChanged = false;
    // The state before the last update, until write or discardUpdate.
    mutable std::shared_ptr<Snapshot> m_beforeUpdate;
};

} // namespace protocol
} // namespace application
} // namespace iso24727

#endif
