#include "iso24727/application/CardObjectContainer.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>

#include <boost/exception/get_error_info.hpp>

#include "ISO24727_ASN1/OSSC.h"
#include "app/ApplicationException.h"
#include "app/object/ICardObjectRepository.h"
#include "app/object/IPin.h"
#include "card/CardException.h"
#include "certcodec/X509Certificate.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/Iso24727Types.h"
#include "iso24727/RaiseCode.h"
#include "iso24727/acl/AbstractAccessControlled.h"
#include "iso24727/acl/ActionCodes.h"
#include "qv/Log.h"

namespace iso24727
{
namespace application
{

namespace
{

const char *const containerLabel = "container_names";
const char *const smartCardLogon = "1.3.6.1.4.1.311.20.2.2";
const char *const noName = "an item needs a name";

// A name that a new reading of the card would not give back: none, or the
// one zero byte that stands for none.
bool isEmptyName(const qv::Buffer &name)
{
    return name.empty() || (name.size() == 1 && name[0] == 0);
}

// The label a PDU 1 record gives; none when it gives none or does not
// decode (setAttributes refuses it then).
boost::optional<std::string> recordLabel(const qv::Buffer &bytes)
{
    ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
    asn1_PKCS11_ATTRIBUTES_t *record = nullptr;
    if (context.decode(ISO24727_ASN1::pkcs11Attributes_PDU, bytes.data(), bytes.size(), record) != 0 || !record ||
        !record->label)
        return boost::none;
    return std::string(reinterpret_cast<const char *>(record->label->buf),
                       static_cast<std::size_t>(record->label->size));
}

// The text an application or card error carries: its particulars when it
// has them, else its class text.
template <class E> std::string textOf(const E &error)
{
    if (const auto *text =
            boost::get_error_info<typename std::conditional<std::is_base_of<app::ApplicationException, E>::value,
                                                            app::tag_error_text, card::tag_error_text>::type>(error))
        return *text ? std::string(*text) : std::string(error.what());
    return error.what();
}

app::object::ICardObjectRepository &repositoryOf(const boost::shared_ptr<app::IApplication> &application)
{
    auto *repository = dynamic_cast<app::object::ICardObjectRepository *>(application.get());
    if (!repository)
        ISO24727_RAISE_CAUSE(API_INTERNAL_ERROR, "application has no object repository");
    return *repository;
}

app::object::ICardObjectFactory &factoryOf(const boost::shared_ptr<app::IApplication> &application)
{
    auto *factory = dynamic_cast<app::object::ICardObjectFactory *>(application.get());
    if (!factory)
        ISO24727_RAISE_CAUSE(API_INTERNAL_ERROR, "application has no object factory");
    return *factory;
}

template <class T> T *allocated(ISO24727_ASN1::OSSC &context)
{
    T *value = context.allocate<T>();
    if (!value)
        ISO24727_ASN1::check(ISO24727_ASN1::OUT_OF_MEMORY, context);
    return value;
}

qv::Buffer octets(const OCTET_STRING_t &value)
{
    return qv::Buffer(value.buf, static_cast<std::size_t>(value.size));
}

void setOctets(ISO24727_ASN1::OSSC &context, OCTET_STRING_t *&target, const void *bytes, std::size_t length)
{
    target = allocated<OCTET_STRING_t>(context);
    ISO24727_ASN1::check(context.setOctetString(*target, bytes, length), context);
}

// The access object of one DSI: the rules of its card object.
class DSIAccessControlled : public acl::AbstractAccessControlled
{
public:
    // `creation`: what creating an item of the data set asks for, offered
    // (never required) with the write of an object without a rule of its
    // own: a value of another length may take a new file, which the card
    // guards as a creation.
    DSIAccessControlled(const boost::shared_ptr<app::object::ICardObject> &object,
                        const boost::shared_ptr<app::ISecurityCondition> &creation)
        : m_object(object)
    {
        if (creation)
            m_offered.reset(new app::OrSecurityCondition({creation, app::SecurityConditionPtr(
                                                                        new app::AlwaysSecurityCondition)}));
    }

