/*
 * Describes an RSA public key in EF.PuKDF and keeps its modulus and exponent on the card. The
 * entry carries the modulus length, the path and the key attributes, while modulus and exponent
 * travel through read() and write(); separate changed flags tell write() which of the two halves
 * to send. A write settles the key reference, writes the entry and then replaces the key, and
 * after a failure it takes back what its progress marks show as done. m_keyRef has to be filled,
 * by decode() or by a write, before read() or remove() can address the key.
 */
#include "app/pkcs15/object/P15RsaPublicKey.h"

#include "app/ApplicationException.h"
#include "app/pkcs15/AccessControlConversion.h"
#include "app/pkcs15/P15Application.h"
#include "app/pkcs15/Raise.h"
#include "app/pkcs15/fs/DirectoryFiles.h"
#include <utility>

#include "app/pkcs15/object/EntryCodec.h"
#include "app/pkcs15/object/KeyAttributes.h"
#include "app/pkcs15/object/ValueFiles.h"
#include "card/crypto/spec/RsaPublicKeySpec.h"
#include "card/service/FileCreationParams.h"
#include "card/service/IAsymmetricKeyManagementService.h"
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
const char FULL_TEXT[] = "EF(PuKDF) out of memory";
const KeyTexts TEXTS = {"Public RSA key access flags not PKCS#15 conform.",
                        "Public RSA key usage flags not PKCS#15 conform.", "PublicKey::UsageFlags not PKCS#15 conform",
                        "PublicKey::AccessFlags not PKCS#15 conform", "PublicKey::ModulusLength not PKCS#15 conform"};
const char UNWRITABLE_TEXT[] = "directory file holds entries that cannot be read: not written";
} // namespace

P15RsaPublicKey::P15RsaPublicKey(const boost::shared_ptr<fs::PuKDF> &pukdf,
                                 const std::vector<app::AccessControlRule> &rules)
    : AbstractP15Key(qv::Buffer(), pukdf), m_isNew(true), m_pukdf(pukdf)
{
    m_accessControlRules = rules;
}

// The object counts as existing from the start, so a write with new key material deletes the
// card's key first. The attributes stay unfilled until decode() has run over the bytes.
P15RsaPublicKey::P15RsaPublicKey(const qv::Buffer &bytes, const boost::shared_ptr<fs::PuKDF> &pukdf)
    : AbstractP15Key(bytes, pukdf), m_isNew(false), m_pukdf(pukdf)
{
}

std::size_t P15RsaPublicKey::decode()
{
    return decodeEntry<oss::PublicKeyType>(oss::PublicKeyType_PDU, m_encodedEntry,
                                           [this](const oss::PublicKeyType &record) { decodePublicKeyType(record); });
}

qv::Buffer P15RsaPublicKey::encode() const
{
    return encodeEntry<oss::PublicKeyType>(oss::PublicKeyType_PDU, "encoded public key size exceeds 65535 bytes",
                                           [this](::oss::codec &c) { return encodePublicKeyType(c); });
}

oss::PublicKeyType *P15RsaPublicKey::encodePublicKeyType(::oss::codec &c) const
{
    auto *record = allocate<oss::PublicKeyType>(c);
    record->present = P15_PublicKeyType_PR_publicRSAKey;
    RsaEntry entry;
    // Only the address of the subject name is stored, so the entry is good just as long as the
    // name it points to; it is used up within this call.
    entry.subjectName = &getSubjectName();
    entry.path = m_path.get();
    entry.index = m_index.get();
    entry.length = m_length.get();
    entry.modulusLength = m_modulusLength.get();
    encodeKeyObject(c, *this, m_accessControlRules, m_keyRef, entry, TEXTS, record->choice.publicRSAKey);
    return record;
}

