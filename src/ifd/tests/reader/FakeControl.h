#ifndef IFD_TESTS_READER_FAKECONTROL_H
#define IFD_TESTS_READER_FAKECONTROL_H

#include <string>

#include "qv/Visibility.h"

// The test side of the fake reader provider: readers with any number of
// slots, properties, cards, a reader that vanishes mid-wait and a service
// that stops, all set from the test while the reader layer runs over it.
namespace fake
{

// How a waiting state query learns that its reader went away.
enum class Unplug { ByException, ByUnknownState };

class QV_VISIBLE IControl
{
public:
    virtual ~IControl() = default;
    // Back to no readers, service up, counters zero.
    virtual void reset() = 0;
    virtual void setType(const std::string &type) = 0;
    virtual void addReader(const std::string &name, unsigned slots, bool pollable, bool concurrentChannels) = 0;
    virtual void setProperty(const std::string &name, const std::string &key, const std::string &value) = 0;
    // Takes the reader off the list; its waits end as the mode says.
    virtual void unplug(const std::string &name, Unplug mode) = 0;
    // Sets the slot's state word bits (present/empty and any extra bits);
    // the event counter in the upper half moves on.
    virtual void setSlot(const std::string &name, unsigned slot, unsigned long bits) = 0;
    virtual void setServiceUp(bool up) = 0;
    virtual void failCreate(const std::string &name, bool fail) = 0;
    // The reader's terminals throw from cancel (a stop that fails).
    virtual void failCancel(const std::string &name, bool fail) = 0;
    // Next provider beginTransaction throws CardResetException.
    virtual void resetOnNextBegin() = 0;
    // Another program resets the reader's card just before the next
    // transaction begins: every channel open then answers each transaction
    // with CardResetException carrying `code` (counted as "reset answered")
    // until it reconnects, as pcsc-lite's handles do; channels opened later
    // do not. The code of a reset card, or of an unpowered one for a card
    // that the other program powered down.
    virtual void resetCardAtNextBegin(const std::string &name, long code) = 0;
    // Counters by name: "begin", "end", "getState", "destroy.channel",
    // "destroy.terminal", "create.terminal", "activate", "suspend", "transmit",
    // "refused".
    virtual long count(const std::string &counter) = 0;
    // The ATR the slot's next connections report (raw bytes; empty allowed).
    virtual void setAtr(const std::string &name, unsigned slot, const std::string &atr) = 0;
    // The reader refuses its cards: openChannel and every channel's
    // beginTransaction throw IFDException with the code of a removed card;
    // each refused openChannel counts as "refused".
    virtual void refuseCards(const std::string &name, bool refuse) = 0;
    // The same with the reader's code of the refusal; 0 takes the cards.
    virtual void refuseCardsWith(const std::string &name, long code) = 0;
    // The reader's waiting state queries start this late (a slot thread
    // that a busy machine runs late).
    virtual void delayStateReads(const std::string &name, unsigned milliseconds) = 0;
    // Connections to the reader's cards wait while held, as pcscd holds them
    // back during another program's transaction.
    virtual void holdConnects(const std::string &name, bool hold) = 0;
    // Another program's transaction on the reader's card: a transaction's
    // begin waits while it is held, for as long as the limit the channel
    // was given (none: until it is let go), then fails with a sharing
    // violation. Each begin given a limit counts as "limit.mayEnd" or
    // "limit.keep", as the reader layer allowed ending the connection.
    virtual void holdBegins(const std::string &name, bool hold) = 0;
};

} // namespace fake

extern "C" {
typedef fake::IControl *(*FakeControlFunction)();
}

#endif
