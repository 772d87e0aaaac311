#ifndef ISO24727_APPLICATION_CARDOBJECTCONTAINER_H
#define ISO24727_APPLICATION_CARDOBJECTCONTAINER_H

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
    void add(const boost::shared_ptr<CardObjectContainer> &container) { m_containers.push_back(container); }
    // Writes the kept names still missing, `written` aside (the write under
    // way stores its own). A refused write leaves its object as the card
    // holds it, to be tried at the next write.
    void keepNames(card::IChannel &channel, const app::object::ICardObject *written);

private:
    std::vector<boost::weak_ptr<CardObjectContainer>> m_containers;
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
    void writeObject(card::IChannel &channel, app::object::ICardObject &object, const std::string &name, bool create,
                     const qv::Buffer &content, int view);
    void writeObject(card::IChannel &channel, app::object::ICardObject &object, const std::string &name, bool create,
                     const qv::Buffer &content, int view, const boost::optional<std::string> &heldLabel);
    void keepNames(card::IChannel &channel, const app::object::ICardObject *written);

    const boost::shared_ptr<app::IApplication> m_application;
    const int m_context;
    std::vector<Entry> m_entries;
    boost::shared_ptr<app::object::IDataObject> m_dataObject;
    boost::shared_ptr<DataObjectDirectory> m_directory;
};

} // namespace application
} // namespace iso24727

#endif
