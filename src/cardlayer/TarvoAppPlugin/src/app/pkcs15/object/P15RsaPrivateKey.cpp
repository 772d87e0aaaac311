/*
 * Keeps an RSA private key's directory entry and the key on the card in step. An object starts
 * either new, with rules and no encoded entry, or over entry bytes that decode() turns into
 * attributes. write() puts the changed attributes into EF.PrKDF first and creates and fills the
 * key second, counting its progress so that the catch block knows what to undo; remove() goes the
 * other way, key first and entry second. Both use the shared PrKDF object, read beforehand when
 * its mustRead flag is set, and m_keyRef, which names the key to the card's services.
 */
#include "app/pkcs15/object/P15RsaPrivateKey.h"

#include "app/ApplicationException.h"
#include "app/pkcs15/AccessControlConversion.h"
#include "app/pkcs15/P15Application.h"
#include "app/pkcs15/Raise.h"
#include "app/pkcs15/fs/DirectoryFiles.h"
#include "app/pkcs15/object/EntryCodec.h"
#include "app/pkcs15/object/KeyAttributes.h"
#include "app/pkcs15/object/ValueFiles.h"
#include "card/crypto/spec/RsaPrivateCrtKeySpec.h"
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
const char FULL_TEXT[] = "EF(PrKDF) out of memory";
const KeyTexts TEXTS = {"Private RSA key access flags not PKCS#15 conform.",
                        "Private RSA key usage flags not PKCS#15 conform.",
                        "PrivateKey::UsageFlags not PKCS#15 conform", "PrivateKey::AccessFlags not PKCS#15 conform",
                        "PrivateKey::ModulusLength not PKCS#15 conform"};
const char UNWRITABLE_TEXT[] = "directory file holds entries that cannot be read: not written";
} // namespace

P15RsaPrivateKey::P15RsaPrivateKey(const boost::shared_ptr<fs::PrKDF> &prkdf,
                                   const std::vector<app::AccessControlRule> &rules)
    : AbstractP15Key(qv::Buffer(), prkdf), m_isNew(true), m_prkdf(prkdf)
{
    m_accessControlRules = rules;
}

// Nothing is decoded here: the attributes and m_keyRef are filled by decode(), which has to run
// before they are relied on.
P15RsaPrivateKey::P15RsaPrivateKey(const qv::Buffer &bytes, const boost::shared_ptr<fs::PrKDF> &prkdf)
    : AbstractP15Key(bytes, prkdf), m_isNew(false), m_prkdf(prkdf)
{
}

std::size_t P15RsaPrivateKey::decode()
{
    return decodeEntry<oss::PrivateKeyType>(
        oss::PrivateKeyType_PDU, m_encodedEntry,
        [this](const oss::PrivateKeyType &record) { decodePrivateKeyType(record); });
}

qv::Buffer P15RsaPrivateKey::encode() const
{
    return encodeEntry<oss::PrivateKeyType>(oss::PrivateKeyType_PDU, "encoded private key size exceeds 65535 bytes",
                                            [this](::oss::codec &c) { return encodePrivateKeyType(c); });
}

oss::PrivateKeyType *P15RsaPrivateKey::encodePrivateKeyType(::oss::codec &c) const
{
    auto *record = allocate<oss::PrivateKeyType>(c);
    record->present = P15_PrivateKeyType_PR_privateRSAKey;
    RsaEntry entry;
    entry.subjectName = &getSubjectName();
    entry.path = m_path.get();
    entry.index = m_index.get();
    entry.length = m_length.get();
    entry.modulusLength = m_modulusLength.get();
    encodeKeyObject(c, *this, m_accessControlRules, m_keyRef, entry, TEXTS, record->choice.privateRSAKey);
    return record;
}

