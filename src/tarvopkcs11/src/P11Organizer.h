#ifndef TARVOPKCS11_P11ORGANIZER_H
#define TARVOPKCS11_P11ORGANIZER_H

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/chrono.hpp>
#include <boost/thread/thread.hpp>

#include "Pkcs11Types.h"
#include "RandomMechanism.h"
#include "ShardedSharedMutex.h"
#include "qv-boost/BlockingQueue"

namespace pkcs11
{

class Configuration;
class P11Session;
class P11Slot;

// The module's state between C_Initialize and C_Finalize, one per process:
// the card service's notification registration, the slots it reports, the
// event thread that follows its notifications, and the queue of slot IDs
// for C_WaitForSlotEvent.
class P11Organizer : public std::enable_shared_from_this<P11Organizer>
{
public:
    using Ptr = std::shared_ptr<P11Organizer>;

    // An entry call's hold on the current organizer, from its start to its
    // return. Taking and dropping one writes only memory of the calling
    // thread's own, so that concurrent calls do not contend: the organizer
    // is published as a plain pointer, each call marks the organizer it
    // uses in a record of its own, and an organizer the holder has let go
    // of is destroyed once no record marks it, by shutDown or by the end of
    // the last call that held it. Empty when the library is uninitialised.
    class Hold
    {
    public:
        struct Record;

        Hold() = default;
        Hold(Hold &&other) noexcept;
        Hold &operator=(Hold &&other) noexcept;
        Hold(const Hold &) = delete;
        Hold &operator=(const Hold &) = delete;
        ~Hold();

        // The organizer the holder has now, or an empty hold.
        static Hold current();

        explicit operator bool() const { return organizer_ != nullptr; }
        P11Organizer *operator->() const { return organizer_; }
        P11Organizer &operator*() const { return *organizer_; }
        P11Organizer *get() const { return organizer_; }
        // A shared reference, for a caller that keeps the organizer beyond
        // the hold.
        operator Ptr() const { return organizer_ ? organizer_->shared_from_this() : Ptr(); }

    private:
        Hold(P11Organizer *organizer, Record *record) : organizer_(organizer), record_(record) {}
        void release() noexcept;

        P11Organizer *organizer_ = nullptr;
        Record *record_ = nullptr;
    };

    // A further reference to the organizer; with create, an empty holder
    // gets a new one (the construction, start-up enumeration included,
    // runs under the holder's lock). A new one starts only once the one
    // before it has ended: the card service's client registration, the
    // handle generator and the configuration are the process's, and the
    // old organizer's end releases them. A failed construction leaves the
    // holder empty.
    static Ptr instance(bool create);
    // The holder lets go; the organizer ends with its last reference and
    // once no call holds it.
    static void shutDown();
    // Around fork(): the prepare handler holds the holder's lock across the
    // fork, the parent releases it, and the child forgets the inherited
    // organizer without a remote call, a lock or a join (its threads do not
    // exist there); the organizer is left unreleased.
    static void prepareFork() noexcept;
    static void parentAfterFork() noexcept;
    static void childAfterFork() noexcept;

    P11Organizer(const P11Organizer &) = delete;
    P11Organizer &operator=(const P11Organizer &) = delete;
    // Withdraws the registration, joins the event thread, terminates, wakes
    // the slot-event waiters and drops the slots, the handle generator and
    // the configuration.
    ~P11Organizer();

    std::vector<CK_SLOT_ID> getSlotList(bool tokenPresent) const;
    // CKR_SLOT_ID_INVALID for an unknown ID.
    std::shared_ptr<P11Slot> getSlot(CK_SLOT_ID slotId) const;
    // CKR_SESSION_HANDLE_INVALID for a handle no listed token has.
    std::shared_ptr<P11Session> getSession(CK_SESSION_HANDLE handle) const;
    // The oldest queued slot ID. Without block an empty queue is
    // CKR_NO_EVENT; a blocking wait ends with CKR_CRYPTOKI_NOT_INITIALIZED
    // once interrupted, and with CKR_FUNCTION_FAILED on an empty queue once
    // the event thread has ended unasked. A lost card service does not end
    // it: the wait goes on until the new service reports.
    CK_SLOT_ID waitForSlotEvents(bool block);
    void interruptSlotEvents();
    // Lists the slot unless it is listed, then queues its ID once started.
    void addSlot(const std::shared_ptr<P11Slot> &slot);
    mechanism::RandomMechanism &getRandomMechanism() { return randomMechanism_; }
    // The event thread ended after start-up without being asked to.
    bool isEventSourceLost() const { return eventSourceLost_.load(); }
    // CKR_FUNCTION_FAILED when the configuration could not be loaded at
    // C_Initialize: the calls that address a token need it, and a token
    // built without it would show a personalised card as a blank one. The
    // slots stay listed, so that the failure is seen where the card is.
    void requireConfiguration() const;

