#ifndef APP_OBJECT_IAPPLICATIONINFO_H
#define APP_OBJECT_IAPPLICATIONINFO_H

#include <cstdint>
#include <string>
#include <vector>

#include "app/object/ICardObject.h"

namespace app
{
namespace object
{

// The application's token information. Its card-object label is the
// application's name; the application label and the algorithm list have no
// setter.
class QV_VISIBLE IApplicationInfo : public virtual ICardObject
{
public:
    virtual std::int32_t getVersion() const = 0;
    virtual const boost::optional<std::string> &getApplicationLabel() const = 0;
    virtual const std::string &getSerialNumber() const = 0;
    virtual const boost::optional<std::string> &getManufacturerId() const = 0;
    // Four bits used: 0x8 readonly, 0x4 loginRequired, 0x2 prnGeneration,
    // 0x1 eidCompliant.
    virtual unsigned char getTokenFlags() const = 0;
    virtual const boost::optional<std::vector<std::string>> &getSupportedAlgorithms() const = 0;
    virtual const boost::optional<std::string> &getIssuerId() const = 0;
    virtual const boost::optional<std::string> &getHolderId() const = 0;
    virtual const boost::optional<std::string> &getPreferredLanguage() const = 0;
    virtual const boost::optional<Date> &getLastUpdate() const = 0;
    virtual void setVersion(std::int32_t version) = 0;
    virtual void setSerialNumber(const std::string &serialNumber) = 0;
    virtual void setManufacturerId(const std::string &manufacturerId) = 0;
    virtual void setTokenFlags(unsigned char flags) = 0;
    virtual void setIssuerId(const std::string &issuerId) = 0;
    virtual void setHolderId(const std::string &holderId) = 0;
    virtual void setPreferredLanguage(const std::string &language) = 0;
    virtual void setLastUpdate(const Date &date) = 0;
};

} // namespace object
} // namespace app

#endif
