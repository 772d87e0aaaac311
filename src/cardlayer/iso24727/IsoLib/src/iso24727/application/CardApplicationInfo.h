#ifndef ISO24727_APPLICATION_CARDAPPLICATIONINFO_H
#define ISO24727_APPLICATION_CARDAPPLICATIONINFO_H

#include <boost/shared_ptr.hpp>

#include "app/IApplication.h"
#include "app/object/IApplicationInfo.h"
#include "iso24727/application/ICardApplicationInfo.h"

namespace card
{
class IChannel;
}

namespace iso24727
{
namespace application
{

// The information record over a plug-in's application-information object:
// getters read it at call time, setters change it in memory only; write
// stores it on the card.
class QV_VISIBLE CardApplicationInfo : public ICardApplicationInfo
{
public:
    explicit CardApplicationInfo(const boost::shared_ptr<app::object::IApplicationInfo> &info);

    boost::optional<std::int32_t> getVersion() const override;
    boost::optional<std::string> getSerialNumber() const override;
    boost::optional<std::string> getManufacturer() const override;
    boost::optional<std::uint8_t> getFlags() const override;
    boost::optional<std::vector<std::string>> getAlgorithms() const override;
    boost::optional<std::string> getIssuerId() const override;
    boost::optional<std::string> getHolderId() const override;
    boost::optional<std::string> getPreferredLanguage() const override;
    boost::optional<std::string> getName() const override;
    boost::optional<std::string> getLabel() const override;

    void setSerialNumber(const std::string &value) override;
    void setManufacturer(const std::string &value) override;
    void setFlags(std::uint8_t value) override;
    void setIssuerId(const std::string &value) override;
    void setHolderId(const std::string &value) override;
    void setPreferredLanguage(const std::string &value) override;
    void setName(const std::string &value) override;

    // Stores the information object through the application's repository;
    // plug-in and card failures become FrameworkExceptions (7 or 20).
    void write(card::IChannel &channel, const boost::shared_ptr<app::IApplication> &application) const;

    const boost::shared_ptr<app::object::IApplicationInfo> &getObject() const { return m_info; }

private:
    boost::shared_ptr<app::object::IApplicationInfo> m_info;
};

} // namespace application
} // namespace iso24727

#endif
