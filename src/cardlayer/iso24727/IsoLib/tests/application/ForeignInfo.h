/*
 * Holds an application's information record as plain values in memory, so that a test can hand a
 * record of its own making to code that takes the interface. The setters write the public members
 * and the getters return them, with no check, no card access and no lock. A value nobody has set
 * reads as none, so an absent field stays distinct from an empty one.
 */
#ifndef ISOLIB_TESTS_FOREIGNINFO_H
#define ISOLIB_TESTS_FOREIGNINFO_H

#include "iso24727/application/ICardApplicationInfo.h"

namespace iso24727
{
namespace application
{
namespace detail
{

// An information record of another kind than the application's own:
// chosen values, changeable in memory.
class ForeignInfo : public ICardApplicationInfo
{
public:
    boost::optional<std::int32_t> getVersion() const override { return version; }
    boost::optional<std::string> getSerialNumber() const override { return serialNumber; }
    boost::optional<std::string> getManufacturer() const override { return manufacturer; }
    boost::optional<std::uint8_t> getFlags() const override { return flags; }
    // No member stands behind this getter: it answers none whatever else the test sets.
    boost::optional<std::vector<std::string>> getAlgorithms() const override { return boost::none; }
    boost::optional<std::string> getIssuerId() const override { return issuerId; }
    boost::optional<std::string> getHolderId() const override { return holderId; }
    boost::optional<std::string> getPreferredLanguage() const override { return preferredLanguage; }
    boost::optional<std::string> getName() const override { return name; }
    boost::optional<std::string> getLabel() const override { return label; }
    void setSerialNumber(const std::string &value) override { serialNumber = value; }
    void setManufacturer(const std::string &value) override { manufacturer = value; }
    // A setter can only put a value in: setFlags(0) leaves a present 0, and going back to none
    // takes an assignment to the member.
    void setFlags(std::uint8_t value) override { flags = value; }
    void setIssuerId(const std::string &value) override { issuerId = value; }
    void setHolderId(const std::string &value) override { holderId = value; }
    void setPreferredLanguage(const std::string &value) override { preferredLanguage = value; }
    void setName(const std::string &value) override { name = value; }

    // Version and label have no setter in this class, so a test assigns these members directly.
    boost::optional<std::int32_t> version;
    boost::optional<std::string> serialNumber, manufacturer, issuerId, holderId, preferredLanguage, name, label;
    boost::optional<std::uint8_t> flags;
};

} // namespace detail
} // namespace application
} // namespace iso24727

#endif
