#ifndef APP_OBJECT_ABSTRACTAPPLICATIONINFO_H
#define APP_OBJECT_ABSTRACTAPPLICATIONINFO_H

#include <string>
#include <vector>

#include "app/object/AbstractCardObject.h"
#include "app/object/IApplicationInfo.h"

namespace app
{
namespace object
{

// The token information in memory with its changed marks; the
// application's class reads and writes it on the card.
class QV_VISIBLE AbstractApplicationInfo : public AbstractCardObject, public virtual IApplicationInfo
{
public:
    ~AbstractApplicationInfo() override = default;

    std::int32_t getVersion() const override { return m_version.get(); }
    const boost::optional<std::string> &getApplicationLabel() const override { return m_applicationLabel.get(); }
    const std::string &getSerialNumber() const override { return m_serialNumber.get(); }
    const boost::optional<std::string> &getManufacturerId() const override { return m_manufacturerId.get(); }
    unsigned char getTokenFlags() const override { return m_tokenFlags.get(); }
    const boost::optional<std::vector<std::string>> &getSupportedAlgorithms() const override
    {
        return m_supportedAlgorithms.get();
    }
    const boost::optional<std::string> &getIssuerId() const override { return m_issuerId.get(); }
    const boost::optional<std::string> &getHolderId() const override { return m_holderId.get(); }
    const boost::optional<std::string> &getPreferredLanguage() const override { return m_preferredLanguage.get(); }
    const boost::optional<Date> &getLastUpdate() const override { return m_lastUpdate.get(); }

    void setVersion(std::int32_t version) override { m_version.set(version); }
    void setSerialNumber(const std::string &serialNumber) override { m_serialNumber.set(serialNumber); }
    void setManufacturerId(const std::string &manufacturerId) override { m_manufacturerId.set(manufacturerId); }
    void setTokenFlags(unsigned char flags) override { m_tokenFlags.set(flags); }
    void setIssuerId(const std::string &issuerId) override { m_issuerId.set(issuerId); }
    void setHolderId(const std::string &holderId) override { m_holderId.set(holderId); }
    void setPreferredLanguage(const std::string &language) override { m_preferredLanguage.set(language); }
    void setLastUpdate(const Date &date) override { m_lastUpdate.set(date); }

protected:
    AbstractApplicationInfo() = default;

    DefaultedAttribute<std::int32_t> m_version{0};
    DefaultedAttribute<std::string> m_serialNumber;
    OptionalAttribute<std::string> m_manufacturerId;
    DefaultedAttribute<unsigned char> m_tokenFlags{0};
    OptionalAttribute<std::string> m_issuerId;
    OptionalAttribute<std::string> m_holderId;
    OptionalAttribute<std::string> m_preferredLanguage;
    OptionalAttribute<Date> m_lastUpdate;
    OptionalAttribute<std::string> m_applicationLabel;
    OptionalAttribute<std::vector<std::string>> m_supportedAlgorithms;
};

} // namespace object
} // namespace app

#endif
