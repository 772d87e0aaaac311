#ifndef ISO24727_APPLICATION_CARDOBJECTCONTAINER_H
#define ISO24727_APPLICATION_CARDOBJECTCONTAINER_H

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "app/IApplication.h"
#include "app/object/ICertificate.h"
#include "app/object/IDataObject.h"
#include "iso24727/acl/IAccessControlled.h"
#include "qv/Buffer.h"
#include "qv/Visibility.h"

namespace card
{
class IChannel;
}

namespace iso24727
{
namespace application
{

class CardObjectContainer;

// The data sets of the data objects of one directory file. Its first write
// gives each object without a kept name (written before names were kept)
// the name it is listed under, so that every later reading lists it under
// that name again, whatever else comes and goes.
class QV_VISIBLE DataObjectDirectory
{
public:
    using Objects = std::vector<boost::shared_ptr<app::object::IDataObject>>;

    // The objects of the file in card order, the service's own store left
    // out; a new object's record goes after them.
    explicit DataObjectDirectory(const Objects &objects = Objects()) : m_objects(objects) {}

    // The names a reading of the card lists the objects under, given in
    // card order as above: the name an object keeps on the card, else its
    // label, else its place (0000000003). Kept names are taken first; a
    // label or a place only where it is free in the object's data set,
    // else the place with a further number that nothing holds
    // (0000000003.1), so that no object is left out because of another's
    // name. An object without flags counts for the places but is listed
    // nowhere: its name is empty. `clash` hears of each object listed under
    // a further number (the name it could not have, the one it has).
    static std::vector<std::string>
    listedNames(const Objects &objects,
                const std::function<void(const std::string &, const std::string &)> &clash = nullptr);

    void add(const boost::shared_ptr<CardObjectContainer> &container) { m_containers.push_back(container); }
    // A new object stored: its record follows the others.
    void added(const boost::shared_ptr<app::object::IDataObject> &object) { m_objects.push_back(object); }
    // Writes the kept names still missing, `written` aside (the write under
    // way stores its own). Never fails: a refused write leaves its object
    // as the card holds it, to be tried at the next write; a lost channel,
    // a reader error or anything else ends the pass there.
    void keepNames(card::IChannel &channel, const app::object::ICardObject *written);
    // Before `object` is deleted: the objects its absence would list under
    // other names at the next reading (its place, a label or a name it
    // held) keep the names they are listed under now. Raises what kept one
    // of them from it; nothing is to be deleted then.
    void keepNamesBeforeDelete(card::IChannel &channel, const app::object::ICardObject &object);
    // The object's record has left the card.
    void deleted(const app::object::ICardObject &object);

private:
    // Tries the objects without their kept name, `skipped` aside and only
    // those of `only` when given; the first failure, if any.
    std::exception_ptr keep(card::IChannel &channel, const app::object::ICardObject *skipped,
                            const std::vector<const app::object::ICardObject *> *only);
    // The objects without a kept name that a reading without `gone` would
    // list under another name than now.
    std::vector<const app::object::ICardObject *> movedWithout(const app::object::ICardObject &gone) const;

    std::vector<boost::weak_ptr<CardObjectContainer>> m_containers;
    Objects m_objects;
};

// The items (DSIs) of one data set, mapped onto the certificates or data
// objects of an application-plug-in application, or packed as entries into
// one data object. The list lives in memory; the card is read lazily and
// written through the application's repository. No lock of its own: it is
// used under the calling connection's card transaction.
class QV_VISIBLE CardObjectContainer
{
public:
    enum Context : int { eIsData = 0x001, eIsCert = 0x002, eStructured = 0x100, ePrivate = 0x200 };
    // The view argument that selects the attribute record (PDU 1); any
    // other value selects the content.
    enum : int { attributeView = 32, contentView = -1 };

    // One packed entry: only its content, wiped when it goes.
    class QV_VISIBLE Container : public app::object::ICardObject
    {
    public:
        explicit Container(const qv::Buffer &content) : m_content(content) {}
        ~Container() override = default;
        const std::vector<app::AccessControlRule> &getAccessControlRules() const override;
        void setLabel(const std::string &) override {}
        const boost::optional<std::string> &getLabel() const override;
        void setFlags(const unsigned char &) override {}
        const boost::optional<unsigned char> &getFlags() const override;
        const qv::Buffer &getContent() const { return m_content; }
        void setContent(const qv::Buffer &content) { m_content = content; }