    const std::vector<app::AccessControlRule> &getRules() const override
    {
        static const std::vector<app::AccessControlRule> none;
        return m_object ? m_object->getAccessControlRules() : none;
    }
    std::vector<int> getAllowedActions(const app::AccessControlRule &rule) const override
    {
        std::vector<int> actions;
        if (rule.accessMode & app::AccessControlRule::READ)
            actions.push_back(acl::DSIRead);
        if (rule.accessMode & app::AccessControlRule::UPDATE)
            actions.push_back(acl::DSIWrite);
        if (rule.accessMode & app::AccessControlRule::DELETE)
            actions.push_back(acl::DSIDelete);
        return actions;
    }
    boost::shared_ptr<app::ISecurityCondition> getSecurityCondition(int action) const override
    {
        switch (action) {
        case acl::DSIDelete:
            return firstConditionWithBit(getRules(), 3);
        case acl::DSIWrite: {
            const auto own = firstConditionWithBit(getRules(), 1);
            return own ? own : m_offered;
        }
        case acl::DSIRead:
            return firstConditionWithBit(getRules(), 0);
        default:
            return {};
        }
    }

private:
    boost::shared_ptr<app::object::ICardObject> m_object;
    boost::shared_ptr<app::ISecurityCondition> m_offered;
};

// The key-usage word and the extended-key-usage list from a certificate's
// value, starting from what the object holds. A value that is no
// certificate changes neither.
app::object::ICertificate::Usage usageFrom(const qv::Buffer &value,
                                           const boost::optional<app::object::ICertificate::Usage> &current)
{
    unsigned short word = 0;
    std::vector<std::string> list;
    if (current) {
        word = current->keyUsage.value_or(0);
        if (current->extKeyUsage)
            list = *current->extKeyUsage;
    }
    X509Certificate certificate;
    if (!value.empty() && certificate.SetBuffer(value.data(), static_cast<unsigned int>(value.size()), 2) == 0) {
        unsigned int mask = 0;
        if (certificate.GetKeyUsage(&mask) == 0) {
            word = 0;
            for (unsigned bit = 0; bit <= 8; ++bit)
                if (mask & (1u << bit))
                    word = static_cast<unsigned short>(word | (1u << (8 - bit)));
        }
        mask = 0;
        if (certificate.GetExtendedKeyUsage(&mask) == 0 && (mask & 0x100) &&
            std::find(list.begin(), list.end(), smartCardLogon) == list.end())
            list.push_back(smartCardLogon);
    }
    app::object::ICertificate::Usage usage;
    usage.keyUsage = word;
    usage.extKeyUsage = list;
    return usage;
}

// What a write may change on an object: put back when the card refuses the
// write, so that no later read shows what the card does not hold. Only what
// the write changed is set again: a plug-in writes what is set.
class HeldState
{
public:
    explicit HeldState(const app::object::ICardObject &object)
        : m_label(object.getLabel()), m_flags(object.getFlags())
    {
        if (const auto *dataObject = dynamic_cast<const app::object::IDataObject *>(&object)) {
            m_value = dataObject->getValue();
            m_id = dataObject->getId();
            m_applicationName = dataObject->getApplicationName();
            m_applicationOid = dataObject->getApplicationOID();
        }
        if (const auto *certificate = dynamic_cast<const app::object::ICertificate *>(&object)) {
            m_value = certificate->getValue();
            m_usage = certificate->getTrustedUsage();
        }
        if (const auto *certificate = dynamic_cast<const app::object::IX509Certificate *>(&object)) {
            m_id = certificate->getId();
            m_subject = certificate->getSubject();
            m_issuer = certificate->getIssuer();
            m_serialNumber = certificate->getSerialNumber();
        }
    }

    const boost::optional<std::string> &label() const { return m_label; }

    // `reread` fetches the value from the card, for an object whose value
    // was not read before the write; it may fail.
    void restore(app::object::ICardObject &object, const std::function<void()> &reread) const
    {
        if (m_label && object.getLabel() != m_label)
            object.setLabel(*m_label);
        if (m_flags && object.getFlags() != m_flags)
            object.setFlags(*m_flags);
        auto *dataObject = dynamic_cast<app::object::IDataObject *>(&object);
        auto *certificate = dynamic_cast<app::object::ICertificate *>(&object);
        if (dataObject) {
            if (dataObject->getId() != m_id)
                dataObject->setId(m_id);
            if (m_applicationName && dataObject->getApplicationName() != m_applicationName)
                dataObject->setApplicationName(*m_applicationName);
            if (m_applicationOid && dataObject->getApplicationOID() != m_applicationOid)
                dataObject->setApplicationOID(*m_applicationOid);
        }
        if (certificate && m_usage && !sameUsage(certificate->getTrustedUsage(), m_usage))
            certificate->setTrustedUsage(*m_usage);
        if (auto *x509 = dynamic_cast<app::object::IX509Certificate *>(&object)) {
            if (x509->getId() != m_id)
                x509->setId(m_id);
            if (m_subject && x509->getSubject() != m_subject)
                x509->setSubject(*m_subject);
            if (m_issuer && x509->getIssuer() != m_issuer)
                x509->setIssuer(*m_issuer);
            if (m_serialNumber && x509->getSerialNumber() != m_serialNumber)
                x509->setSerialNumber(*m_serialNumber);
        }
        const qv::Buffer *value =
            dataObject ? &dataObject->getValue() : certificate ? &certificate->getValue() : nullptr;
        if (!value || *value == m_value)
            return;
        if (!m_value.empty()) {
            dataObject ? dataObject->setValue(m_value) : certificate->setValue(m_value);
            return;
        }
        // An empty value set would be written as the object's value.
        try {
            reread();
        } catch (...) {
        }
    }

private:
    static bool sameUsage(const boost::optional<app::object::ICertificate::Usage> &a,
                          const boost::optional<app::object::ICertificate::Usage> &b)
    {
        return a && b && a->keyUsage == b->keyUsage && a->extKeyUsage == b->extKeyUsage;
    }

    boost::optional<std::string> m_label;
    boost::optional<unsigned char> m_flags;
    qv::Buffer m_value, m_id;
    boost::optional<std::string> m_applicationName, m_applicationOid;
    boost::optional<app::object::ICertificate::Usage> m_usage;
    boost::optional<qv::Buffer> m_subject, m_issuer, m_serialNumber;
};

} // namespace

bool CardObjectContainer::isReservedLabel(const std::string &label)
{
    return label == containerLabel;
}

const std::vector<app::AccessControlRule> &CardObjectContainer::Container::getAccessControlRules() const
{
    static const std::vector<app::AccessControlRule> none;
    return none;
}

const boost::optional<std::string> &CardObjectContainer::Container::getLabel() const
{
    static const boost::optional<std::string> none;
    return none;
}

const boost::optional<unsigned char> &CardObjectContainer::Container::getFlags() const
{
    static const boost::optional<unsigned char> none;
    return none;
}

CardObjectContainer::CardObjectContainer(const boost::shared_ptr<app::IApplication> &application, int context)
    : m_application(application), m_context(context)
{
}

CardObjectContainer::~CardObjectContainer() = default;

std::vector<CardObjectContainer::Entry>::iterator CardObjectContainer::find(const std::string &name)
{
    return std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry &entry) { return entry.name == name; });
}

