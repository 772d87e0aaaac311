#ifndef TARVOAPPPLUGIN_TESTS_TESTDATAOBJECT_H
#define TARVOAPPPLUGIN_TESTS_TESTDATAOBJECT_H

#include "app/ApplicationException.h"
#include "app/pkcs15/Raise.h"
#include "app/pkcs15/object/AbstractP15Object.h"
#include "app/pkcs15/object/CommonAttributes.h"
#include "app/pkcs15/object/EntryCodec.h"

#include <vector>

namespace p15test
{

using namespace app::pkcs15::oss;

// A directory file in memory: the entries stored, in order.
struct MemoryFile {
    std::vector<qv::Buffer> entries;
};

// The smallest PKCS#15 kind: an opaque data object whose entry carries the
// common attributes and the path of its value file, over the DataType
// record. Its write stores the entry into a MemoryFile when the entry
// changed.
class TestDataObject : public app::pkcs15::object::AbstractP15Object, public app::object::AbstractCardObject
{
public:
    // A new object with its rules.
    TestDataObject(MemoryFile &file, std::vector<app::AccessControlRule> rules) : m_file(file), m_new(true)
    {
        m_accessControlRules = std::move(rules);
    }
    // A reading object over the rest of a directory file.
    TestDataObject(MemoryFile &file, const qv::Buffer &bytes) : AbstractP15Object(bytes, {}), m_file(file) {}

    const std::vector<app::AccessControlRule> &getAccessControlRules() const override { return m_accessControlRules; }

    const qv::Buffer &getPath() const { return m_path.get(); }
    void setPath(const qv::Buffer &path) { m_path.set(path); }
    bool isEntryChanged() const { return isCommonChanged() || m_path.isChanged(); }

    std::size_t decode()
    {
        return app::pkcs15::object::decodeEntry<DataType>(DataType_PDU, m_encodedEntry,
                                                          [this](const DataType &record) { decodeDataType(record); });
    }

    qv::Buffer encode() const
    {
        return app::pkcs15::object::encodeEntry<DataType>(DataType_PDU, "encoded data object size exceeds 65535 bytes",
                                                          [this](::oss::codec &c) { return encodeDataType(c); });
    }

    void read(card::IChannel &, const app::pkcs15::P15Application *) const override {}

    void write(card::IChannel &, const app::pkcs15::P15Application *) const override
    {
        if (!m_new && !isEntryChanged())
            return;
        qv::Buffer entry = encode();
        m_file.entries.push_back(entry);
        m_encodedEntry = std::move(entry);
        m_new = false;
        clearCommonChanged();
        m_path.clearChanged();
    }

    void remove(card::IChannel &, const app::pkcs15::P15Application *) const override {}

private:
    void decodeDataType(const DataType &record)
    {
        if (record.present != P15_DataType_PR_opaqueDO)
            APP_RAISE(app::InvalidDataException, "unsupported data object");
        const OpaqueDataObject &object = record.choice.opaqueDO;
        app::pkcs15::object::decodeCommonObjectAttributes(object.commonObjectAttributes, *this, &m_accessControlRules);
        if (object.typeAttributes.present == P15_Opaque_PR_indirect &&
            object.typeAttributes.choice.indirect.present == P15_ReferencedValue_PR_path) {
            const OCTET_STRING_t &id = object.typeAttributes.choice.indirect.choice.path.efidOrPath;
            m_path.load(qv::Buffer(id.buf, static_cast<std::size_t>(id.size)));
        }
    }

    DataType *encodeDataType(::oss::codec &c) const
    {
        auto *record = allocate<DataType>(c);
        record->present = P15_DataType_PR_opaqueDO;
        OpaqueDataObject &object = record->choice.opaqueDO;
        app::pkcs15::object::encodeCommonObjectAttributes(c, *this, &m_accessControlRules,
                                                          object.commonObjectAttributes);
        object.typeAttributes.present = P15_Opaque_PR_indirect;
        object.typeAttributes.choice.indirect.present = P15_ReferencedValue_PR_path;
        const qv::Buffer &path = m_path.get();
        setOctetString(c, object.typeAttributes.choice.indirect.choice.path.efidOrPath, path.data(), path.size());
        return record;
    }

    MemoryFile &m_file;
    mutable bool m_new = false;
    app::object::DefaultedAttribute<qv::Buffer> m_path;
};

} // namespace p15test

#endif