void P15RsaPublicKey::decodePublicKeyType(const oss::PublicKeyType &record)
{
    if (record.present != P15_PublicKeyType_PR_publicRSAKey)
        APP_RAISE(InvalidDataException, "PKCS#15 RSA Public Key of unknown type found");
    const PublicRSAKeyObject &object = record.choice.publicRSAKey;
    // Everything is checked before the object changes.
    const DecodedKeyAttributes common = decodeCommonKeyAttributes(object.classAttributes, TEXTS);
    RsaEntry entry;
    decodeRsaValue(object.typeAttributes.value, object.typeAttributes.modulusLength, TEXTS, entry);
    qv::Buffer subject;
    // Both the subclass block and the name inside it are optional. Without a name the subject
    // attribute is left as it was.
    const bool hasSubject = object.subClassAttributes && object.subClassAttributes->subjectName;
    if (hasSubject)
        subject = nameBytes(*object.subClassAttributes->subjectName);
    std::vector<app::AccessControlRule> rules;
    decodeCommonObjectAttributes(object.commonObjectAttributes, *this, &rules);
    m_accessControlRules = std::move(rules);
    loadCommonKeyAttributes(common, *this);
    if (hasSubject)
        subjectNameAttribute().load(subject);
    m_path.load(entry.path);
    // An absent index or length is not loaded, which keeps it apart from one that is present with
    // the value 0.
    if (entry.index)
        m_index.load(*entry.index);
    if (entry.length)
        m_length.load(*entry.length);
    m_modulusLength.load(entry.modulusLength);
    card::service::KeyRef key;
    key.keyNumber = common.keyReference;
    key.keySize = entry.modulusLength;
    key.fileId = entry.path;
    key.global = 0;
    m_keyRef = key;
}

bool P15RsaPublicKey::isEntryChanged() const
{
    // Modulus and exponent are missing from this list because they are not part of the entry;
    // write() tests their flags itself. The list has to match the one in clearEntryChanged().
    return isKeyChanged() || isSubjectChanged() || m_modulusLength.isChanged() || m_path.isChanged() ||
           m_index.isChanged() || m_length.isChanged();
}

void P15RsaPublicKey::clearEntryChanged() const
{
    clearKeyChanged();
    clearSubjectChanged();
    m_modulusLength.clearChanged();
    m_path.clearChanged();
    m_index.clearChanged();
    m_length.clearChanged();
}

void P15RsaPublicKey::read(card::IChannel &channel, const P15Application *application) const
{
    // The exponent comes first, the modulus second.
    const std::pair<qv::Buffer, qv::Buffer> value =
        application->getAsymmetricKeyManagementService().readPublicKey(channel, m_keyRef);
    // Reached only when the card has answered, so a failed read keeps the old values. With the
    // flags cleared below, a later write() sees no new key material and leaves the card's key
    // alone.
    m_modulus.load(value.second);
    m_publicExponent.load(value.first);
    m_modulus.clearChanged();
    m_publicExponent.clearChanged();
}