std::vector<CardObjectContainer::Entry>::const_iterator CardObjectContainer::find(const std::string &name) const
{
    return std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry &entry) { return entry.name == name; });
}

void CardObjectContainer::read(card::IChannel &channel)
{
    if (!(m_context & eStructured) || !m_dataObject || !m_dataObject->getValue().empty())
        return;
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    try {
        repositoryOf(m_application).readCardObject(channel, *m_dataObject);
    } catch (const card::CardException &e) {
        ISO24727_RAISE_CAUSE(API_NAMED_ENTITY_NOT_FOUND, textOf(e));
    } catch (const app::ApplicationException &e) {
        ISO24727_RAISE_CAUSE(API_PREREQUISITE_NOT_SATISFIED, textOf(e));
    }
    const qv::Buffer &value = m_dataObject->getValue();
    if (value.empty())
        return;
    ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
    asn1_ContainerList_t *list = nullptr;
    if (context.decode(ISO24727_ASN1::containerList_PDU, value.data(), value.size(), list) != 0 || !list)
        ISO24727_RAISE_CAUSE(API_INTERNAL_ERROR, context.errorText());
    // Entries go in as one step: a name listed twice leaves the list as it was.
    std::vector<Entry> before = m_entries;
    try {
        for (int i = 0; i < list->list.count; ++i) {
            const asn1_ContainerEntry_t *entry = list->list.array[i];
            const std::string name(reinterpret_cast<const char *>(entry->name.buf),
                                   static_cast<std::size_t>(entry->name.size));
            addDSIToList(&channel, name, octets(entry->content), {}, false);
        }
    } catch (...) {
        m_entries.swap(before);
        throw;
    }
}

void CardObjectContainer::write(card::IChannel &channel)
{
    if (!(m_context & eStructured) || (!m_dataObject && m_entries.empty()))
        return;
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    try {
        if (m_entries.empty()) {
            repositoryOf(m_application).deleteCardObject(channel, *m_dataObject);
            m_dataObject.reset();
            return;
        }
        ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
        auto *list = allocated<asn1_ContainerList_t>(context);
        for (const Entry &entry : m_entries) {
            const auto *container = dynamic_cast<const Container *>(entry.object.get());
            if (!container)
                ISO24727_RAISE_CAUSE(API_INTERNAL_ERROR,
                                     "DSIs in dsiList_ must always be of type Container if context_ = eStructured");
            auto *item = allocated<asn1_ContainerEntry_t>(context);
            ISO24727_ASN1::check(context.setOctetString(item->name, entry.name.data(), entry.name.size()), context);
            ISO24727_ASN1::check(
                context.setOctetString(item->content, container->getContent().data(), container->getContent().size()),
                context);
            ISO24727_ASN1::check(context.prepend(list->list, item), context);
        }
        ISO24727_ASN1::Encoded encoded;
        ISO24727_ASN1::check(context.encode(ISO24727_ASN1::containerList_PDU, list, encoded), context);
        boost::shared_ptr<app::object::IDataObject> dataObject = m_dataObject;
        const bool created = !dataObject;
        if (created)
            dataObject = factoryOf(m_application).createDataObject(0, {});
        if (!dataObject)
            ISO24727_RAISE_CAUSE(API_INTERNAL_ERROR, "containerData object is NULL");
        // The card decides: the object keeps its old value when it refuses.
        const qv::Buffer previous = dataObject->getValue();
        dataObject->setValue(qv::Buffer(encoded.value, encoded.length));
        dataObject->setLabel(containerLabel);
        dataObject->setFlags(app::object::ICardObject::FLAG_MODIFIABLE);
        try {
            repositoryOf(m_application).writeCardObject(channel, *dataObject);
        } catch (...) {
            dataObject->setValue(previous);
            throw;
        }
        m_dataObject = dataObject;
        if (m_directory)
            m_directory->keepNames(channel, dataObject.get());
    } catch (const app::OutOfMemoryException &e) {
        ISO24727_RAISE_CARD_MEMORY(textOf(e));
    } catch (const app::ApplicationException &e) {
        ISO24727_RAISE_CAUSE(API_INTERNAL_ERROR, textOf(e));
    } catch (const card::CardException &e) {
        ISO24727_RAISE_CAUSE(API_INTERNAL_ERROR, textOf(e));
    }
}

void CardObjectContainer::setDataObject(const boost::shared_ptr<app::object::IDataObject> &dataObject,
                                        card::IChannel &channel)
{
    if (!dataObject)
        ISO24727_RAISE_CAUSE(API_INTERNAL_ERROR, "containerData object is NULL");
    m_dataObject = dataObject;
    read(channel);
}

void CardObjectContainer::clear()
{
    if (m_context & eStructured)
        m_entries.clear();
}

std::vector<std::string> CardObjectContainer::getDSIList(card::IChannel &channel, int)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    read(channel);
    std::vector<std::string> names;
    names.reserve(m_entries.size());
    for (const Entry &entry : m_entries)
        names.push_back(entry.name);
    return names;
}

