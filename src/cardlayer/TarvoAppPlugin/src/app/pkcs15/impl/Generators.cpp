/*
 * Generates RSA key pairs on the card for a pair of key objects and fetches random bytes from it.
 * The key pair path checks both objects first, gives them a free reference pair, writes their
 * directory entries, creates the two key files and then has the card generate into them. Flags
 * record which of these steps finished, and on an exception the same call undoes just those and
 * puts the objects back as they were. Random bytes come straight from the card service's
 * challenge.
 */
#include "app/pkcs15/impl/Generators.h"

#include <typeinfo>
#include <vector>

#include "app/pkcs15/AccessControlConversion.h"
#include "app/pkcs15/P15Application.h"
#include "app/pkcs15/Raise.h"
#include "app/pkcs15/fs/DirectoryFiles.h"
#include "app/pkcs15/fs/ODF.h"
#include "app/pkcs15/object/P15RsaPrivateKey.h"
#include "app/pkcs15/object/P15RsaPublicKey.h"
#include "card/service/FileCreationParams.h"
#include "card/service/IAsymmetricKeyManagementService.h"
#include "card/service/ICryptographyService.h"
#include "card/service/IFileAccessService.h"
#include "card/service/IFileSystemService.h"
#include "qv/Log.h"

namespace app
{
namespace pkcs15
{
namespace impl
{

namespace
{

// Removes the entry a key object wrote into its directory file; errors are
// the caller's to ignore.
void removeEntry(card::IChannel &channel, const card::service::IFileAccessService &files, const fs::P15File &directory,
                 const qv::Buffer &key)
{
    files.selectFile(channel, directory.getFileId(channel, files));
    // An empty encoding takes out the entry recorded under the key. The write goes into whatever
    // file is selected, hence the selection just before it.
    directory.writeEncodedAttributes(channel, files, key, qv::Buffer());
}

} // namespace

RsaKeyPairGenerator::RsaKeyPairGenerator(const boost::shared_ptr<const P15Application> &owner) : application(owner) {}

// Both objects must be of the PKCS#15 key classes and carry the same modulus length of 1024, 1536
// or 2048 bits. A pair of 1024 and 2048 is refused as unequal, a pair of 4096 as unsupported, in
// both cases before any reference is changed.
void RsaKeyPairGenerator::generate(card::IChannel &channel,
                                   const boost::shared_ptr<app::object::IPrivateKey> &privateKey,
                                   const boost::shared_ptr<app::object::IPublicKey> &publicKey) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    // The locked pointer is held to the end of the call, so the services taken by reference from
    // the application stay usable throughout.
    const boost::shared_ptr<const P15Application> app = application.lock();
    if (!app)
        APP_RAISE(ApplicationException, "failed to get shared ptr from weak ptr");
    // A null pointer casts to null, so a missing key object ends in the same exception as one of
    // the wrong class.
    auto *privateP15 = dynamic_cast<pkcs15::object::P15RsaPrivateKey *>(privateKey.get());
    auto *publicP15 = dynamic_cast<pkcs15::object::P15RsaPublicKey *>(publicKey.get());
    if (!privateP15)
        APP_RAISE(ApplicationException, "failed to cast from IPrivateKey to P15RsaPrivateKey");
    if (!publicP15)
        APP_RAISE(ApplicationException, "failed to cast from IPublicKey to P15RsaPublicKey");
    const unsigned short privateBits = privateP15->getModulusLength();
    const unsigned short publicBits = publicP15->getModulusLength();
    if (privateBits == 0)
        APP_RAISE(InvalidDataException, "private key modulus sizes must be specified");
    if (publicBits == 0)
        APP_RAISE(InvalidDataException, "public key modulus sizes must be specified");
    if (privateBits != publicBits)
        APP_RAISE(InvalidDataException, "modulus sizes of keys must be equal");
    if (privateBits != 1024 && privateBits != 1536 && privateBits != 2048)
        APP_RAISE_DATA(InvalidDataException, "modulus size not supported", privateBits);

    const std::pair<card::service::KeyRef, card::service::KeyRef> references =
        app->getFreeKeyPairReference(channel, privateBits);
    // What the objects held before, given back when the generation fails.
    const card::service::KeyRef privateBefore = privateP15->getKeyReference();
    const card::service::KeyRef publicBefore = publicP15->getKeyReference();
    const bool privateWasNew = privateP15->isNew();
    const bool publicWasNew = publicP15->isNew();
    // The first reference of the pair is the public key's, the second the private key's. They are
    // set before the writes because the key identification, under which an entry is recorded, is
    // built from the reference.
    publicP15->setKeyReference(references.first);
    privateP15->setKeyReference(references.second);

    const card::service::IFileAccessService &files = app->getFileAccessService();
    const card::service::IAsymmetricKeyManagementService &keys = app->getAsymmetricKeyManagementService();
    // Each flag is set only once its step has returned. If creating the public key file throws,
    // the first three are true, so both entries and the private key file are removed.
    bool privateEntry = false;
    bool publicEntry = false;
    bool privateFile = false;
    bool publicFile = false;
    try {
        privateP15->write(channel, app.get());
        privateEntry = true;
        publicP15->write(channel, app.get());
        publicEntry = true;
        const card::service::PrivateKeyCreateParams privateParams(
            convertAccessControlRules(privateP15->getAccessControlRules()), privateP15->getKeyReference());
        const card::service::PublicKeyCreateParams publicParams(
            convertAccessControlRules(publicP15->getAccessControlRules()), publicP15->getKeyReference());
        const card::service::IFileSystemService &fileSystem = app->getFileSystemService();
        fileSystem.createFile(channel, privateParams, qv::Buffer(), 0);
        privateFile = true;
        fileSystem.createFile(channel, publicParams, qv::Buffer(), 0);
        publicFile = true;
        // The public reference goes first. Both arguments have the same type, so the compiler
        // would not notice a swap.
        keys.generateKeyPair(channel, publicParams.getKeyRef(), privateParams.getKeyRef());
    } catch (...) {
        // At most one removal per entry and one deletion per key file; a
        // step that fails leaves what it could not undo.
        const boost::shared_ptr<fs::ODF> &odf = app->getODF();
        // Swallows a step's exception, so one failed removal does not stop the next and the
        // exception that started the undoing is the one rethrown.
        const auto quietly = [](const auto &step) {
            try {
                step();
            } catch (...) {
            }
        };
        // The removals read the new references from the key objects, so they must run before the
        // old references are put back.
        if (privateEntry)
            quietly([&] { removeEntry(channel, files, *odf->getPrKDF(), privateP15->getKeyIdentification()); });
        if (publicEntry)
            quietly([&] { removeEntry(channel, files, *odf->getPuKDF(), publicP15->getKeyIdentification()); });
        if (privateFile)
            quietly([&] { keys.deletePrivateKey(channel, privateP15->getKeyReference()); });
        if (publicFile)
            quietly([&] { keys.deletePublicKey(channel, publicP15->getKeyReference()); });
        privateP15->setKeyReference(privateBefore);
        publicP15->setKeyReference(publicBefore);
        privateP15->setNew(privateWasNew);
        publicP15->setNew(publicWasNew);
        throw;
    }
}

// The service is held by shared ownership, unlike the application above, and so lives at least as
// long as the generator.
RandomGenerator::RandomGenerator(const boost::shared_ptr<const card::service::ICryptographyService> &service)
    : cryptographyService(service)
{
}

qv::Buffer RandomGenerator::generateRandom(card::IChannel &channel, std::size_t length)
{
    return cryptographyService->getChallenge(channel, length);
}

} // namespace impl
} // namespace pkcs15
} // namespace app