void P15RsaPrivateKey::decodePrivateKeyType(const oss::PrivateKeyType &record)
{
    if (record.present != P15_PrivateKeyType_PR_privateRSAKey)
        APP_RAISE(InvalidDataException, "PKCS#15 RSA Private Key of unknown type found");
    const PrivateRSAKeyObject &object = record.choice.privateRSAKey;
    // Everything is checked before the object changes.
    const DecodedKeyAttributes common = decodeCommonKeyAttributes(object.classAttributes, TEXTS);
    RsaEntry entry;
    decodeRsaValue(object.typeAttributes.value, object.typeAttributes.modulusLength, TEXTS, entry);
    qv::Buffer subject;
    const bool hasSubject = object.subClassAttributes && object.subClassAttributes->subjectName;
    if (hasSubject)
        subject = nameBytes(*object.subClassAttributes->subjectName);
    // Collected apart and moved in once the call has returned, so rules that fail to decode do not
    // replace the current ones.
    std::vector<app::AccessControlRule> rules;
    decodeCommonObjectAttributes(object.commonObjectAttributes, *this, &rules);
    m_accessControlRules = std::move(rules);
    loadCommonKeyAttributes(common, *this);
    if (hasSubject)
        subjectNameAttribute().load(subject);
    m_path.load(entry.path);
    if (entry.index)
        m_index.load(*entry.index);
    if (entry.length)
        m_length.load(*entry.length);
    m_modulusLength.load(entry.modulusLength);
    // Built whole and then assigned, so no field of an earlier reference survives. The number
    // comes from the key attributes, the size from the modulus length and the file from the path;
    // write() and remove() address the card's key by the result.
    card::service::KeyRef key;
    key.keyNumber = common.keyReference;
    key.keySize = entry.modulusLength;
    key.fileId = entry.path;
    key.global = 0;
    m_keyRef = key;
}

bool P15RsaPrivateKey::isEntryChanged() const
{
    // The secret parts are not asked about here: write() tests them through isCrtChanged(), so new
    // key material for an existing key does not by itself rewrite the entry. An attribute added
    // here belongs in clearEntryChanged() too, or later writes would go on encoding the entry.
    return isKeyChanged() || isSubjectChanged() || m_modulusLength.isChanged() || m_path.isChanged() ||
           m_index.isChanged() || m_length.isChanged();
}

void P15RsaPrivateKey::clearEntryChanged() const
{
    clearKeyChanged();
    clearSubjectChanged();
    m_modulusLength.clearChanged();
    m_path.clearChanged();
    m_index.clearChanged();
    m_length.clearChanged();
}

void P15RsaPrivateKey::read(card::IChannel &, const P15Application *) const
{
    APP_RAISE(OperationNotSupportedException, "read not supported");
}