std::vector<app::AccessControlRule> CardObjectContainer::newObjectRules(card::IChannel *channel) const
{
    if (!(m_context & ePrivate))
        return {};
    if (!channel)
        ISO24727_RAISE_CAUSE(API_INTERNAL_ERROR, "pChannel is NULL_PTR even if data is to be written to the card");
    qv::Buffer soId, userId;
    for (const auto &object : repositoryOf(m_application).getPins(*channel)) {
        const auto pin = boost::dynamic_pointer_cast<app::object::IPin>(object);
        if (!pin)
            ISO24727_RAISE_CAUSE(API_INTERNAL_ERROR, "authentication object must always be a pin");
        if (pin->getPinFlags() & 0x10)
            soId = pin->getId();
        else
            userId = pin->getId();
    }
    const app::SecurityConditionPtr so(new app::AuthIdSecurityCondition(soId));
    const app::SecurityConditionPtr user(new app::AuthIdSecurityCondition(userId));
    const app::SecurityConditionPtr either(new app::OrSecurityCondition({so, user}));
    return {app::AccessControlRule(app::AccessControlRule::UPDATE | app::AccessControlRule::DELETE, either),
            app::AccessControlRule(app::AccessControlRule::READ, user)};
}

void CardObjectContainer::addDSIToList(card::IChannel *channel, const std::string &name, const qv::Buffer &content,
                                       const boost::shared_ptr<app::object::ICardObject> &object, bool create)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    if (find(name) != m_entries.end())
        ISO24727_RAISE_CAUSE(API_NAME_EXISTS, "dsi exists");
    if (m_context & eStructured) {
        m_entries.push_back(Entry{name, boost::shared_ptr<app::object::ICardObject>(new Container(content))});
        return;
    }
    if (!create) {
        m_entries.push_back(Entry{name, object});
        return;
    }
    const std::vector<app::AccessControlRule> rules = newObjectRules(channel);
    boost::shared_ptr<app::object::ICardObject> made;
    if (m_context & eIsCert) {
        const auto certificate = factoryOf(m_application).createCertificate(0, rules);
        if (certificate)
            certificate->setValue(content);
        made = certificate;
    } else {
        const auto dataObject = factoryOf(m_application).createDataObject(0, rules);
        if (dataObject)
            dataObject->setValue(content);
        made = dataObject;
    }
    m_entries.push_back(Entry{name, made});
}

void CardObjectContainer::dsiCreate(card::IChannel &channel, const std::string &name,
                                    const boost::shared_ptr<app::object::ICardObject> &object,
                                    const qv::Buffer &content, bool create, int view)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    // A data object or certificate listed under no name now would be listed
    // under another after the next reading of the card; a packed entry keeps
    // its name as given.
    if (create && name.empty() && !(m_context & eStructured))
        ISO24727_RAISE_CAUSE(API_INCORRECT_PARAMETER, noName);
    read(channel);
    addDSIToList(&channel, name, content, object, create);
    if (!create)
        return;
    try {
        dsiWrite(channel, name, content, true, view);
    } catch (...) {
        const auto entry = find(name);
        if (entry != m_entries.end())
            m_entries.erase(entry);
        throw;
    }
    if (m_directory && !(m_context & (eIsCert | eStructured)))
        if (const auto made = boost::dynamic_pointer_cast<app::object::IDataObject>(find(name)->object))
            m_directory->added(made);
}

void CardObjectContainer::dsiCreate(card::IChannel &channel, const std::string &name, const qv::Buffer &content,
                                    int view)
{
    dsiCreate(channel, name, {}, content, true, view);
}

void CardObjectContainer::dsiWrite(card::IChannel &channel, const std::string &name, const qv::Buffer &content,
                                   int view)
{
    dsiWrite(channel, name, content, false, view);
}

void CardObjectContainer::dsiWrite(card::IChannel &channel, const std::string &name, const qv::Buffer &content,
                                   bool create, int view)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    read(channel);
    const auto entry = find(name);
    if (entry == m_entries.end())
        ISO24727_RAISE_CAUSE(API_NAMED_ENTITY_NOT_FOUND, "dsi not found");
    if (m_context & eStructured) {
        auto *container = dynamic_cast<Container *>(entry->object.get());
        if (!container)
            ISO24727_RAISE_CAUSE(API_INTERNAL_ERROR,
                                 "DSIs in dsiList_ must always be of type Container if context_ = eStructured");
        // The entry takes the new content only once the card has the list.
        const qv::Buffer previous = container->getContent();
        container->setContent(content);
        try {
            write(channel);
        } catch (...) {
            container->setContent(previous);
            throw;
        }
        return;
    }
    if (!entry->object)
        ISO24727_RAISE_CODE(API_COMMUNICATION_FAILURE);
    writeObject(channel, *entry->object, name, create, content, view);
}

void CardObjectContainer::writeObject(card::IChannel &channel, app::object::ICardObject &object,
                                      const std::string &name, bool create, const qv::Buffer &content, int view)
{
    const HeldState held(object);
    try {
        writeObject(channel, object, name, create, content, view, held.label());
    } catch (...) {
        // A new object goes from the list; one listed keeps what the card holds.
        if (!create)
            held.restore(object, [&] { repositoryOf(m_application).readCardObject(channel, object); });
        throw;
    }
}

