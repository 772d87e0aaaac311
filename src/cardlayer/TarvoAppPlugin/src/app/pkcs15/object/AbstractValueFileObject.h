#ifndef APP_PKCS15_OBJECT_ABSTRACTVALUEFILEOBJECT_H
#define APP_PKCS15_OBJECT_ABSTRACTVALUEFILEOBJECT_H

#include <boost/shared_ptr.hpp>

#include "app/object/Attributes.h"
#include "app/pkcs15/object/AbstractP15Object.h"
#include "qv/Buffer.h"

namespace card
{
namespace service
{
class IFileAccessService;
}
} // namespace card

namespace app
{
namespace pkcs15
{
namespace object
{

// An object whose directory entry names a value file of its own by path,
// index and length (certificates, data objects): the value read, and the
// entry and the file written, grown and removed together. Each kind
// supplies its entry's encoding and change marks, its directory file's
// reader and identifier allocation, and its texts.
class AbstractValueFileObject : public AbstractP15Object
{
public:
    void write(card::IChannel &channel, const P15Application *application) const override;
    void remove(card::IChannel &channel, const P15Application *application) const override;

    bool isNew() const { return m_isNew; }
    virtual qv::Buffer encode() const = 0;

protected:
    // Where the kind keeps the value and its reference.
    struct ValueReference {
        app::object::DefaultedAttribute<qv::Buffer> &path;
        app::object::OptionalAttribute<unsigned short> &index;
        app::object::OptionalAttribute<unsigned short> &length;
        const app::object::ValueAttribute &value;
    };

    // tooLargeText refuses a value above 65,535 bytes, fullText a
    // directory file without room for the entry.
    AbstractValueFileObject(const qv::Buffer &bytes, boost::shared_ptr<fs::P15File> file, bool isNew,
                            const char *tooLargeText, const char *fullText);

    // Whether the entry gives path, index and length, which reading needs.
    bool hasValueReference() const;
    // Fetches the value the entry names.
    void readValue(card::IChannel &channel, const P15Application *application) const;
    void valueWritten(const qv::Buffer &value) const;

    virtual ValueReference valueReference() const = 0;
    virtual bool isEntryChanged() const = 0;
    virtual void clearEntryChanged() const = 0;
    // Reads the directory file, so that its record matches the card.
    virtual void readDirectory(card::IChannel &channel, const card::service::IFileAccessService &files) const = 0;
    // A free value-file identifier of the object's kind.
    virtual qv::Buffer freeFileId(card::IChannel &channel, const card::service::IFileAccessService &files) const = 0;

private:
    // Rewrites the entry recorded under key, probing for room first.
    void storeEntry(card::IChannel &channel, const P15Application &application, const qv::Buffer &key) const;
    void writeNew(card::IChannel &channel, const P15Application &application, const qv::Buffer &value) const;
    void changeLength(card::IChannel &channel, const P15Application &application, const qv::Buffer &value) const;

    mutable bool m_isNew;
    const char *const m_tooLargeText;
    const char *const m_fullText;
};

} // namespace object
} // namespace pkcs15
} // namespace app

#endif
