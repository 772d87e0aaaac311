#include "iso24727/application/CardApplicationInfo.h"

#include <boost/exception/diagnostic_information.hpp>

#include "app/ApplicationException.h"
#include "app/object/ICardObjectRepository.h"
#include "card/CardException.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/Iso24727Types.h"

namespace iso24727
{
namespace application
{

namespace
{
const std::uint8_t flagMask = 0x0F;
}

CardApplicationInfo::CardApplicationInfo(const boost::shared_ptr<app::object::IApplicationInfo> &info) : m_info(info) {}

boost::optional<std::int32_t> CardApplicationInfo::getVersion() const
{
    if (!m_info)
        return boost::none;
    return m_info->getVersion();
}

boost::optional<std::string> CardApplicationInfo::getSerialNumber() const
{
    if (!m_info)
        return boost::none;
    return m_info->getSerialNumber();
}

boost::optional<std::string> CardApplicationInfo::getManufacturer() const
{
    if (!m_info)
        return boost::none;
    return m_info->getManufacturerId();
}

boost::optional<std::uint8_t> CardApplicationInfo::getFlags() const
{
    if (!m_info)
        return boost::none;
    return static_cast<std::uint8_t>(m_info->getTokenFlags() & flagMask);
}

boost::optional<std::vector<std::string>> CardApplicationInfo::getAlgorithms() const
{
    if (!m_info)
        return boost::none;
    return m_info->getSupportedAlgorithms();
}

boost::optional<std::string> CardApplicationInfo::getIssuerId() const
{
    if (!m_info)
        return boost::none;
    return m_info->getIssuerId();
}

boost::optional<std::string> CardApplicationInfo::getHolderId() const
{
    if (!m_info)
        return boost::none;
    return m_info->getHolderId();
}

boost::optional<std::string> CardApplicationInfo::getPreferredLanguage() const
{
    if (!m_info)
        return boost::none;
    return m_info->getPreferredLanguage();
}

boost::optional<std::string> CardApplicationInfo::getName() const
{
    if (!m_info)
        return boost::none;
    return static_cast<const app::object::ICardObject &>(*m_info).getLabel();
}

boost::optional<std::string> CardApplicationInfo::getLabel() const
{
    if (!m_info)
        return boost::none;
    return m_info->getApplicationLabel();
}

void CardApplicationInfo::setSerialNumber(const std::string &value)
{
    if (!m_info)
        return;
    m_info->setSerialNumber(value);
}

void CardApplicationInfo::setManufacturer(const std::string &value)
{
    if (!m_info)
        return;
    m_info->setManufacturerId(value);
}

void CardApplicationInfo::setFlags(std::uint8_t value)
{
    if (!m_info)
        return;
    m_info->setTokenFlags(static_cast<unsigned char>(value & flagMask));
}

void CardApplicationInfo::setIssuerId(const std::string &value)
{
    if (!m_info)
        return;
    m_info->setIssuerId(value);
}

void CardApplicationInfo::setHolderId(const std::string &value)
{
    if (!m_info)
        return;
    m_info->setHolderId(value);
}

void CardApplicationInfo::setPreferredLanguage(const std::string &value)
{
    if (!m_info)
        return;
    m_info->setPreferredLanguage(value);
}

void CardApplicationInfo::setName(const std::string &value)
{
    if (!m_info)
        return;
    static_cast<app::object::ICardObject &>(*m_info).setLabel(value);
}

void CardApplicationInfo::write(card::IChannel &channel, const boost::shared_ptr<app::IApplication> &application) const
{
    if (!m_info)
        ISO24727_RAISE(FrameworkException(API_INTERNAL_ERROR)
                       << tag_cause("the application has no information object"));
    auto &repository = dynamic_cast<app::object::ICardObjectRepository &>(*application);
    try {
        repository.writeCardObject(channel, *m_info);
    } catch (const app::OutOfMemoryException &e) {
        ISO24727_RAISE(FrameworkException(API_INSUFFICIENT_RESOURCES)
                       << tag_cause(boost::diagnostic_information(e)) << tag_card_memory(true));
    } catch (const app::ApplicationException &e) {
        ISO24727_RAISE(FrameworkException(API_INTERNAL_ERROR) << tag_cause(boost::diagnostic_information(e)));
    } catch (const card::CardException &e) {
        ISO24727_RAISE(FrameworkException(API_INTERNAL_ERROR) << tag_cause(boost::diagnostic_information(e)));
    }
}

} // namespace application
} // namespace iso24727