    // The card service went away: the tokens it served go without a call
    // to any service, each slot of a reader stays without one, the further
    // slots of a card leave the list, and every slot's ID is queued. Runs
    // on the event thread.
    void handleServiceLoss();

    // The notification handlers; they run on the event thread.
    std::shared_ptr<P11Slot> handleSlotArrivalEvent(const std::string &path);
    void handleSlotRemovalEvent(const std::string &path);
    void handleCardArrivalEvent(const std::string &path);
    void handleCardRemovalEvent(const std::string &path);
    void handleApplicationArrivalEvent(const std::string &path);
    void handleApplicationRemovalEvent(const std::string &path);
    void handleApplicationClearEvent(const std::string &path);
    void handleApplicationModificationEvent(const std::string &path);
    // The applications whose token could not be read when they came (their
    // card kept by another program for the moment) are read again; those
    // still unread wait for the next round. Runs on the event thread, every
    // UNREAD_ROUND_PAUSE while any waits.
    void readUnreadApplications();
    bool hasUnreadApplications() const;
    // The reader-slot path of any node path: its first three elements.
    static std::string getHardwarePath(const std::string &path);

private:
    class StartupNotifier;
    // Counts the organizer among those not yet ended, from before its
    // construction to after the last step of its destruction.
    struct Lifetime {
        Lifetime();
        ~Lifetime();
        Lifetime(const Lifetime &) = delete;
        Lifetime &operator=(const Lifetime &) = delete;
    };

    P11Organizer();
    void processIsoEvents();
    void dispatch(int code, const std::string &path, std::unique_ptr<StartupNotifier> &notifier);
    // Registers with the service that Initialize starts again, pausing
    // between tries; the pauses go on growing over losses that follow each
    // other closely. False once the organizer stops, and during the
    // start-up enumeration once a service cannot be reached or the pause
    // has grown to its longest.
    bool registerAgain();
    // The new service's first report is over: slots of readers it did not
    // report leave the list.
    void dropUnreportedReaders();
    unsigned long registration() const;
    void queueSlotEvent(CK_SLOT_ID slotId);
    std::shared_ptr<P11Slot> findSlotByHardwarePath(const std::string &hardwarePath) const;
    bool isRepresented(const std::string &path) const;
    bool isAccepted(const std::string &path) const;
    // The management application's listed applications, each handled as an
    // arrival; false when the card could not be asked.
    bool listApplications(const std::string &path);
    // Kept for the next round: an application whose token could not be
    // read, or a management application whose list could not be.
    void keepUnread(const std::string &path, bool listOnly);
    // Forgets the unread applications under a path (a card or reader that
    // went, an application removed; empty: all).
    void forgetUnread(const std::string &prefix);

    // The module's pause governs every start of the service: from the
    // construction to the end, a call of the process that reconnects after
    // the service has gone starts none; only Initialize does, and the event
    // thread calls it after each pause.
    struct StartsByInitializeOnly {
        StartsByInitializeOnly();
        ~StartsByInitializeOnly();
        StartsByInitializeOnly(const StartsByInitializeOnly &) = delete;
        StartsByInitializeOnly &operator=(const StartsByInitializeOnly &) = delete;
    };

    Lifetime lifetime_; // first: it ends last
    StartsByInitializeOnly startsByInitializeOnly_;
    // Loaded once by the constructor; none when the load failed, until a new
    // C_Initialize.
    std::shared_ptr<const Configuration> configuration_;
    std::vector<std::shared_ptr<P11Slot>> slotList_;
    // Look-ups read the list under a shared lock; the event thread changes
    // it under an exclusive one.
    mutable ShardedSharedMutex mutex_;
    boost::thread eventThread_;
    std::mutex startupMutex_;
    std::condition_variable startupCondition_;
    bool startupDone_ = false;
    std::atomic<bool> stopping_{false};
    // The event thread replaces the handle after a lost service while the
    // destructor may read it.
    mutable std::mutex registrationMutex_;
    unsigned long notificationHandle_ = 0;
    // Event thread only: the new service's first report is under way, and
    // the readers it has named so far.
    bool resuming_ = false;
    std::set<std::string> reportedReaders_;
    // Event thread only: the pause before the next try to reach a service
    // (none: at once), kept from one loss to the next, and when the module
    // last registered with a service.
    boost::chrono::milliseconds retryPause_{0};
    boost::chrono::steady_clock::time_point registeredAt_ = boost::chrono::steady_clock::now();
    std::atomic<bool> started_{false};
    std::atomic<bool> eventSourceLost_{false};
    std::atomic<bool> slotEventsInterrupted_{false};
    qv::q::BlockingQueue<unsigned long> slotEvents_;
    // Applications not read yet, by path: true for a management application
    // whose token stands and whose list is still to be read.
    mutable std::mutex unreadMutex_;
    std::map<std::string, bool> unread_;
    boost::chrono::steady_clock::time_point unreadRoundAt_;
    mechanism::RandomMechanism randomMechanism_;
};

} // namespace pkcs11

#endif
