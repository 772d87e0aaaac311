/*
 * Translates one opaqueDO record of the data object directory into attribute members and back, and
 * supplies the hooks through which the base class handles the value file. Decoding converts the
 * parts that can be refused into locals first and loads the members afterwards; encoding builds a
 * record from what the members hold at that moment. The change flags of those members tell whether
 * the entry differs from the one read. Directory reads and the search for a free file identifier
 * are passed on to the shared DODF.
 */
#include "app/pkcs15/object/P15DataObject.h"

#include "app/ApplicationException.h"
#include "app/pkcs15/P15Application.h"
#include "app/pkcs15/Raise.h"
#include "app/pkcs15/fs/DirectoryFiles.h"
#include "app/pkcs15/object/CommonAttributes.h"
#include "app/pkcs15/object/EntryCodec.h"
#include "app/pkcs15/object/ValueFiles.h"
#include "card/service/IFileAccessService.h"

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
const char TOO_LARGE_TEXT[] = "data object value size exceeds 65535 bytes";
} // namespace

// Starts from an empty encoded entry. The rules are stored at once because both the encoding and
// the choice of a file identifier in freeFileId() depend on them.
P15DataObject::P15DataObject(const boost::shared_ptr<fs::DODF> &dodf, const std::vector<app::AccessControlRule> &rules)
    : AbstractValueFileObject(qv::Buffer(), dodf, true, TOO_LARGE_TEXT, FULL_TEXT), m_dodf(dodf)
{
    m_accessControlRules = rules;
}

// Only stores the bytes; the attributes are filled when decode() is called.
P15DataObject::P15DataObject(const qv::Buffer &bytes, const boost::shared_ptr<fs::DODF> &dodf)
    : AbstractValueFileObject(bytes, dodf, false, TOO_LARGE_TEXT, FULL_TEXT), m_dodf(dodf)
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
    // An empty identifier counts as absent, unlike name and OID, which are optionals. An entry
    // read with a zero-length iD is therefore encoded without one.
    if (!m_id.get().empty()) {
        auto *id = allocate<OCTET_STRING_t>(c);
        setOctetString(c, *id, m_id.get().data(), m_id.get().size());
        object.classAttributes.iD = id;
    }
    // The entry refers to the value by path; the bytes of m_value do not go into it.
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
    // An opaque value held in another form is still accepted, but path, index and length are then
    // not loaded.
    const bool indirect = object.typeAttributes.present == P15_Opaque_PR_indirect &&
                          object.typeAttributes.choice.indirect.present == P15_ReferencedValue_PR_path;
    if (indirect)
        decodeValuePath(object.typeAttributes.choice.indirect.choice.path, path, index, length);
    std::vector<app::AccessControlRule> rules;
    // Runs after the OID and path conversions because it is handed the object itself to fill. The
    // rules are gathered in a local list and then replace the old ones as a whole.
    decodeCommonObjectAttributes(object.commonObjectAttributes, *this, &rules);
    m_accessControlRules = std::move(rules);
    if (const OCTET_STRING_t *name = object.classAttributes.applicationName)
        m_applicationName.load(
            std::string(reinterpret_cast<const char *>(name->buf), static_cast<std::size_t>(name->size)));
    if (oid)
        m_applicationOID.load(*oid);
    if (const OCTET_STRING_t *id = object.classAttributes.iD)
        m_id.load(qv::Buffer(id->buf, static_cast<std::size_t>(id->size)));
    // Index and length are independent of each other: a path may come with one, both or neither,
    // and a missing one is not loaded.
    if (indirect) {
        m_path.load(path);
        if (index)
            m_index.load(*index);
        if (length)
            m_length.load(*length);
    }
}

// m_value is not tested here, since it lives in the value file and not in the entry.
bool P15DataObject::isEntryChanged() const
{
    return isCommonChanged() || m_applicationName.isChanged() || m_applicationOID.isChanged() || m_id.isChanged() ||
           m_path.isChanged() || m_index.isChanged() || m_length.isChanged();
}

// Must cover the same attributes as isEntryChanged(). One missing here would keep the entry marked
// as changed after it was written.
void P15DataObject::clearEntryChanged() const
{
    clearCommonChanged();
    m_applicationName.clearChanged();
    m_applicationOID.clearChanged();
    m_id.clearChanged();
    m_path.clearChanged();
    m_index.clearChanged();
    m_length.clearChanged();
}

// An incomplete value reference is refused before the card is accessed.
void P15DataObject::read(card::IChannel &channel, const P15Application *application) const
{
    if (!hasValueReference())
        APP_RAISE(ApplicationException, "path, index and length required but not found");
    readValue(channel, application);
}

AbstractValueFileObject::ValueReference P15DataObject::valueReference() const
{
    return {m_path, m_index, m_length, m_value};
}

void P15DataObject::readDirectory(card::IChannel &channel, const card::service::IFileAccessService &files) const
{
    m_dodf->readObjects(channel, files);
}

qv::Buffer P15DataObject::freeFileId(card::IChannel &channel, const card::service::IFileAccessService &files) const
{
    // The rules must be settled before this call: with no rules the identifier is sought for a
    // DataObject, with one or more for a ProtectedObject.
    return m_dodf->getFreeFileId(channel, files, m_accessControlRules.empty() ? fs::DataObject : fs::ProtectedObject);
}

} // namespace object
} // namespace pkcs15
} // namespace app
