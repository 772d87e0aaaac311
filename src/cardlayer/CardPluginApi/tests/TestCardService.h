#ifndef CARD_TESTING_TESTCARDSERVICE_H
#define CARD_TESTING_TESTCARDSERVICE_H

#include <initializer_list>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "card/BaseInterface.h"
#include "card/ICard.h"
#include "card/InterfaceNames.h"
#include "card/service/IAppletManagementService.h"

namespace card
{
namespace testing
{

// A card service in the shape every card family uses: the look-up base,
// the card, one further service and the shared-from-this link.
class TestCardService : public BaseInterface,
                        public ICard,
                        public service::IAppletManagementService,
                        public boost::enable_shared_from_this<TestCardService>
{
public:
    explicit TestCardService(std::initializer_list<const char *> names = {interfaces::CARD,
                                                                          interfaces::APPLET_MANAGEMENT_SERVICE})
    {
        for (const char *name : names)
            registerInterface(name);
    }

    boost::shared_ptr<IBaseInterface> getSelf() override { return shared_from_this(); }
    boost::shared_ptr<const IBaseInterface> getSelf() const override { return shared_from_this(); }

    boost::shared_ptr<ICardChannel> openChannel(boost::shared_ptr<IChannel>, ChannelType) override { return {}; }
    void selectApplication(IChannel &, const std::string &) const override {}
    const qv::Buffer &getATR() const override { return atr; }
    const std::string getOperatingSystem() const override { return "unknown"; }
    const std::string getName() const override { return "test card"; }
    const std::string getLifeCycle() const override { return "unknown"; }
    const std::string getSerialNumber() const override { return "unknown"; }
    const std::string getChipBatchId() const override { return {}; }
    const std::string getProtocol() const override { return "T=1"; }
    const std::string getManufacturer() const override { return "unknown"; }
    const std::string getChipFabricator() const override { return {}; }
    bool isJavaCard() const override { return true; }
    bool getCardFlag1() const override { return false; }
    bool getCardFlag2() const override { return false; }
    const std::vector<std::string> &getAlgorithms() const override { return algorithms; }
    const PinLengthRange &getPinLengthRange() const override { return pinLengths; }
    const ExtraInfo &getExtraInfo(IChannel &) const override { return extraInfo; }

    qv::Buffer loadPackage(IChannel &, const qv::Buffer &, const qv::Buffer &) override { return {}; }
    void deletePackage(IChannel &, const qv::Buffer &) override {}
    qv::Buffer installApplet(IChannel &, const qv::Buffer &, const qv::Buffer &, const qv::Buffer &, const qv::Buffer &,
                             bool) override
    {
        return {};
    }
    void deleteApplet(IChannel &, const qv::Buffer &) override {}
    void selectCardManager(IChannel &) override {}

private:
    qv::Buffer atr;
    std::vector<std::string> algorithms;
    PinLengthRange pinLengths;
    ExtraInfo extraInfo;
};

} // namespace testing
} // namespace card

#endif
