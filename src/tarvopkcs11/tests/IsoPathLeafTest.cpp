#include "IsoAppRepresentation.h"
#include "IsoHWSlotRepresentation.h"
#include "IsoPallixAppRepresentation.h"

#include <gtest/gtest.h>

#include <memory>

using pkcs11::IsoAppRepresentation;
using pkcs11::IsoHWSlotRepresentation;
using pkcs11::IsoPallixAppRepresentation;
using pkcs11::IsoPathLeafRepresentation;
using Ptr = IsoPathLeafRepresentation::Ptr;

namespace
{

const char kSlotPath[] = "\\\\.\\reader0\\slot0";
const char kAppPath[] = "\\\\.\\reader0\\slot0\\A000000063504B43532D3135";
const char kPallixPath[] = "\\\\.\\reader0\\slot0\\E82881C11702";

// A slot leaf that counts the calls it receives, to show that attaching and
// detaching end after one exchange each.
class CountingSlot : public IsoHWSlotRepresentation
{
public:
    using IsoHWSlotRepresentation::IsoHWSlotRepresentation;
    bool addChild(const Ptr &child) override
    {
        ++adds;
        return IsoHWSlotRepresentation::addChild(child);
    }
    bool removeChild(const Ptr &child) override
    {
        ++removes;
        return IsoHWSlotRepresentation::removeChild(child);
    }
    int adds = 0;
    int removes = 0;
};

TEST(IsoPathLeaf, KindsAnswerTheManagementTest)
{
    EXPECT_FALSE(std::make_shared<IsoHWSlotRepresentation>(kSlotPath)->isPallixApplication());
    EXPECT_TRUE(std::make_shared<IsoPallixAppRepresentation>(kPallixPath)->isPallixApplication());
    EXPECT_FALSE(std::make_shared<IsoAppRepresentation>(kAppPath)->isPallixApplication());
    auto app = std::make_shared<IsoAppRepresentation>(kAppPath);
    EXPECT_EQ(kAppPath, app->getPath());
    EXPECT_FALSE(app->getParent());
}

TEST(IsoPathLeaf, AttachAndDetachEndAfterOneExchange)
{
    auto slot = std::make_shared<CountingSlot>(kSlotPath);
    auto app = std::make_shared<IsoAppRepresentation>(kAppPath);

    EXPECT_TRUE(slot->addChild(app));
    EXPECT_EQ(2, slot->adds); // the call, and the child's call back that finds it listed
    EXPECT_EQ(0, slot->removes);
    EXPECT_EQ(slot, app->getParent());
    EXPECT_EQ(1u, slot->getChildCount());

    EXPECT_FALSE(slot->addChild(app)); // attaching twice changes nothing
    EXPECT_EQ(1u, slot->getChildCount());
    EXPECT_EQ(slot, app->getParent());

    slot->adds = 0;
    EXPECT_TRUE(slot->removeChild(app));
    EXPECT_EQ(1, slot->removes);
    EXPECT_EQ(0, slot->adds);
    EXPECT_FALSE(app->getParent());
    EXPECT_EQ(0u, slot->getChildCount());
    EXPECT_FALSE(slot->removeChild(app));
}

TEST(IsoPathLeaf, SetParentIsTheOtherHalf)
{
    auto slot = std::make_shared<CountingSlot>(kSlotPath);
    auto app = std::make_shared<IsoAppRepresentation>(kAppPath);
    EXPECT_TRUE(app->setParent(slot));
    EXPECT_EQ(1, slot->adds);
    EXPECT_EQ(1u, slot->getChildCount());
    EXPECT_FALSE(app->setParent(slot));
    EXPECT_TRUE(app->setParent(nullptr));
    EXPECT_EQ(1, slot->removes);
    EXPECT_EQ(0u, slot->getChildCount());
    EXPECT_FALSE(app->setParent(nullptr));
}

TEST(IsoPathLeaf, RefusedArguments)
{
    auto slot = std::make_shared<IsoHWSlotRepresentation>(kSlotPath);
    auto other = std::make_shared<IsoHWSlotRepresentation>("\\\\.\\reader1\\slot0");
    auto app = std::make_shared<IsoAppRepresentation>(kAppPath);
    ASSERT_TRUE(other->addChild(app));

    EXPECT_FALSE(slot->addChild(nullptr));
    EXPECT_FALSE(slot->removeChild(nullptr));
    EXPECT_FALSE(slot->addChild(slot));
    EXPECT_FALSE(slot->getParent());
    // Not listed here: its parent stays.
    EXPECT_FALSE(slot->removeChild(app));
    EXPECT_EQ(other, app->getParent());
    EXPECT_EQ(1u, other->getChildCount());
}

TEST(IsoPathLeaf, ApplicationLeafTakesNoChildren)
{
    auto app = std::make_shared<IsoAppRepresentation>(kAppPath);
    auto below = std::make_shared<IsoAppRepresentation>(kAppPath + std::string("\\x"));
    EXPECT_FALSE(app->addChild(below));
    EXPECT_FALSE(below->getParent());
    EXPECT_FALSE(app->removeChild(below));
    EXPECT_EQ(0u, app->getChildCount());
    EXPECT_TRUE(app->getChildren().empty());
}

TEST(IsoPathLeaf, PallixLeafTakesChildren)
{
    auto slot = std::make_shared<IsoHWSlotRepresentation>(kSlotPath);
    auto pallix = std::make_shared<IsoPallixAppRepresentation>(kPallixPath);
    auto app = std::make_shared<IsoAppRepresentation>(kAppPath);
    EXPECT_TRUE(slot->addChild(pallix));
    EXPECT_TRUE(pallix->addChild(app));
    EXPECT_EQ(pallix, app->getParent());
    EXPECT_EQ(slot, pallix->getParent());
    EXPECT_EQ(std::vector<Ptr>{app}, pallix->getChildren());
}

TEST(IsoPathLeaf, ParentHeldStronglyChildrenWeakly)
{
    auto slot = std::make_shared<IsoHWSlotRepresentation>(kSlotPath);
    auto first = std::make_shared<IsoAppRepresentation>(kAppPath);
    auto second = std::make_shared<IsoAppRepresentation>(kAppPath + std::string("2"));
    slot->addChild(first);
    slot->addChild(second);
    std::weak_ptr<IsoPathLeafRepresentation> slotAlive = slot;
    slot.reset();
    EXPECT_FALSE(slotAlive.expired()); // the children keep it

    auto parent = first->getParent();
    std::weak_ptr<IsoPathLeafRepresentation> firstAlive = first;
    first.reset();
    EXPECT_TRUE(firstAlive.expired()); // the parent does not keep a child
    // Only living children count and are listed.
    EXPECT_EQ(1u, parent->getChildCount());
    EXPECT_EQ(std::vector<Ptr>{second}, parent->getChildren());

    parent.reset();
    second.reset();
    EXPECT_TRUE(slotAlive.expired());
}

TEST(IsoPathLeaf, AMoveDetachesFromTheOldParentAndAttachesToTheNew)
{
    auto oldSlot = std::make_shared<CountingSlot>(kSlotPath);
    auto newSlot = std::make_shared<CountingSlot>("\\\\.\\reader1\\slot0");
    auto app = std::make_shared<IsoAppRepresentation>(kAppPath);
    ASSERT_TRUE(oldSlot->addChild(app));

    EXPECT_TRUE(newSlot->addChild(app));
    EXPECT_EQ(newSlot, app->getParent());
    EXPECT_EQ(0u, oldSlot->getChildCount());
    EXPECT_EQ(1u, newSlot->getChildCount());
    EXPECT_EQ(1, oldSlot->removes);

    // The same move started from the leaf.
    EXPECT_TRUE(app->setParent(oldSlot));
    EXPECT_EQ(oldSlot, app->getParent());
    EXPECT_EQ(1u, oldSlot->getChildCount());
    EXPECT_EQ(0u, newSlot->getChildCount());
}

} // namespace
