#include <dlfcn.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>
#include <boost/smart_ptr/bad_weak_ptr.hpp>
#include <gtest/gtest.h>

#include "TestCardService.h"
#include "card/CardException.h"

namespace
{

using card::testing::TestCardService;

TEST(LookUp, NamesMatchExactlyAndInRegistrationOrder)
{
    const auto service = boost::make_shared<TestCardService>(
        std::initializer_list<const char *>{"Card", "AppletManagementService", "Card"});
    EXPECT_TRUE(service->hasInterface("Card"));
    EXPECT_TRUE(service->hasInterface("AppletManagementService"));
    for (const char *other : {"card", "CARD", "Card ", "", "Applet", "CryptographyService"})
        EXPECT_FALSE(service->hasInterface(other)) << other;
    const std::vector<std::string> expected{"Card", "AppletManagementService", "Card"};
    EXPECT_EQ(service->getInterfaceNames(), expected);
}

TEST(LookUp, AnswersTheObjectItselfForBothForms)
{
    const auto service = boost::make_shared<TestCardService>();
    const boost::shared_ptr<card::IBaseInterface> found = service->getInterface("AppletManagementService");
    const auto applets = boost::dynamic_pointer_cast<card::service::IAppletManagementService>(found);
    ASSERT_TRUE(applets);
    EXPECT_EQ(applets.get(), static_cast<card::service::IAppletManagementService *>(service.get()));
    EXPECT_EQ(service.use_count(), 3);

    const TestCardService &constant = *service;
    const boost::shared_ptr<const card::IBaseInterface> constFound = constant.getInterface("Card");
    const auto asCard = boost::dynamic_pointer_cast<const card::ICard>(constFound);
    ASSERT_TRUE(asCard);
    EXPECT_EQ(asCard->getName(), "test card");
}

TEST(LookUp, UnknownNameRaisesUnsupportedInterface)
{
    const auto service = boost::make_shared<TestCardService>();
    const TestCardService &constant = *service;
    EXPECT_THROW(service->getInterface("card"), card::UnsupportedInterfaceException);
    EXPECT_THROW(constant.getInterface("CryptographyService"), card::UnsupportedInterfaceException);
}

TEST(LookUp, ServiceWithoutSharedOwnerRaisesBadWeakPointer)
{
    TestCardService service;
    const TestCardService &constant = service;
    for (int form = 0; form < 2; ++form) {
        try {
            if (form == 0)
                service.getInterface("Card");
            else
                constant.getInterface("Card");
            ADD_FAILURE() << "no exception, form " << form;
        } catch (const boost::bad_weak_ptr &e) {
            EXPECT_STREQ(e.what(), "tr1::bad_weak_ptr");
        }
    }
}

TEST(LookUp, InterfaceNames)
{
    const std::vector<std::string> names{card::interfaces::CARD,
                                         card::interfaces::APPLET_MANAGEMENT_SERVICE,
                                         card::interfaces::CRYPTOGRAPHY_SERVICE,
                                         card::interfaces::CARD_MANAGEMENT_SERVICE,
                                         card::interfaces::ASYMMETRIC_KEY_MANAGEMENT_SERVICE,
                                         card::interfaces::PIN_MANAGEMENT_SERVICE,
                                         card::interfaces::FILE_SYSTEM_SERVICE,
                                         card::interfaces::FILE_ACCESS_SERVICE};
    const std::vector<std::string> expected{"Card",
                                            "AppletManagementService",
                                            "CryptographyService",
                                            "CardManagementService",
                                            "AsymmetricKeyManagementService",
                                            "PinManagementService",
                                            "FileSystemService",
                                            "FileAccessService"};
    EXPECT_EQ(names, expected);
}

TEST(CardRecords, StartUnset)
{
    const card::ICard::ExtraInfo extra;
    EXPECT_EQ(extra.info1, -1);
    EXPECT_EQ(extra.info2, -1);
    const card::ICard::PinLengthRange lengths;
    EXPECT_EQ(lengths.minLength, 0);
    EXPECT_EQ(lengths.maxLength, 0);
}

// The library stands for a plug-in: the host must see its objects and
// exceptions as the same types it knows.
class Module
{
public:
    Module() : handle(dlopen(TEST_CARD_MODULE, RTLD_NOW | RTLD_LOCAL)) {}
    ~Module()
    {
        if (handle)
            dlclose(handle);
    }
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;

    template <class F> F *function(const char *name) const { return reinterpret_cast<F *>(dlsym(handle, name)); }
    void *handle;
};

TEST(LookUpAcrossLibraries, OneTypeIdentityForServicesAndExceptions)
{
    Module module;
    ASSERT_NE(module.handle, nullptr) << dlerror();
    auto *make = module.function<void(boost::shared_ptr<card::ICard> &)>("makeTestCard");
    auto *lookUpUnknown = module.function<void(const boost::shared_ptr<card::ICard> &)>("lookUpUnknown");
    auto *throwInvalidData = module.function<void()>("throwInvalidData");
    ASSERT_TRUE(make && lookUpUnknown && throwInvalidData);
    {
        boost::shared_ptr<card::ICard> made;
        make(made);
        ASSERT_TRUE(made);
        ASSERT_TRUE(made->hasInterface("AppletManagementService"));
        const auto applets = boost::dynamic_pointer_cast<card::service::IAppletManagementService>(
            made->getInterface("AppletManagementService"));
        EXPECT_TRUE(applets);
        EXPECT_THROW(lookUpUnknown(made), card::UnsupportedInterfaceException);
        EXPECT_THROW(made->getInterface("Applet"), card::UnsupportedInterfaceException);
    }
    try {
        throwInvalidData();
        ADD_FAILURE() << "no exception";
    } catch (const card::InvalidDataException &e) {
        const auto *text = boost::get_error_info<card::tag_error_text>(e);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(*text, "made in the module");
    }
}

} // namespace