void P15RsaPrivateKey::write(card::IChannel &channel, const P15Application *application) const
{
    const card::service::IFileAccessService &files = application->getFileAccessService();
    const card::service::IFileSystemService &fileSystem = application->getFileSystemService();
    const card::service::IAsymmetricKeyManagementService &keys = application->getAsymmetricKeyManagementService();
    // The record must match the file before an entry is written into it.
    if (m_prkdf->mustRead)
        m_prkdf->readObjects(channel, files);
    bool entryChanged = isEntryChanged();
    const bool keyMaterial = isCrtChanged();
    // A new key needs an entry and a changed one needs its entry rewritten, so both stop here. An
    // existing key with an unchanged entry passes, as only its key material is to be written.
    if (!m_prkdf->writable && (m_isNew || entryChanged))
        APP_RAISE(InvalidDataException, UNWRITABLE_TEXT);
    // Refused rules leave the card untouched.
    const std::vector<card::service::AccessControlRule> conditions =
        keyMaterial ? convertAccessControlRules(m_accessControlRules) : std::vector<card::service::AccessControlRule>();
    if (m_isNew) {
        // Number 0 stands for no reference yet. A key that already has a number, say 5, is taken
        // as existing, so the key under that number is deleted before new material is written;
        // with 0 a free reference is fetched and the key stays new.
        if (m_keyRef.keyNumber != 0)
            m_isNew = false;
        else
            m_keyRef = m_prkdf->getFreeKeyReference(channel, files, m_modulusLength.get());
        if (!m_keyRef.fileId.empty())
            m_path.set(m_keyRef.fileId);
        entryChanged = true;
    }
    m_keyRef.keySize = m_modulusLength.get();
    const qv::Buffer key = getKeyIdentification();
    // Marks the last finished step: 1 the entry is written, 2 the key file exists, 3 the key is in
    // it. oldDeleted is kept apart because an unchanged entry leaves progress at 0 even when the
    // old key is already gone.
    int progress = 0;
    bool oldDeleted = false;
    try {
        if (entryChanged) {
            qv::Buffer encoded = encode();
            // Measured against what the file holds, not the last encoding.
            const long growth =
                static_cast<long>(encoded.size()) - static_cast<long>(recordedEntrySize(*application, *m_prkdf, key));
            files.selectFile(channel, m_prkdf->getFileId(channel, files));
            probeRoom(channel, files, *m_prkdf, growth, FULL_TEXT);
            m_prkdf->writeEncodedAttributes(channel, files, key, encoded);
            m_encodedEntry = std::move(encoded);
            progress = 1;
            clearEntryChanged();
        }
        if (keyMaterial) {
            if (!m_isNew) {
                keys.deletePrivateKey(channel, m_keyRef);
                oldDeleted = true;
            }
            fileSystem.createFile(channel, card::service::PrivateKeyCreateParams(conditions, m_keyRef), qv::Buffer(),
                                  0);
            progress = 2;
            // The key record takes q_inv right after q.
            const card::crypto::spec::RsaPrivateCrtKeySpec spec(getP(), getQ(), getQInv(), getDp(), getDq(), getPInv(),
                                                                getPublicExponent());
            keys.writePrivateKey(channel, m_keyRef, spec);
            progress = 3;
            m_isNew = false;
            clearCrtChanged();
            // The card holds the key now, so the object's secret parts can go. This has to follow
            // the write, since the spec is built from them.
            wipeCrt();
        }
    } catch (...) {
        // Key material that cannot be written leaves no key behind; before
        // the old key was deleted, entry and key are intact.
        if (keyMaterial && (progress == 1 || progress == 2 || oldDeleted)) {
            try {
                files.selectFile(channel, m_prkdf->getFileId(channel, files));
                m_prkdf->writeEncodedAttributes(channel, files, key, qv::Buffer());
                m_encodedEntry = qv::Buffer();
            } catch (...) {
            }
            // A new key at progress 1 has an entry but no key file, so no deletion is tried; at 2
            // the file exists and has to go. For an existing key the deletion is tried in either
            // case.
            if (!m_isNew || progress == 2) {
                try {
                    keys.deletePrivateKey(channel, m_keyRef);
                } catch (...) {
                }
            }
        }
        // The inner handlers have ended by now, so this passes on the exception that started the
        // clean-up, not one raised during it.
        throw;
    }
}

void P15RsaPrivateKey::remove(card::IChannel &channel, const P15Application *application) const
{
    const card::service::IFileAccessService &files = application->getFileAccessService();
    if (m_prkdf->mustRead)
        m_prkdf->readObjects(channel, files);
    if (!m_prkdf->writable)
        APP_RAISE(InvalidDataException, UNWRITABLE_TEXT);
    // If this deletion fails, the exception leaves the entry in place and the key can still be
    // found. The other order could leave a key on the card that no entry names.
    application->getAsymmetricKeyManagementService().deletePrivateKey(channel, m_keyRef);
    files.selectFile(channel, m_prkdf->getFileId(channel, files));
    m_prkdf->writeEncodedAttributes(channel, files, getKeyIdentification(), qv::Buffer());
    m_encodedEntry = qv::Buffer();
}

} // namespace object
} // namespace pkcs15
} // namespace app