void CardObjectContainer::writeObject(card::IChannel &channel, app::object::ICardObject &object,
                                      const std::string &name, bool create, const qv::Buffer &content, int view,
                                      const boost::optional<std::string> &heldLabel)
{
    // An older service takes a data object of its container list's label
    // for that list and writes over it: no user object takes the label
    // anew. One that has it already stays usable.
    const auto refuseReserved = [&](const boost::optional<std::string> &label) {
        if (!(m_context & eIsCert) && label && isReservedLabel(*label) &&
            (create || !heldLabel || !isReservedLabel(*heldLabel)))
            ISO24727_RAISE_CAUSE(API_INCORRECT_PARAMETER,
                                 "the label \"" + std::string(containerLabel) + "\" is reserved for the service");
    };
    try {
        if (view == attributeView) {
            // Before the record changes the object: a label the object did
            // not have cannot be taken back.
            refuseReserved(recordLabel(content));
            if (!setAttributes(content, object))
                ISO24727_RAISE_CAUSE(API_INCORRECT_PARAMETER, "setCertificateAttributes failed");
        } else {
            if (create) {
                object.setFlags((m_context & ePrivate)
                                    ? app::object::ICardObject::FLAG_PRIVATE | app::object::ICardObject::FLAG_MODIFIABLE
                                    : app::object::ICardObject::FLAG_MODIFIABLE);
                std::string label(name);
                for (char &c : label)
                    c = static_cast<char>(static_cast<unsigned char>(c) & 0x7F);
                object.setLabel(label);
            }
            if (m_context & eIsCert) {
                auto *certificate = dynamic_cast<app::object::IX509Certificate *>(&object);
                if (!certificate)
                    ISO24727_RAISE_CAUSE(API_INTERNAL_ERROR,
                                         "cardobject must always be of type cert if context_ = eIsCert");
                certificate->setId(qv::Buffer(name.data(), name.size()));
                certificate->setValue(content);
                certificate->setTrustedUsage(usageFrom(content, certificate->getTrustedUsage()));
            } else if (!create) {
                auto *dataObject = dynamic_cast<app::object::IDataObject *>(&object);
                if (!dataObject)
                    ISO24727_RAISE_CAUSE(API_INTERNAL_ERROR, "cardobject must always be of type data object");
                dataObject->setValue(content);
            }
        }
        // A data object keeps its name on the card: its label may change or
        // be another's, the name stays its own. One written before names
        // were kept takes the name it is listed under now, and so do the
        // others of its directory file once the object is stored (room the
        // card has goes to the write asked for first).
        auto *dataObject = (m_context & eIsCert) ? nullptr : dynamic_cast<app::object::IDataObject *>(&object);
        if (dataObject) {
            const qv::Buffer kept(name.data(), name.size());
            if (!(dataObject->getId() == kept))
                dataObject->setId(kept);
        }
        refuseReserved(object.getLabel());
        repositoryOf(m_application).writeCardObject(channel, object);
        if (dataObject && m_directory)
            m_directory->keepNames(channel, &object);
    } catch (const app::OutOfMemoryException &e) {
        ISO24727_RAISE_CARD_MEMORY(textOf(e));
    } catch (const app::ApplicationException &e) {
        ISO24727_RAISE_CAUSE(API_PREREQUISITE_NOT_SATISFIED, textOf(e));
    } catch (const card::CardException &e) {
        ISO24727_RAISE_CAUSE(API_PREREQUISITE_NOT_SATISFIED, textOf(e));
    }
}

namespace
{

void notKept(const std::string &name, const std::string &cause)
{
    qv::Log log(typeid(DataObjectDirectory), __PRETTY_FUNCTION__);
    log.error("the name of data object \"" + name + "\" is not kept yet: " + cause);
}

std::string placeName(std::size_t place)
{
    char text[24];
    std::snprintf(text, sizeof text, "%010zu", place);
    return text;
}

} // namespace

std::vector<std::string>
DataObjectDirectory::listedNames(const Objects &objects,
                                 const std::function<void(const std::string &, const std::string &)> &clash)
{
    std::vector<std::string> names(objects.size());
    std::set<std::string> privateNames, publicNames;
    const auto takes = [&](std::size_t index, bool kept) {
        const app::object::IDataObject &object = *objects[index];
        const boost::optional<unsigned char> &flags = object.getFlags();
        const qv::Buffer &id = object.getId();
        if (!flags || id.empty() == kept)
            return;
        const boost::optional<std::string> &label = object.getLabel();
        std::string name = !id.empty() ? std::string(reinterpret_cast<const char *>(id.data()), id.size())
                           : label && !label->empty() ? *label
                                                      : placeName(index + 1);
        std::set<std::string> &taken = (*flags & app::object::ICardObject::FLAG_PRIVATE) ? privateNames : publicNames;
        if (taken.count(name) != 0)
            name = placeName(index + 1);
        if (taken.count(name) != 0) {
            const std::string held = name;
            for (unsigned further = 1; taken.count(name) != 0; ++further)
                name = placeName(index + 1) + "." + std::to_string(further);
            if (clash)
                clash(held, name);
        }
        taken.insert(name);
        names[index] = name;
    };
    for (std::size_t i = 0; i < objects.size(); ++i)
        takes(i, true);
    for (std::size_t i = 0; i < objects.size(); ++i)
        takes(i, false);
    return names;
}

const std::string *CardObjectContainer::listedName(const app::object::ICardObject &object) const
{
    for (const Entry &entry : m_entries)
        if (entry.object.get() == &object)
            return &entry.name;
    return nullptr;
}

