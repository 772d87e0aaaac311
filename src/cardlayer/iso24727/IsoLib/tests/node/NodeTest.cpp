/*
 * Checks node trees and the specifications that select nodes from them. The test node builds its
 * path from its parent's and counts each composition, so the tests can tell a cached path from a
 * recomposed one. A node made with a parent knows that parent at once, but the parent lists it
 * only after addChild. Two tests repeat this work from several threads, and a final table matches
 * four nodes against leaf, exact-path and prefix specifications.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "iso24727/FrameworkException.h"
#include "iso24727/management/node/AbstractNode.h"
#include "iso24727/management/node/NodeSpecification.h"
#include "qvtest/Worker.h"

using iso24727::management::node::AbstractNode;
using iso24727::management::node::FilterNodeSpecification;
using iso24727::management::node::INode;
using iso24727::management::node::LeafNodeSpecification;
using iso24727::management::node::NodeSpecification;
using iso24727::management::node::PathNodeSpecification;

namespace
{

// Composes its parent's path with a fixed element; counts the compositions.
class TestNode : public AbstractNode
{
public:
    TestNode(const std::string &element, const INode::Ptr &parent = INode::Ptr(), std::uint8_t kind = 0)
        : AbstractNode(kind, parent), m_element(element)
    {
    }
    std::unique_ptr<iso24727::IObjectCapabilities> getObjectCapabilities(card::IChannel *) override { return nullptr; }
    // Atomic because several threads may ask for the path at once, and mutable because the const
    // getPathElement raises it.
    mutable std::atomic<int> compositions{0};

protected:
    std::string getPathElement() const override
    {
        ++compositions;
        // The local pointer keeps the parent alive while its path is read, and is empty once the
        // parent has gone. A root gets two leading backslashes and each level below adds one, so
        // 3B00 under localhost\R\1 gives \\localhost\R\1\3B00.
        INode::Ptr parent = getParent();
        return parent ? parent->getPath() + "\\" + m_element : "\\\\" + m_element;
    }

private:
    std::string m_element;
};

// Links both ways: the child gets its parent, and the parent's list then shares ownership of the
// child.
boost::shared_ptr<TestNode> node(const std::string &element, const INode::Ptr &parent = INode::Ptr())
{
    auto made = boost::make_shared<TestNode>(element, parent);
    if (parent)
        parent->addChild(made);
    return made;
}

} // namespace

TEST(AbstractNode, ChildrenKeepOrderDuplicatesAndFirstRemoval)
{
    auto parent = node("localhost\\Reader 1\\1");
    EXPECT_TRUE(parent->isLeaf());
    auto a = boost::make_shared<TestNode>("A", parent);
    auto b = boost::make_shared<TestNode>("B", parent);
    parent->addChild(a);
    parent->addChild(b);
    parent->addChild(a);
    EXPECT_FALSE(parent->isLeaf());
    EXPECT_EQ(parent->getChildren(), (std::vector<INode::Ptr>{a, b, a}));

    // A copy: changing it leaves the node alone.
    auto copy = parent->getChildren();
    copy.clear();
    EXPECT_EQ(parent->getChildren().size(), 3u);

    parent->removeChild(boost::make_shared<TestNode>("stranger"));
    EXPECT_EQ(parent->getChildren(), (std::vector<INode::Ptr>{a, b, a}));
    // Only the first match is dropped: {a, b, a} becomes {b, a}, and a second call is needed
    // before a is gone.
    parent->removeChild(a);
    EXPECT_EQ(parent->getChildren(), (std::vector<INode::Ptr>{b, a}));
    parent->removeChild(a);
    parent->removeChild(b);
    EXPECT_TRUE(parent->isLeaf());
}

TEST(AbstractNode, KindParentAndAlgorithms)
{
    auto slot = boost::make_shared<TestNode>("r\\1", INode::Ptr(), 1);
    EXPECT_EQ(slot->getKind(), 1);
    auto card = node("3B00", slot);
    EXPECT_EQ(card->getKind(), 0);
    EXPECT_EQ(card->getParent(), slot);
    const INode &constCard = *card;
    EXPECT_EQ(constCard.getParent(), slot);
    EXPECT_FALSE(slot->getParent());

    try {
        card->getSupportedAlgorithms();
        FAIL() << "no exception";
    } catch (const iso24727::FrameworkException &e) {
        EXPECT_EQ(e.code, 2);
    }
}

TEST(AbstractNode, PathComposedOnceAndKeptAfterParentGoes)
{
    auto slot = node("localhost\\Reader A\\1");
    auto card = node("3B00", slot);
    auto orphan = node("9000", slot);
    EXPECT_EQ(card->getPath(), "\\\\localhost\\Reader A\\1\\3B00");
    // Keeps the address as well as the text, because getPath returns a reference and a string
    // stored anew elsewhere would then show.
    const std::string *first = &card->getPath();

    slot->removeChild(card);
    slot->removeChild(orphan);
    // Drops the last owner of slot. Children do not keep their parent alive, so getParent is empty
    // from here on.
    slot.reset();
    EXPECT_FALSE(card->getParent());
    // The cached text stays, at the same place.
    EXPECT_EQ(&card->getPath(), first);
    EXPECT_EQ(card->getPath(), "\\\\localhost\\Reader A\\1\\3B00");
    EXPECT_EQ(card->compositions.load(), 1);
    // Composed only now, without the parent.
    EXPECT_EQ(orphan->getPath(), "\\\\9000");
}

TEST(AbstractNode, EightThreadsReadOneFreshPath)
{
    // The workers serve all 200 rounds, but the nodes are new in each, because only a path not yet
    // cached can show a race to compose it.
    std::vector<qvtest::Worker> workers(8);
    for (int round = 0; round < 200; ++round) {
        auto slot = node("localhost\\R\\1");
        auto card = node("3B00", slot);
        std::vector<const std::string *> seen(8);
        std::atomic<bool> go{false};
        std::atomic<int> ready{0};
        for (int t = 0; t < 8; ++t)
            workers[t].start([&, t] {
                ++ready;
                while (!go.load())
                    std::this_thread::yield();
                seen[t] = &card->getPath();
            });
        // Released together once all eight are spinning.
        while (ready.load() < 8)
            std::this_thread::yield();
        go = true;
        // Must come before the checks and the end of the round: the lambdas refer to seen, card,
        // go and ready, which live only that long.
        for (auto &worker : workers)
            worker.finish();
        for (const std::string *path : seen) {
            ASSERT_EQ(path, seen[0]);
            ASSERT_EQ(*path, "\\\\localhost\\R\\1\\3B00");
        }
        // Composing the card's path asks the slot for its own, so both counters must stand at 1
        // whichever thread came first.
        ASSERT_EQ(card->compositions.load(), 1);
        ASSERT_EQ(slot->compositions.load(), 1);
    }
}

TEST(AbstractNode, ChildrenChangeWhileOthersRead)
{
    auto parent = node("p");
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            while (!done.load()) {
                // Walks a copy of the list, so the writers cannot invalidate the loop's iterators.
                for (const INode::Ptr &child : parent->getChildren())
                    ASSERT_TRUE(child);
                (void)parent->isLeaf();
            }
        });
    std::vector<std::thread> writers;
    for (int t = 0; t < 2; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                auto child = boost::make_shared<TestNode>(std::to_string(t), parent);
                // Each add is paired with a remove of the same new child, so the 2 x 2000 rounds
                // must leave the list empty.
                parent->addChild(child);
                parent->removeChild(child);
            }
        });
    for (auto &writer : writers)
        writer.join();
    // Set only after the writers have ended, so reading goes on during all the changes; without it
    // the readers would loop forever and join would hang.
    done = true;
    for (auto &reader : readers)
        reader.join();
    EXPECT_TRUE(parent->isLeaf());
}

namespace
{

// Member order matters: card1 is built from slot1 and app1 from card1. The leaves are app1 and
// slot10, which have no children.
struct Tree {
    boost::shared_ptr<TestNode> slot1 = node("localhost\\Reader 1\\1");
    boost::shared_ptr<TestNode> card1 = node("3B00", slot1);
    boost::shared_ptr<TestNode> app1 = node("A000", card1);
    boost::shared_ptr<TestNode> slot10 = node("localhost\\Reader 10\\1");
    std::vector<INode::Ptr> all() const { return {slot1, card1, app1, slot10}; }
};

struct SpecCase {
    const char *name;
    std::function<std::unique_ptr<NodeSpecification>()> make;
    std::vector<bool> matches; // slot1, card1, app1, slot10
};

std::unique_ptr<NodeSpecification> filters(std::vector<std::string> list)
{
    return std::make_unique<FilterNodeSpecification>(list);
}

} // namespace

TEST(NodeSpecification, Table)
{
    const std::string slot1 = "\\\\localhost\\Reader 1\\1";
    const std::string card1 = slot1 + "\\3B00";
    // Filters are tried in order; a node matches when its path begins with one, and an empty
    // filter ends the search without a match. With card1 followed by an empty filter, the slot1
    // node fails the first and stops at the second, while card1 and app1 have already matched.
    const std::vector<SpecCase> cases = {
        {"leaf", [] { return std::make_unique<LeafNodeSpecification>(); }, {false, false, true, true}},
        {"exact path", [&] { return std::make_unique<PathNodeSpecification>(card1); }, {false, true, false, false}},
        {"path of another case",
         [] { return std::make_unique<PathNodeSpecification>("\\\\LOCALHOST\\Reader 1\\1"); },
         {false, false, false, false}},
        {"path prefix only",
         [&] { return std::make_unique<PathNodeSpecification>(slot1 + "\\3B"); },
         {false, false, false, false}},
        {"no filters", [] { return filters({}); }, {false, false, false, false}},
        {"first filter empty",
         [&] {
             return filters({"", slot1});
         },
         {false, false, false, false}},
        {"X then empty",
         [&] {
             return filters({card1, ""});
         },
         {false, true, true, false}},
        {"empty stops later filters",
         [&] {
             return filters({"\\\\nowhere", "", slot1});
         },
         {false, false, false, false}},
        {"second filter tried",
         [&] {
             return filters({"\\\\nowhere", card1});
         },
         {false, true, true, false}},
        {"full path: node and below", [&] { return filters({card1}); }, {false, true, true, false}},
        // The prefix test knows nothing of path elements: "Reader 1" also
        // begins "Reader 10".
        {"element prefix", [] { return filters({"\\\\localhost\\Reader 1"}); }, {true, true, true, true}},
        {"longer than every path", [&] { return filters({card1 + "\\A000\\FF"}); }, {false, false, false, false}},
    };
    Tree tree;
    for (const SpecCase &c : cases) {
        auto spec = c.make();
        auto nodes = tree.all();
        // The index ties the order of Tree::all to the columns of matches, so the two must change
        // together.
        for (std::size_t i = 0; i < nodes.size(); ++i)
            EXPECT_EQ(spec->matches(nodes[i]), c.matches[i]) << c.name << ", node " << nodes[i]->getPath();
    }
}