    private:
        qv::Buffer m_content;
    };

    CardObjectContainer(const boost::shared_ptr<app::IApplication> &application, int context);
    ~CardObjectContainer();

    // The label of the service's own container list, which older services
    // take any data object of for theirs: no caller's data object is given
    // it (API_INCORRECT_PARAMETER), neither by a DSI's name when created nor
    // by its record; an object that has it already is read, written and
    // deleted as any other.
    static bool isReservedLabel(const std::string &label);
    CardObjectContainer(const CardObjectContainer &) = delete;
    CardObjectContainer &operator=(const CardObjectContainer &) = delete;

    int getContext() const { return m_context; }
    // The directory file whose writes this container's writes are.
    void setDirectory(const boost::shared_ptr<DataObjectDirectory> &directory) { m_directory = directory; }
    const boost::shared_ptr<app::IApplication> &getApplication() const { return m_application; }

    // Packed containers only: load the entries once, store them all.
    void read(card::IChannel &channel);
    void write(card::IChannel &channel);
    void setDataObject(const boost::shared_ptr<app::object::IDataObject> &dataObject, card::IChannel &channel);
    bool hasDataObject() const { return static_cast<bool>(m_dataObject); }
    void releaseDataObject() { m_dataObject.reset(); }
    // Packed containers only: forgets every entry; the card is not touched.
    void clear();

    std::vector<std::string> getDSIList(card::IChannel &channel, int view);
    // channel may be null when nothing is to be created.
    void addDSIToList(card::IChannel *channel, const std::string &name, const qv::Buffer &content,
                      const boost::shared_ptr<app::object::ICardObject> &object, bool create);
    void dsiCreate(card::IChannel &channel, const std::string &name,
                   const boost::shared_ptr<app::object::ICardObject> &object, const qv::Buffer &content, bool create,
                   int view);
    void dsiCreate(card::IChannel &channel, const std::string &name, const qv::Buffer &content, int view);
    void dsiWrite(card::IChannel &channel, const std::string &name, const qv::Buffer &content, bool create, int view);
    void dsiWrite(card::IChannel &channel, const std::string &name, const qv::Buffer &content, int view);
    qv::Buffer dsiRead(card::IChannel &channel, const std::string &name, int view);
    void dsiDelete(card::IChannel &channel, const std::string &name, int view);
    // The name of the first DSI whose value equals the bytes; code 10 when
    // none does.
    std::string dsiFindValue(card::IChannel &channel, const qv::Buffer &value);

    // The object's PKCS#11 attribute record (PDU 1).
    qv::Buffer getAttributes(const app::object::ICardObject &object) const;
    // Applies a record; the whole record is checked before anything
    // changes, and absent fields leave the object as it is. False when the
    // record is refused without a code.
    bool setAttributes(const qv::Buffer &record, app::object::ICardObject &object) const;

    // Empty for a container of other objects than certificates.
    boost::shared_ptr<app::object::ICertificate> getCertificate(const std::string &name) const;
    boost::shared_ptr<acl::IAccessControlled> getDSIAccessControlled(const std::string &name) const;
    // The application's rules, and the condition that guards DSICreate on
    // the container's data set.
    const std::vector<app::AccessControlRule> &getRules() const;
    boost::shared_ptr<app::ISecurityCondition> getSecurityCondition(int action) const;

private:
    friend class DataObjectDirectory;
    struct Entry {
        std::string name;
        boost::shared_ptr<app::object::ICardObject> object;
    };

    std::vector<Entry>::iterator find(const std::string &name);
    std::vector<Entry>::const_iterator find(const std::string &name) const;
    std::vector<app::AccessControlRule> newObjectRules(card::IChannel *channel) const;
    // The name the object is listed under here; null when it is not.
    const std::string *listedName(const app::object::ICardObject &object) const;
    void writeObject(card::IChannel &channel, app::object::ICardObject &object, const std::string &name, bool create,
                     const qv::Buffer &content, int view);
    void writeObject(card::IChannel &channel, app::object::ICardObject &object, const std::string &name, bool create,
                     const qv::Buffer &content, int view, const boost::optional<std::string> &heldLabel);

    const boost::shared_ptr<app::IApplication> m_application;
    const int m_context;
    std::vector<Entry> m_entries;
    boost::shared_ptr<app::object::IDataObject> m_dataObject;
    boost::shared_ptr<DataObjectDirectory> m_directory;
};

} // namespace application
} // namespace iso24727

#endif