std::exception_ptr DataObjectDirectory::keep(card::IChannel &channel, const app::object::ICardObject *skipped,
                                             const std::vector<const app::object::ICardObject *> *only)
{
    std::exception_ptr first;
    for (const auto &held : m_containers) {
        const auto container = held.lock();
        if (!container)
            continue;
        for (CardObjectContainer::Entry &entry : container->m_entries) {
            auto *dataObject = dynamic_cast<app::object::IDataObject *>(entry.object.get());
            const qv::Buffer kept(entry.name.data(), entry.name.size());
            if (!dataObject || entry.object.get() == skipped || dataObject->getId() == kept ||
                (only && std::find(only->begin(), only->end(), entry.object.get()) == only->end()))
                continue;
            const qv::Buffer before = dataObject->getId();
            dataObject->setId(kept);
            // A refusal of this object's record leaves the others to try; a
            // lost channel, a reader error or the host's memory ends the
            // pass. Either way the object keeps what the card holds.
            std::exception_ptr failure;
            bool more = true;
            try {
                repositoryOf(container->m_application).writeCardObject(channel, *entry.object);
                continue;
            } catch (const app::ApplicationException &e) {
                failure = std::current_exception();
                notKept(entry.name, textOf(e));
            } catch (const card::CardException &e) {
                failure = std::current_exception();
                notKept(entry.name, textOf(e));
            } catch (const std::exception &e) {
                failure = std::current_exception();
                more = false;
                notKept(entry.name, e.what());
            } catch (...) {
                failure = std::current_exception();
                more = false;
                notKept(entry.name, "unknown failure");
            }
            dataObject->setId(before);
            if (!first)
                first = failure;
            if (!more)
                return first;
        }
    }
    return first;
}

void DataObjectDirectory::keepNames(card::IChannel &channel, const app::object::ICardObject *written)
{
    try {
        keep(channel, written, nullptr);
    } catch (...) {
        // Only the host's memory can fail the pass itself: the write asked
        // for stands, the names wait for the next one.
    }
}

std::vector<const app::object::ICardObject *>
DataObjectDirectory::movedWithout(const app::object::ICardObject &gone) const
{
    Objects rest;
    for (const auto &object : m_objects)
        if (object.get() != &gone)
            rest.push_back(object);
    const std::vector<std::string> names = listedNames(rest);
    std::vector<const app::object::ICardObject *> moved;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const std::string *now = nullptr;
        for (const auto &held : m_containers)
            if (const auto container = held.lock())
                if ((now = container->listedName(*rest[i])) != nullptr)
                    break;
        if (now && names[i] != *now && !(rest[i]->getId() == qv::Buffer(now->data(), now->size())))
            moved.push_back(rest[i].get());
    }
    return moved;
}

void DataObjectDirectory::keepNamesBeforeDelete(card::IChannel &channel, const app::object::ICardObject &object)
{
    // Each round keeps every object still moved, or stops at a failure: a
    // kept name can change what a later object would be listed under. Each
    // keeps one more at least.
    std::size_t rounds = 0;
    for (auto moved = movedWithout(object); !moved.empty(); moved = movedWithout(object)) {
        if (++rounds > m_objects.size())
            ISO24727_RAISE_CAUSE(API_INTERNAL_ERROR, "the names of data objects cannot be kept");
        const std::exception_ptr failure = keep(channel, &object, &moved);
        if (!failure)
            continue;
        try {
            std::rethrow_exception(failure);
        } catch (const app::OutOfMemoryException &e) {
            ISO24727_RAISE_CARD_MEMORY(textOf(e));
        } catch (const app::ApplicationException &e) {
            ISO24727_RAISE_CAUSE(API_PREREQUISITE_NOT_SATISFIED, textOf(e));
        } catch (const card::CardException &e) {
            ISO24727_RAISE_CAUSE(API_PROTOCOL_NOT_RECOGNIZED, textOf(e));
        }
    }
}

void DataObjectDirectory::deleted(const app::object::ICardObject &object)
{
    m_objects.erase(
        std::remove_if(m_objects.begin(), m_objects.end(),
                       [&](const boost::shared_ptr<app::object::IDataObject> &held) { return held.get() == &object; }),
        m_objects.end());
}

qv::Buffer CardObjectContainer::dsiRead(card::IChannel &channel, const std::string &name, int view)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    read(channel);
    const auto entry = find(name);
    if (entry == m_entries.end())
        ISO24727_RAISE_CAUSE(API_NAMED_ENTITY_NOT_FOUND, "dsi not found");
    if (m_context & eStructured) {
        const auto *container = dynamic_cast<const Container *>(entry->object.get());
        if (!container)
            ISO24727_RAISE_CAUSE(API_INTERNAL_ERROR,
                                 "DSIs in dsiList_ must always be of type Container if context_ = eStructured");
        return container->getContent();
    }
    if (!entry->object)
        return {};
    if (view == attributeView)
        return getAttributes(*entry->object);
    const bool certificates = (m_context & eIsCert) != 0;
    const char *const wrongKind = certificates ? "cardobject must always be of type cert if context_ = eIsCert"
                                               : "cardobject must always be of type data object";
    const char *const unread = certificates ? "could not read certificate data object" : "could not read data object";
    const auto valueOf = [&]() -> const qv::Buffer & {
        if (certificates) {
            const auto *certificate = dynamic_cast<const app::object::ICertificate *>(entry->object.get());
            if (!certificate)
                ISO24727_RAISE_CAUSE(API_INTERNAL_ERROR, wrongKind);
            return certificate->getValue();
        }
        const auto *dataObject = dynamic_cast<const app::object::IDataObject *>(entry->object.get());
        if (!dataObject)
            ISO24727_RAISE_CAUSE(API_INTERNAL_ERROR, wrongKind);
        return dataObject->getValue();
    };
    if (!valueOf().empty())
        return valueOf();
    try {
        repositoryOf(m_application).readCardObject(channel, *entry->object);
    } catch (const card::ChannelException &) {
        throw;
    } catch (const FrameworkException &) {
        throw;
    } catch (const std::exception &) {
        ISO24727_RAISE_CAUSE(API_COMMUNICATION_FAILURE, unread);
    }
    return valueOf();
}