void P15RsaPublicKey::write(card::IChannel &channel, const P15Application *application) const
{
    const card::service::IFileAccessService &files = application->getFileAccessService();
    const card::service::IFileSystemService &fileSystem = application->getFileSystemService();
    const card::service::IAsymmetricKeyManagementService &keys = application->getAsymmetricKeyManagementService();
    // Tested before the directory file is read. The length goes into the entry, the key reference
    // and the request for a free reference, so a zero would spread to all of them.
    if (m_modulusLength.get() == 0)
        APP_RAISE(InvalidDataException, "modulus length not set");
    // The record must match the file before an entry is written into it.
    if (m_pukdf->mustRead)
        m_pukdf->readObjects(channel, files);
    bool entryChanged = isEntryChanged();
    // One changed value is enough to replace the whole key. The spec below takes both, so after a
    // change of the exponent alone the object must hold the modulus as well.
    const bool keyMaterial = m_modulus.isChanged() || m_publicExponent.isChanged();
    if (!m_pukdf->writable && (m_isNew || entryChanged))
        APP_RAISE(InvalidDataException, UNWRITABLE_TEXT);
    // Refused rules leave the card untouched.
    const std::vector<card::service::AccessControlRule> conditions =
        keyMaterial ? convertAccessControlRules(m_accessControlRules) : std::vector<card::service::AccessControlRule>();
    if (m_isNew) {
        if (m_keyRef.keyNumber != 0)
            m_isNew = false;
        else
            m_keyRef = m_pukdf->getFreeKeyReference(channel, files, m_modulusLength.get());
        // The path has to be set before encode() runs, so that the entry names the key's file. The
        // flag set after it forces the entry out even when no attribute is marked as changed.
        if (!m_keyRef.fileId.empty())
            m_path.set(m_keyRef.fileId);
        entryChanged = true;
    }
    m_keyRef.keySize = m_modulusLength.get();
    // Taken once, so that the clean-up blanks the same entry that was written.
    const qv::Buffer key = getKeyIdentification();
    int progress = 0;
    bool oldDeleted = false;
    try {
        if (entryChanged) {
            // The sizes are made signed before they are subtracted: 120 bytes over a recorded 100
            // give a growth of 20, and 90 bytes give -10, which unsigned arithmetic would turn
            // into a huge number.
            qv::Buffer encoded = encode();
            // Measured against what the file holds, not the last encoding.
            const long growth =
                static_cast<long>(encoded.size()) - static_cast<long>(recordedEntrySize(*application, *m_pukdf, key));
            files.selectFile(channel, m_pukdf->getFileId(channel, files));
            probeRoom(channel, files, *m_pukdf, growth, FULL_TEXT);
            m_pukdf->writeEncodedAttributes(channel, files, key, encoded);
            m_encodedEntry = std::move(encoded);
            progress = 1;
            clearEntryChanged();
        }
        if (keyMaterial) {
            // A key that came with a number counts as existing by now, so what the card has under
            // that number is deleted before the file is created again.
            if (!m_isNew) {
                keys.deletePublicKey(channel, m_keyRef);
                oldDeleted = true;
            }
            fileSystem.createFile(channel, card::service::PublicKeyCreateParams(conditions, m_keyRef), qv::Buffer(), 0);
            progress = 2;
            const card::crypto::spec::RsaPublicKeySpec spec(getModulus(), getPublicExponent());
            keys.writePublicKey(channel, m_keyRef, spec);
            progress = 3;
            m_isNew = false;
            m_modulus.clearChanged();
            m_publicExponent.clearChanged();
        }
    } catch (...) {
        // Key material that cannot be written leaves no key behind; before
        // the old key was deleted, entry and key are intact.
        if (keyMaterial && (progress == 1 || progress == 2 || oldDeleted)) {
            // Entry and key are cleaned up in separate blocks that swallow their own failures, so
            // a failed blanking of the entry does not keep the key from being deleted, and the
            // first exception is the one the caller sees.
            try {
                files.selectFile(channel, m_pukdf->getFileId(channel, files));
                m_pukdf->writeEncodedAttributes(channel, files, key, qv::Buffer());
                m_encodedEntry = qv::Buffer();
            } catch (...) {
            }
            if (!m_isNew || progress == 2) {
                try {
                    keys.deletePublicKey(channel, m_keyRef);
                } catch (...) {
                }
            }
        }
        throw;
    }
}

void P15RsaPublicKey::remove(card::IChannel &channel, const P15Application *application) const
{
    const card::service::IFileAccessService &files = application->getFileAccessService();
    if (m_pukdf->mustRead)
        m_pukdf->readObjects(channel, files);
    // Refused before the key is deleted; otherwise the key would be gone while its entry could not
    // be blanked.
    if (!m_pukdf->writable)
        APP_RAISE(InvalidDataException, UNWRITABLE_TEXT);
    application->getAsymmetricKeyManagementService().deletePublicKey(channel, m_keyRef);
    files.selectFile(channel, m_pukdf->getFileId(channel, files));
    // An empty buffer in place of an encoding takes the entry out. The object's own copy is
    // emptied only after that has worked.
    m_pukdf->writeEncodedAttributes(channel, files, getKeyIdentification(), qv::Buffer());
    m_encodedEntry = qv::Buffer();
}

} // namespace object
} // namespace pkcs15
} // namespace app
