#include "app/pkcs15/object/P15DataObject.h"

#include "app/ApplicationException.h"
#include "app/pkcs15/AccessControlConversion.h"
#include "app/pkcs15/P15Application.h"
#include "app/pkcs15/Raise.h"
#include "app/pkcs15/fs/DirectoryFiles.h"
#include "app/pkcs15/object/CommonAttributes.h"
#include "app/pkcs15/object/EntryCodec.h"
#include "app/pkcs15/object/ValueFiles.h"
#include "card/service/FileCreationParams.h"
#include "card/service/IFileAccessService.h"
#include "card/service/IFileSystemService.h"

namespace app
{
namespace pkcs15
{
namespace object
{

using namespace app::pkcs15::oss;

namespace
{
const char FULL_TEXT[] = "EF(DODF) out of memory";
}

P15DataObject::P15DataObject(const boost::shared_ptr<fs::DODF> &dodf, const std::vector<app::AccessControlRule> &rules)
    : AbstractP15Object(qv::Buffer(), dodf), m_isNew(true), m_dodf(dodf)
{
    m_accessControlRules = rules;
}

P15DataObject::P15DataObject(const qv::Buffer &bytes, const boost::shared_ptr<fs::DODF> &dodf)
    : AbstractP15Object(bytes, dodf), m_isNew(false), m_dodf(dodf)
{
}

std::size_t P15DataObject::decode()
{
    return decodeEntry<DataType>(DataType_PDU, m_encodedEntry,
                                 [this](const DataType &record) { decodeDataType(record); });
}

qv::Buffer P15DataObject::encode() const
{
    return encodeEntry<DataType>(DataType_PDU, "encoded data object size exceeds 65535 bytes",
                                 [this](::oss::codec &c) { return encodeDataType(c); });
}

DataType *P15DataObject::encodeDataType(::oss::codec &c) const
{
    auto *record = allocate<DataType>(c);
    record->present = P15_DataType_PR_opaqueDO;
    OpaqueDataObject &object = record->choice.opaqueDO;
    encodeCommonObjectAttributes(c, *this, &m_accessControlRules, object.commonObjectAttributes);
    if (const auto &name = m_applicationName.get()) {
        auto *label = allocate<OCTET_STRING_t>(c);
        setOctetString(c, *label, name->data(), name->size());
        object.classAttributes.applicationName = label;
    }
    if (const auto &oid = m_applicationOID.get()) {
        auto *id = allocate<OBJECT_IDENTIFIER_t>(c);
        setObjectIdentifier(c, *id, *oid);
        object.classAttributes.applicationOID = id;
    }
    object.typeAttributes.present = P15_Opaque_PR_indirect;
    object.typeAttributes.choice.indirect.present = P15_ReferencedValue_PR_path;
    encodeValuePath(c, object.typeAttributes.choice.indirect.choice.path, m_path.get(), m_index.get(), m_length.get());
    return record;
}

void P15DataObject::decodeDataType(const DataType &record)
{
    if (record.present != P15_DataType_PR_opaqueDO)
        APP_RAISE(InvalidDataException, "PKCS#15 DataObject of unknown type found");
    const OpaqueDataObject &object = record.choice.opaqueDO;
    // Everything is checked before the object changes.
    boost::optional<std::string> oid;
    if (object.classAttributes.applicationOID)
        oid = objectIdentifierText(*object.classAttributes.applicationOID);
    qv::Buffer path;
    boost::optional<unsigned short> index, length;
    const bool indirect = object.typeAttributes.present == P15_Opaque_PR_indirect &&
                          object.typeAttributes.choice.indirect.present == P15_ReferencedValue_PR_path;
    if (indirect)
        decodeValuePath(object.typeAttributes.choice.indirect.choice.path, path, index, length);
    std::vector<app::AccessControlRule> rules;
    decodeCommonObjectAttributes(object.commonObjectAttributes, *this, &rules);
    m_accessControlRules = std::move(rules);
    if (const OCTET_STRING_t *name = object.classAttributes.applicationName)
        m_applicationName.load(
            std::string(reinterpret_cast<const char *>(name->buf), static_cast<std::size_t>(name->size)));
    if (oid)
        m_applicationOID.load(*oid);
    if (indirect) {
        m_path.load(path);
        if (index)
            m_index.load(*index);
        if (length)
            m_length.load(*length);
    }
}

bool P15DataObject::isEntryChanged() const
{
    return isCommonChanged() || m_applicationName.isChanged() || m_applicationOID.isChanged() || m_path.isChanged() ||
           m_index.isChanged() || m_length.isChanged();
}

void P15DataObject::clearEntryChanged() const
{
    clearCommonChanged();
    m_applicationName.clearChanged();
    m_applicationOID.clearChanged();
    m_path.clearChanged();
    m_index.clearChanged();
    m_length.clearChanged();
}

void P15DataObject::read(card::IChannel &channel, const P15Application *application) const
{
    if (!m_index.get() || !m_length.get() || m_path.get().empty())
        APP_RAISE(ApplicationException, "path, index and length required but not found");
    const card::service::IFileAccessService &files = application->getFileAccessService();
    files.selectFile(channel, m_path.get());
    // A length of 0 would read to the end of the file.
    const qv::Buffer data =
        *m_length.get() == 0 ? qv::Buffer() : files.readFile(channel, *m_index.get(), *m_length.get());
    valueWritten(data);
}

void P15DataObject::valueWritten(const qv::Buffer &value) const
{
    m_value.load(value);
    m_value.setPreviousLength(value.size());
    m_value.clearChanged();
}

void P15DataObject::storeEntry(card::IChannel &channel, const P15Application &application, const qv::Buffer &key) const
{
    const card::service::IFileAccessService &files = application.getFileAccessService();
    qv::Buffer encoded = encode();
    // Measured against what the file holds, not the last encoding, which a
    // failed write has already replaced.
    const long growth =
        static_cast<long>(encoded.size()) - static_cast<long>(recordedEntrySize(application, *m_dodf, key));
    files.selectFile(channel, m_dodf->getFileId(channel, files));
    probeRoom(channel, files, *m_dodf, growth, FULL_TEXT);
    m_dodf->writeEncodedAttributes(channel, files, key, encoded);
    m_encodedEntry = std::move(encoded);
    clearEntryChanged();
}

void P15DataObject::write(card::IChannel &channel, const P15Application *application) const
{
    const qv::Buffer value = m_value.get();
    if (value.size() > 0xFFFF)
        APP_RAISE(InvalidDataException, "data object value size exceeds 65535 bytes");
    const card::service::IFileAccessService &files = application->getFileAccessService();
    // The record must match the file before an entry is written into it.
    if (m_dodf->mustRead)
        m_dodf->readObjects(channel, files);
    const bool lengthChanged =
        m_value.isChanged() && (!m_length.get() || *m_length.get() != value.size() || !m_index.get());
    // Refused before anything is sent when the entry cannot be written.
    if (!m_dodf->writable && (m_isNew || lengthChanged || isEntryChanged()))
        APP_RAISE(InvalidDataException, "directory file holds entries that cannot be read: not written");
    if (m_isNew) {
        writeNew(channel, *application, value);
        return;
    }
    if (lengthChanged) {
        changeLength(channel, *application, value);
        return;
    }
    if (isEntryChanged())
        storeEntry(channel, *application, m_path.get());
    if (m_value.isChanged()) {
        if (!value.empty()) {
            files.selectFile(channel, m_path.get());
            files.updateFile(channel, value, *m_index.get());
        }
        valueWritten(value);
    }
}

void P15DataObject::writeNew(card::IChannel &channel, const P15Application &application, const qv::Buffer &value) const
{
    const card::service::IFileAccessService &files = application.getFileAccessService();
    const card::service::IFileSystemService &fileSystem = application.getFileSystemService();
    // Refused rules leave the card untouched.
    const card::service::DataObjectCreateParams params(convertAccessControlRules(m_accessControlRules));
    const qv::Buffer id =
        m_dodf->getFreeFileId(channel, files, m_accessControlRules.empty() ? fs::DataObject : fs::ProtectedObject);
    m_path.set(id);
    m_index.set(0);
    m_length.set(static_cast<unsigned short>(value.size()));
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
                files.selectFile(channel, m_dodf->getFileId(channel, files));
                m_dodf->writeEncodedAttributes(channel, files, id, qv::Buffer());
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
    m_isNew = false;
    valueWritten(value);
}

void P15DataObject::changeLength(card::IChannel &channel, const P15Application &application,
                                 const qv::Buffer &value) const
{
    const card::service::IFileAccessService &files = application.getFileAccessService();
    const card::service::IFileSystemService &fileSystem = application.getFileSystemService();
    const card::service::DataObjectCreateParams params(convertAccessControlRules(m_accessControlRules));
    // The new value goes to a file of its own; the old one stays until the
    // entry names the new one.
    const qv::Buffer id =
        m_dodf->getFreeFileId(channel, files, m_accessControlRules.empty() ? fs::DataObject : fs::ProtectedObject);
    const qv::Buffer oldPath = m_path.get();
    const auto savedPath = m_path;
    const auto savedIndex = m_index;
    const auto savedLength = m_length;
    bool created = false;
    try {
        fileSystem.createFile(channel, params, id, static_cast<std::uint16_t>(value.size()));
        created = true;
        if (!value.empty()) {
            files.selectFile(channel, id);
            files.updateFile(channel, value, 0);
        }
        m_path.set(id);
        m_index.set(0);
        m_length.set(static_cast<unsigned short>(value.size()));
        storeEntry(channel, application, oldPath);
    } catch (...) {
        m_path = savedPath;
        m_index = savedIndex;
        m_length = savedLength;
        if (created) {
            try {
                fileSystem.deleteFile(channel, id);
            } catch (...) {
            }
        }
        throw;
    }
    m_dodf->renameEntry(oldPath, id);
    valueWritten(value);
    // Last: a failure leaves the old file behind, the object already updated.
    fileSystem.deleteFile(channel, oldPath);
}

void P15DataObject::remove(card::IChannel &channel, const P15Application *application) const
{
    const card::service::IFileAccessService &files = application->getFileAccessService();
    if (m_dodf->mustRead)
        m_dodf->readObjects(channel, files);
    if (!m_dodf->writable)
        APP_RAISE(InvalidDataException, "directory file holds entries that cannot be read: not written");
    application->getFileSystemService().deleteFile(channel, m_path.get());
    files.selectFile(channel, m_dodf->getFileId(channel, files));
    m_dodf->writeEncodedAttributes(channel, files, m_path.get(), qv::Buffer());
    m_encodedEntry = qv::Buffer();
}

} // namespace object
} // namespace pkcs15
} // namespace app