void CardObjectContainer::dsiDelete(card::IChannel &channel, const std::string &name, int)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    read(channel);
    auto entry = find(name);
    if (entry == m_entries.end())
        ISO24727_RAISE_CAUSE(API_NAMED_ENTITY_NOT_FOUND, "dsi not found");
    if (m_context & eStructured) {
        // Put back at its place when the card keeps the old list.
        const std::size_t position = static_cast<std::size_t>(entry - m_entries.begin());
        Entry removed = *entry;
        m_entries.erase(entry);
        try {
            write(channel);
        } catch (...) {
            m_entries.insert(m_entries.begin() + static_cast<std::ptrdiff_t>(position), removed);
            throw;
        }
        return;
    }
    if (!entry->object)
        ISO24727_RAISE_CAUSE(API_COMMUNICATION_FAILURE, "could not get object");
    const auto deleted = entry->object;
    // The objects after it are at other places in the next listing, and a
    // label or name it held may go to another: those the delete would move
    // keep the names they are listed under now first, else nothing is
    // deleted.
    if (m_directory)
        m_directory->keepNamesBeforeDelete(channel, *deleted);
    try {
        repositoryOf(m_application).deleteCardObject(channel, *deleted);
    } catch (const app::OperationNotSupportedException &) {
        ISO24727_RAISE_CAUSE(API_PROTOCOL_NOT_RECOGNIZED, "not supported");
    } catch (const app::OutOfMemoryException &e) {
        ISO24727_RAISE_CARD_MEMORY(textOf(e));
    } catch (const app::ApplicationException &e) {
        ISO24727_RAISE_CAUSE(API_PREREQUISITE_NOT_SATISFIED, textOf(e));
    } catch (const card::CardException &e) {
        ISO24727_RAISE_CAUSE(API_PROTOCOL_NOT_RECOGNIZED, textOf(e));
    }
    m_entries.erase(find(name));
    if (m_directory) {
        m_directory->deleted(*deleted);
        m_directory->keepNames(channel, deleted.get());
    }
}

std::string CardObjectContainer::dsiFindValue(card::IChannel &channel, const qv::Buffer &value)
{
    read(channel);
    for (const Entry &entry : m_entries) {
        const qv::Buffer *held = nullptr;
        if (m_context & eStructured) {
            if (const auto *container = dynamic_cast<const Container *>(entry.object.get()))
                held = &container->getContent();
        } else if (m_context & eIsCert) {
            if (const auto *certificate = dynamic_cast<const app::object::ICertificate *>(entry.object.get()))
                held = &certificate->getValue();
        } else if (const auto *dataObject = dynamic_cast<const app::object::IDataObject *>(entry.object.get())) {
            held = &dataObject->getValue();
        }
        if (held && *held == value)
            return entry.name;
    }
    ISO24727_RAISE_CAUSE(API_NAMED_ENTITY_NOT_FOUND, "dsi not found");
}

qv::Buffer CardObjectContainer::getAttributes(const app::object::ICardObject &object) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
    try {
        auto *record = allocated<asn1_PKCS11_ATTRIBUTES_t>(context);
        if (const auto &flags = object.getFlags()) {
            record->Private = allocated<BOOLEAN_t>(context);
            *record->Private = (*flags & app::object::ICardObject::FLAG_PRIVATE) ? 1 : 0;
            record->modifiable = allocated<BOOLEAN_t>(context);
            *record->modifiable = (*flags & app::object::ICardObject::FLAG_MODIFIABLE) ? 1 : 0;
        }
        if (const auto &label = object.getLabel())
            setOctets(context, record->label, label->data(), label->size());
        if (const auto *certificate = dynamic_cast<const app::object::IX509Certificate *>(&object)) {
            setOctets(context, record->id, certificate->getId().data(), certificate->getId().size());
            record->certificateType = allocated<long>(context);
            *record->certificateType = ISO24727_ASN1::certificateType_CKC_X_509;
            if (const auto &subject = certificate->getSubject())
                setOctets(context, record->subject, subject->data(), subject->size());
            if (const auto &issuer = certificate->getIssuer())
                setOctets(context, record->issuer, issuer->data(), issuer->size());
            if (const auto &serial = certificate->getSerialNumber())
                setOctets(context, record->serialNumber, serial->data(), serial->size());
        }
        if (const auto *dataObject = dynamic_cast<const app::object::IDataObject *>(&object)) {
            if (const auto &name = dataObject->getApplicationName())
                setOctets(context, record->application, name->data(), name->size());
            // An identifier the codec cannot take stays out: what the card
            // holds is still read.
            if (const auto &oid = dataObject->getApplicationOID()) {
                record->objectId = allocated<OBJECT_IDENTIFIER_t>(context);
                if (context.setObjectIdentifier(*record->objectId, oid->c_str()) != 0)
                    record->objectId = nullptr;
            }
        }
        ISO24727_ASN1::Encoded encoded;
        ISO24727_ASN1::check(context.encode(ISO24727_ASN1::pkcs11Attributes_PDU, record, encoded), context);
        return qv::Buffer(encoded.value, encoded.length);
    } catch (const ISO24727_ASN1::OSSException &e) {
        ISO24727_RAISE_CAUSE(API_INCORRECT_PARAMETER, e.what());
    }
}

