#ifndef ISO24727_APPLICATION_ICARDAPPLICATIONINFO_H
#define ISO24727_APPLICATION_ICARDAPPLICATIONINFO_H

#include <cstdint>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "qv/Visibility.h"

namespace iso24727
{
namespace application
{

// The information record of a card application. Every getter is empty when
// the application does not know the value; a fixed record ignores setters.
class QV_VISIBLE ICardApplicationInfo
{
public:
    virtual ~ICardApplicationInfo() = default;

    virtual boost::optional<std::int32_t> getVersion() const = 0;
    virtual boost::optional<std::string> getSerialNumber() const = 0;
    virtual boost::optional<std::string> getManufacturer() const = 0;
    // Only the low four bits are used.
    virtual boost::optional<std::uint8_t> getFlags() const = 0;
    virtual boost::optional<std::vector<std::string>> getAlgorithms() const = 0;
    virtual boost::optional<std::string> getIssuerId() const = 0;
    virtual boost::optional<std::string> getHolderId() const = 0;
    virtual boost::optional<std::string> getPreferredLanguage() const = 0;
    virtual boost::optional<std::string> getName() const = 0;
    virtual boost::optional<std::string> getLabel() const = 0;

    virtual void setSerialNumber(const std::string &value) = 0;
    virtual void setManufacturer(const std::string &value) = 0;
    virtual void setFlags(std::uint8_t value) = 0;
    virtual void setIssuerId(const std::string &value) = 0;
    virtual void setHolderId(const std::string &value) = 0;
    virtual void setPreferredLanguage(const std::string &value) = 0;
    virtual void setName(const std::string &value) = 0;
};

} // namespace application
} // namespace iso24727

#endif
