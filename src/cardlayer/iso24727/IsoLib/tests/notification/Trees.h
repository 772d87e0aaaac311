/*
 * Builds the node trees and framework events that the notification tests share. CardTree creates
 * fakes for the terminal, card and applications, wraps them in nodes and links these from the slot
 * downwards. raiseObjectModification sends an event to the observers of one application, whereas
 * nodeEvent only builds an event and leaves it to the caller to notify a bus with it.
 */
#ifndef ISOLIB_TESTS_NOTIFICATION_TREES_H
#define ISOLIB_TESTS_NOTIFICATION_TREES_H

#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "../nodes/Fakes.h"
#include "iso24727/Iso24727Types.h"
#include "iso24727/event/FrameworkEvents.h"
#include "iso24727/management/node/ApplicationNode.h"

namespace notifytest
{

using namespace iso24727::management::node;

// A slot holding a card with two applications, and optionally an applet with
// one application of its own; linked as the framework links them.
struct CardTree {
    explicit CardTree(const std::string &reader = "localhost\\Reader A", unsigned int slotNumber = 1,
                      bool withApplet = false)
        : terminal(boost::make_shared<nodestest::NodeTerminal>(reader)),
          slot(boost::make_shared<SlotNode>(terminal, slotNumber)), card(boost::make_shared<nodestest::FakeCard>()),
          cardNode(boost::make_shared<CardNode>(slot, card, nullptr)),
          first(boost::make_shared<nodestest::FakeCardApplication>(std::string("\xA0\x01", 2))),
          second(boost::make_shared<nodestest::FakeCardApplication>(std::string("\xA0\x02", 2))),
          firstNode(boost::make_shared<ApplicationNode>(cardNode, first, nullptr)),
          secondNode(boost::make_shared<ApplicationNode>(cardNode, second, nullptr))
    {
        // The constructors above were given the parents; these calls enter each child in its
        // parent. The order counts, because tests expect the first application to be reported
        // before the second.
        slot->addChild(cardNode);
        cardNode->addChild(firstNode);
        cardNode->addChild(secondNode);
        if (withApplet) {
            appletNode = boost::make_shared<AppletNode>(cardNode, boost::make_shared<nodestest::FakeApplet>(), nullptr);
            onApplet = boost::make_shared<nodestest::FakeCardApplication>(std::string("\x0B", 1));
            onAppletNode = boost::make_shared<ApplicationNode>(appletNode, onApplet, nullptr);
            // An applet has its own method for being added to the card, unlike the applications.
            cardNode->addAppletNode(appletNode);
            appletNode->addChild(onAppletNode);
        }
    }

    // Keep the declaration order: it decides the order of initialisation, and each node is built
    // from members declared above it, such as cardNode from slot and card.
    boost::shared_ptr<nodestest::NodeTerminal> terminal;
    boost::shared_ptr<SlotNode> slot;
    boost::shared_ptr<nodestest::FakeCard> card;
    boost::shared_ptr<CardNode> cardNode;
    // onApplet, like onAppletNode and appletNode below, stays null unless the tree was built with
    // withApplet.
    boost::shared_ptr<nodestest::FakeCardApplication> first, second, onApplet;
    boost::shared_ptr<ApplicationNode> firstNode, secondNode, onAppletNode;
    boost::shared_ptr<AppletNode> appletNode;
};

// What a card-application connection raises after createDID,
// writeDSIContents, clearApplication and the like.
inline void raiseObjectModification(iso24727::application::ICardApplication &application, int modification,
                                    int objectType, const std::string &path, const std::string &objectName = "")
{
    // Reaches only observers added to this application, so a bus must have been added to it first.
    application.notify(iso24727::event::FrameworkEvent(
        iso24727::event::ApplicationObjectModificationEvent(modification, objectType, path, objectName)));
}

// Kind 1 is a removal. The node may be null, which gives an event without a node.
inline iso24727::event::FrameworkEvent nodeEvent(int kind, const boost::shared_ptr<INode> &node)
{
    return iso24727::event::FrameworkEvent(iso24727::event::NodeManagerEvent(kind, node));
}

} // namespace notifytest

#endif
