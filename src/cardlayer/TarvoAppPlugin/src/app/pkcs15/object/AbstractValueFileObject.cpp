/*
 * Stores an object's value in a card file of its own, while the object's directory entry holds the
 * path, index and length that lead to it. write chooses the route: a new object, a value of
 * another length, a changed entry, or a value overwritten in place. The directory file's record is
 * shared state that must match the card before an entry is changed, so write and remove read the
 * directory first when needed. Creating and replacing order their card steps so that a failure can
 * be undone.
 */
#include "app/pkcs15/object/AbstractValueFileObject.h"

#include <typeinfo>
#include <utility>

#include "app/ApplicationException.h"
#include "app/pkcs15/AccessControlConversion.h"
#include "app/pkcs15/P15Application.h"
#include "app/pkcs15/Raise.h"
#include "app/pkcs15/fs/P15File.h"
#include "app/pkcs15/object/ValueFiles.h"
#include "card/service/FileCreationParams.h"
#include "card/service/IFileAccessService.h"
#include "card/service/IFileSystemService.h"
#include "qv/Log.h"

namespace app
{
namespace pkcs15
{
namespace object
{

// A true isNew sends the first write to writeNew. The two texts are error messages: one for a
// value above 65,535 bytes, the other handed to the check for room in the directory.
AbstractValueFileObject::AbstractValueFileObject(const qv::Buffer &bytes, boost::shared_ptr<fs::P15File> file,
                                                 bool isNew, const char *tooLargeText, const char *fullText)
    : AbstractP15Object(bytes, std::move(file)), m_isNew(isNew), m_tooLargeText(tooLargeText), m_fullText(fullText)
{
}

// Tests whether index and length are present, not their values: an index or length of 0 still
// counts as a reference.
bool AbstractValueFileObject::hasValueReference() const
{
    const ValueReference ref = valueReference();
    return ref.index.get() && ref.length.get() && !ref.path.get().empty();
}

// Needs a complete reference, as hasValueReference tests it, because index and length are
// dereferenced.
void AbstractValueFileObject::readValue(card::IChannel &channel, const P15Application *application) const
{
    const ValueReference ref = valueReference();
    const card::service::IFileAccessService &files = application->getFileAccessService();
    files.selectFile(channel, ref.path.get());
    // A length of 0 would read to the end of the file.
    const qv::Buffer data =
        *ref.length.get() == 0 ? qv::Buffer() : files.readFile(channel, *ref.index.get(), *ref.length.get());
    valueWritten(data);
}

// Marks the value as equal to what the card holds, after a read as well as a write. The next write
// then sends no value unless it is set anew.
void AbstractValueFileObject::valueWritten(const qv::Buffer &value) const
{
    const app::object::ValueAttribute &stored = valueReference().value;
    stored.load(value);
    stored.setPreviousLength(value.size());
    stored.clearChanged();
}

// The key is the one the entry is recorded under now, which need not be the path inside the
// encoded entry: changeLength passes the old path while the entry already names the new file.
void AbstractValueFileObject::storeEntry(card::IChannel &channel, const P15Application &application,
                                         const qv::Buffer &key) const
{
    const card::service::IFileAccessService &files = application.getFileAccessService();
    const fs::P15File &directory = *m_owner;
    qv::Buffer encoded = encode();
    // Measured against what the file holds, not the last encoding, which a
    // failed write has already replaced.
    const long growth =
        static_cast<long>(encoded.size()) - static_cast<long>(recordedEntrySize(application, directory, key));
    files.selectFile(channel, directory.getFileId(channel, files));
    // Growth is signed: an entry going from 60 recorded bytes to 64 gives 4, from 64 to 60 gives
    // -4. Room is checked before the entry is written.
    probeRoom(channel, files, directory, growth, m_fullText);
    directory.writeEncodedAttributes(channel, files, key, encoded);
    m_encodedEntry = std::move(encoded);
    // Reached only when the directory write has succeeded, so a failed entry stays marked as
    // changed and is tried again by the next write.
    clearEntryChanged();
}

void AbstractValueFileObject::write(card::IChannel &channel, const P15Application *application) const
{
    const ValueReference ref = valueReference();
    const qv::Buffer value = ref.value.get();
    // Lengths are cast to 16 bits further on, where a value of 65,536 bytes would turn into length
    // 0.
    if (value.size() > 0xFFFF)
        APP_RAISE(InvalidDataException, m_tooLargeText);
    const card::service::IFileAccessService &files = application->getFileAccessService();
    const fs::P15File &directory = *m_owner;
    // The record must match the file before an entry is written into it.
    if (directory.mustRead)
        readDirectory(channel, files);
    // Only a changed value counts. With a recorded length of 10, a new value of 10 bytes is
    // written in place and one of 12 gets a new file, as does one without a recorded length or
    // index.
    const bool lengthChanged =
        ref.value.isChanged() && (!ref.length.get() || *ref.length.get() != value.size() || !ref.index.get());
    // Refused before anything is sent when the entry cannot be written.
    if (!directory.writable && (m_isNew || lengthChanged || isEntryChanged()))
        APP_RAISE(InvalidDataException, "directory file holds entries that cannot be read: not written");
    // Comes before the length test, since a new object has no old file for changeLength to
    // replace.
    if (m_isNew) {
        writeNew(channel, *application, value);
        return;
    }
    // changeLength stores the whole entry anew, so other changes to the entry go out with it.
    if (lengthChanged) {
        changeLength(channel, *application, value);
        return;
    }
    if (isEntryChanged())
        storeEntry(channel, *application, ref.path.get());
    // A value of the same length leaves the directory alone, so this is allowed even when the
    // directory is not writable.
    if (ref.value.isChanged()) {
        if (!value.empty()) {
            files.selectFile(channel, ref.path.get());
            files.updateFile(channel, value, *ref.index.get());
        }
        valueWritten(value);
    }
}

void AbstractValueFileObject::writeNew(card::IChannel &channel, const P15Application &application,
                                       const qv::Buffer &value) const
{
    const ValueReference ref = valueReference();
    const card::service::IFileAccessService &files = application.getFileAccessService();
    const card::service::IFileSystemService &fileSystem = application.getFileSystemService();
    const fs::P15File &directory = *m_owner;
    // Refused rules leave the card untouched.
    const card::service::DataObjectCreateParams params(convertAccessControlRules(m_accessControlRules));
    const qv::Buffer id = freeFileId(channel, files);
    // Set before storeEntry, because the entry is encoded from this reference.
    ref.path.set(id);
    ref.index.set(0);
    ref.length.set(static_cast<unsigned short>(value.size()));
    // Counts finished steps: 1 when the entry is stored, 2 when the file exists too. If createFile
    // throws, only the entry is taken back; if writing the value throws, both are.
    int progress = 0;
    try {
        storeEntry(channel, application, id);
        progress = 1;
        fileSystem.createFile(channel, params, id, static_cast<std::uint16_t>(value.size()));
        progress = 2;
        if (!value.empty()) {
            files.selectFile(channel, id);
            files.updateFile(channel, value, 0);
        }
    } catch (...) {
        // The object stays new; what was stored is taken back.
        if (progress >= 1) {
            try {
                files.selectFile(channel, directory.getFileId(channel, files));
                directory.writeEncodedAttributes(channel, files, id, qv::Buffer());
            } catch (...) {
            }
            m_encodedEntry = qv::Buffer();
        }
        if (progress == 2) {
            try {
                fileSystem.deleteFile(channel, id);
            } catch (...) {
            }
        }
        throw;
    }
    // Cleared only after the last card step, so a failed write takes the route for new objects
    // again.
    m_isNew = false;
    valueWritten(value);
}

// Unlike writeNew, this fills the file before touching the entry, so a failure up to that point
// leaves the card's entry naming the old file and value.
void AbstractValueFileObject::changeLength(card::IChannel &channel, const P15Application &application,
                                           const qv::Buffer &value) const
{
    const ValueReference ref = valueReference();
    const card::service::IFileAccessService &files = application.getFileAccessService();
    const card::service::IFileSystemService &fileSystem = application.getFileSystemService();
    const card::service::DataObjectCreateParams params(convertAccessControlRules(m_accessControlRules));
    // The new value goes to a file of its own; the old one stays until the
    // entry names the new one.
    const qv::Buffer id = freeFileId(channel, files);
    const qv::Buffer oldPath = ref.path.get();
    // Copies of the attributes themselves, so the catch block can restore them whole.
    const auto savedPath = ref.path;
    const auto savedIndex = ref.index;
    const auto savedLength = ref.length;
    bool created = false;
    try {
        fileSystem.createFile(channel, params, id, static_cast<std::uint16_t>(value.size()));
        created = true;
        if (!value.empty()) {
            files.selectFile(channel, id);
            files.updateFile(channel, value, 0);
        }
        ref.path.set(id);
        ref.index.set(0);
        ref.length.set(static_cast<unsigned short>(value.size()));
        // With old path A and new file B, the entry recorded under A is overwritten by one naming
        // B.
        storeEntry(channel, application, oldPath);
    } catch (...) {
        ref.path = savedPath;
        ref.index = savedIndex;
        ref.length = savedLength;
        if (created) {
            try {
                fileSystem.deleteFile(channel, id);
            } catch (...) {
            }
        }
        throw;
    }
    // Moves the record's key to the new path; later writes look the entry up under the current
    // path and would otherwise miss it.
    m_owner->renameEntry(oldPath, id);
    valueWritten(value);
    // Last: the card holds the new value, so the write has succeeded; a
    // failure leaves the old file behind, unnamed.
    try {
        fileSystem.deleteFile(channel, oldPath);
    } catch (const std::exception &e) {
        qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
        log.error(std::string("the old value file was not deleted: ") + e.what());
    }
}

void AbstractValueFileObject::remove(card::IChannel &channel, const P15Application *application) const
{
    const ValueReference ref = valueReference();
    const card::service::IFileAccessService &files = application->getFileAccessService();
    const fs::P15File &directory = *m_owner;
    if (directory.mustRead)
        readDirectory(channel, files);
    // Tested after the read above, because reading the directory is what determines whether it can
    // be written.
    if (!directory.writable)
        APP_RAISE(InvalidDataException, "directory file holds entries that cannot be read: not written");
    // The value file goes first: if its deletion throws, the entry is untouched and still names
    // it.
    application->getFileSystemService().deleteFile(channel, ref.path.get());
    files.selectFile(channel, directory.getFileId(channel, files));
    directory.writeEncodedAttributes(channel, files, ref.path.get(), qv::Buffer());
    m_encodedEntry = qv::Buffer();
}

} // namespace object
} // namespace pkcs15
} // namespace app
