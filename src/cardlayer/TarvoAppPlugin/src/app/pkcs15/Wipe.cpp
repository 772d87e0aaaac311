// The application's wipe: the normal form deletes what the directory files
// list, the forced form everything the allocation ranges can produce.
#include <typeinfo>
#include <vector>

#include "app/pkcs15/P15Application.h"
#include "app/pkcs15/Raise.h"
#include "app/pkcs15/detail/util.h"
#include "app/pkcs15/fs/DirectoryFiles.h"
#include "app/pkcs15/fs/ODF.h"
#include "card/CardException.h"
#include "card/service/IAsymmetricKeyManagementService.h"
#include "card/service/IFileAccessService.h"
#include "card/service/IFileSystemService.h"
#include "qv/Log.h"

namespace app
{
namespace pkcs15
{

namespace
{

// A key entry's key: the reference byte, then the key-file path.
card::service::KeyRef keyOfEntry(const qv::Buffer &entryKey)
{
    card::service::KeyRef key;
    if (entryKey.empty())
        return key;
    key.keyNumber = entryKey[0];
    if (entryKey.size() > 1)
        key.fileId = qv::Buffer(entryKey.data() + 1, entryKey.size() - 1);
    return key;
}

// Refusals of the card count as "not there or not ours to delete".
template <class Step> void ignoringCardErrors(Step step)
{
    try {
        step();
    } catch (const card::CardException &) {
    }
}

} // namespace

void P15Application::wipe(card::IChannel &channel)
{
    forgetSelection();
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    const boost::shared_ptr<fs::ODF> &directory = getODF();
    if (wipeForce) {
        wipeAll(channel);
        return;
    }
    const card::service::IFileAccessService &files = *fileAccessService;
    const fs::P15File *const order[] = {directory->getDODF().get(), directory->getCDF().get(),
                                        directory->getPuKDF().get(), directory->getPrKDF().get()};
    // The records must list what the card holds: files not read since the
    // application was made are read first.
    if (directory->getDODF()->mustRead)
        directory->getDODF()->readObjects(channel, files);
    if (directory->getCDF()->mustRead)
        directory->getCDF()->readObjects(channel, files);
    if (directory->getPuKDF()->mustRead)
        directory->getPuKDF()->readObjects(channel, files);
    if (directory->getPrKDF()->mustRead)
        directory->getPrKDF()->readObjects(channel, files);
    // A file with entries that could not be read would keep objects that no
    // record names: nothing is deleted then.
    for (const fs::P15File *file : order)
        if (!file->writable)
            APP_RAISE(InvalidDataException, "directory file holds entries that cannot be read: not written");

    for (const fs::P15File *file : order) {
        std::vector<qv::Buffer> keys;
        for (const EncodedEntry &entry : encodedEntries[file->fileType])
            keys.push_back(entry.key);
        if (keys.empty())
            continue;
        for (const qv::Buffer &key : keys) {
            switch (file->fileType) {
            case fs::P15File::EF_PuKDF:
                asymmetricKeyManagementService->deletePublicKey(channel, keyOfEntry(key));
                break;
            case fs::P15File::EF_PrKDF:
                asymmetricKeyManagementService->deletePrivateKey(channel, keyOfEntry(key));
                break;
            default:
                fileSystemService->deleteFile(channel, key);
                break;
            }
        }
        clearContent(file);
        file->clearOnCard(channel, files);
    }
}

void P15Application::wipeAll(card::IChannel &channel)
{
    const card::service::IAsymmetricKeyManagementService &keys = *asymmetricKeyManagementService;
    const auto deleteBoth = [&](const card::service::KeyRef &key) {
        ignoringCardErrors([&] { keys.deletePrivateKey(channel, key); });
        ignoringCardErrors([&] { keys.deletePublicKey(channel, key); });
    };
    if (appletMode) {
        for (unsigned char n = 0; n <= 31; ++n) {
            card::service::KeyRef key;
            key.keyNumber = util::encodeKID(n);
            deleteBoth(key);
        }
    } else {
        std::vector<qv::Buffer> found;
        for (const fs::AppObjectType type : {fs::PublicKey1024, fs::PrivateKey1024, fs::PublicKey1536,
                                             fs::PrivateKey1536, fs::PublicKey2048, fs::PrivateKey2048}) {
            const auto range = getFileIdRange(type);
            for (unsigned long number = range.first; number <= range.second; ++number) {
                const qv::Buffer path = toFileIdBuffer(static_cast<unsigned int>(number));
                ignoringCardErrors([&] {
                    fileAccessService->selectFile(channel, path);
                    found.push_back(path);
                });
            }
        }
        for (const qv::Buffer &path : found) {
            if (path.size() < 2)
                continue;
            card::service::KeyRef key;
            key.keyNumber = util::encodeKID(path[path.size() - 1]);
            key.fileId = path;
            deleteBoth(key);
        }
    }
    for (const fs::AppObjectType type : {fs::DataObject, fs::ProtectedObject, fs::Certificate}) {
        const auto range = getFileIdRange(type);
        for (unsigned long number = range.first; number <= range.second; ++number)
            ignoringCardErrors(
                [&] { fileSystemService->deleteFile(channel, toFileIdBuffer(static_cast<unsigned int>(number))); });
    }
    const boost::shared_ptr<fs::ODF> &directory = getODF();
    const fs::P15File *const order[] = {directory->getDODF().get(), directory->getCDF().get(),
                                        directory->getPuKDF().get(), directory->getPrKDF().get()};
    for (const fs::P15File *file : order)
        file->clearOnCard(channel, *fileAccessService);
    for (const fs::P15File *file : order)
        clearContent(file);
}

} // namespace pkcs15
} // namespace app