bool CardObjectContainer::setAttributes(const qv::Buffer &bytes, app::object::ICardObject &object) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
    asn1_PKCS11_ATTRIBUTES_t *record = nullptr;
    if (context.decode(ISO24727_ASN1::pkcs11Attributes_PDU, bytes.data(), bytes.size(), record) != 0)
        ISO24727_RAISE_CAUSE(API_INCORRECT_PARAMETER, context.errorText());
    if (!record) {
        log.trace("pkcs11Attributes == NULL (pkcs11Attributes_PDU.decode() failed)");
        return false;
    }
    auto *certificate = dynamic_cast<app::object::IX509Certificate *>(&object);
    // Every refusal comes before the first change.
    if (certificate) {
        if (record->certificateType && *record->certificateType != ISO24727_ASN1::certificateType_CKC_X_509) {
            log.trace("certificateType != certificateType_CKC_X_509");
            return false;
        }
        if (record->startDate)
            ISO24727_RAISE_CAUSE(API_INCORRECT_PARAMETER, "attribute start date is not supported by PKCS#15");
        if (record->endDate)
            ISO24727_RAISE_CODE(API_INCORRECT_PARAMETER);
        // The identifier is the name a new reading lists the certificate
        // under: none would read as another.
        if (record->id && isEmptyName(octets(*record->id)))
            ISO24727_RAISE_CAUSE(API_INCORRECT_PARAMETER, noName);
    }
    auto *dataObject = dynamic_cast<app::object::IDataObject *>(&object);
    // The card keeps the identifier as dotted text; an empty one means none.
    std::string applicationOid;
    if (dataObject && record->objectId && record->objectId->size > 0) {
        applicationOid = ISO24727_ASN1::OSSC::objectIdentifierText(*record->objectId);
        if (applicationOid.empty())
            ISO24727_RAISE_CAUSE(API_INCORRECT_PARAMETER, "attribute object identifier is not an OBJECT IDENTIFIER");
    }
    if (record->Private || record->modifiable) {
        unsigned char flags = object.getFlags().value_or(0);
        if (record->Private)
            flags = static_cast<unsigned char>(*record->Private ? flags | app::object::ICardObject::FLAG_PRIVATE
                                                                : flags & ~app::object::ICardObject::FLAG_PRIVATE);
        if (record->modifiable)
            flags =
                static_cast<unsigned char>(*record->modifiable ? flags | app::object::ICardObject::FLAG_MODIFIABLE
                                                               : flags & ~app::object::ICardObject::FLAG_MODIFIABLE);
        object.setFlags(flags);
    }
    if (record->label)
        object.setLabel(std::string(reinterpret_cast<const char *>(record->label->buf),
                                    static_cast<std::size_t>(record->label->size)));
    if (certificate) {
        if (record->id)
            certificate->setId(octets(*record->id));
        if (record->subject)
            certificate->setSubject(octets(*record->subject));
        if (record->issuer)
            certificate->setIssuer(octets(*record->issuer));
        if (record->serialNumber)
            certificate->setSerialNumber(octets(*record->serialNumber));
    }
    if (dataObject) {
        if (record->application)
            dataObject->setApplicationName(record->application->size > 0
                                               ? std::string(reinterpret_cast<const char *>(record->application->buf),
                                                             static_cast<std::size_t>(record->application->size))
                                               : std::string());
        if (!applicationOid.empty())
            dataObject->setApplicationOID(applicationOid);
    }
    return true;
}

boost::shared_ptr<app::object::ICertificate> CardObjectContainer::getCertificate(const std::string &name) const
{
    if (!(m_context & eIsCert))
        return {};
    const auto entry = find(name);
    if (entry == m_entries.end())
        ISO24727_RAISE_CODE(API_NAMED_ENTITY_NOT_FOUND);
    return boost::dynamic_pointer_cast<app::object::ICertificate>(entry->object);
}

boost::shared_ptr<acl::IAccessControlled> CardObjectContainer::getDSIAccessControlled(const std::string &name) const
{
    const auto entry = find(name);
    if (entry == m_entries.end())
        ISO24727_RAISE_CODE(API_NAMED_ENTITY_NOT_FOUND);
    const bool dataObjects = !(m_context & (eIsCert | eStructured));
    return boost::shared_ptr<acl::IAccessControlled>(
        new DSIAccessControlled(entry->object, dataObjects ? getSecurityCondition(acl::DSICreate) : nullptr));
}

const std::vector<app::AccessControlRule> &CardObjectContainer::getRules() const
{
    return m_application->getAccessControlRules();
}

boost::shared_ptr<app::ISecurityCondition> CardObjectContainer::getSecurityCondition(int action) const
{
    if (action != acl::DSICreate)
        return {};
    const unsigned bit = (m_context & ePrivate) ? 6 : 5;
    for (const auto &rule : getRules())
        if (rule.accessMode & (1u << bit))
            return rule.condition;
    return {};
}

} // namespace application
} // namespace iso24727
