#ifndef TARVOPKCS11_P11TOKEN_H
#define TARVOPKCS11_P11TOKEN_H

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "IsoPathLeafRepresentation.h"
#include "MechanismTables.h"
#include "P11ObjectSearchBase.h"
#include "P11TokenMechBase.h"
#include "Pkcs11Types.h"
#include "iso24727/Iso24727Types.h"
#include "qv/Buffer.h"

namespace pkcs11
{

class P11Object;
class P11Session;
class P11Slot;

// The token of one card application: it holds a card-application
// connection of the card service while it has sessions (and for the calls
// made without one), reports the application as CK_TOKEN_INFO, keeps the
// sessions opened on it and offers the host mechanisms with the card's.
// A token that is only listed keeps no connection: the service then holds
// nothing on a card that nobody uses, and another program may take it,
// also exclusively.
//
// Callers hold the slot's lock, so the card calls, the token information
// and the connection handle are used by one thread at a time; the session
// table has its own recursive lock.
class P11Token : public P11ObjectSearchBase, public P11TokenMechBase, public std::enable_shared_from_this<P11Token>
{
public:
    using Leaf = std::shared_ptr<IsoPathLeafRepresentation>;

    // Connects to the leaf's application and reads its information; a
    // connection or capability record that fails gives CKR_GENERAL_ERROR.
    explicit P11Token(const Leaf &leaf);
    P11Token(const P11Token &) = delete;
    P11Token &operator=(const P11Token &) = delete;
    // Disconnects, ignoring a service that no longer answers.
    ~P11Token() override;

    // The token objects mirror the card application's data sets and key
    // DIDs. addObject stores a new object on the card, then keeps it;
    // removeObject deletes it on the card, then drops it.
    void addObject(const std::shared_ptr<P11Object> &object) override;
    void removeObject(const std::shared_ptr<P11Object> &object) override;
    // Reads the objects from the card when they are stale or when forced:
    // objects found again keep their handles, new ones are added, those
    // gone from the card are dropped. Nothing changes in the container
    // unless the whole reading succeeds.
    void refreshObjects(bool force) override;
    // Reads the key DID of that name and adds the keys of it the container
    // lacks, linked as a full reading links them; false when the DID cannot
    // be read. A lost connection or service raises its converted code.
    bool addKeyDid(const std::string &name);
    // Empties the container; never throws.
    void clearObjects() noexcept;
    // Drops the public and private keys from the container only.
    void removeKeyObjects() noexcept;
    // The next search reads the objects again (another process changed
    // the application).
    void markObjectsStale() { objectsStale_ = true; }
    // An object of the calling session, of the token or of any session of
    // the token; a private object only for a session in a user state. Empty
    // when none is found.
    std::shared_ptr<P11Object> lookUpObject(const P11Session &session, CK_OBJECT_HANDLE handle) const;
    // The session's own search over the session objects of all sessions,
    // in ascending session handle.
    void findSessionObjectsInit(P11Session &session, const std::shared_ptr<P11Object> &searchTemplate);
    void findSessionObjects(P11Session &session, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                            CK_ULONG_PTR pulObjectCount, bool hidePrivate);

    // Re-binds the token to the leaf; true when anything changed.
    bool update(const Leaf &leaf);
    // Rebuilds the token information from the capability records; true for
    // an uninitialised applet application of a Java card.
    bool updateTokenInformation(const Leaf &leaf);
    // The token information with the session counts.
    void getTokenInfo(CK_TOKEN_INFO_PTR info, bool refresh);

    const Leaf &getLeaf() const { return leaf_; }
    bool isJavaCard() const { return javaCard_; }
    bool areObjectsStale() const { return objectsStale_; }
    // The card-application connection, made again when the token let it go
    // for want of sessions; 0 while there is none. A connection that cannot
    // be made raises its converted code.
    unsigned long getAppHandle() { return connection(); }
    // Lets the connection go while no session is open: the next call that
    // needs the card connects again. Never throws.
    void releaseIdleConnection() noexcept;
    // The service that gave the connection has gone: the connection is
    // given up without a call, since the next service does not know it
    // and a call would reconnect, which may reach for a new service. An
    // operation under way keeps the handle and gets its answer.
    void forgetConnection() noexcept { serviceLost_ = true; }

    // The ID of the slot that holds the token, reported by its sessions.
    CK_SLOT_ID getSlotId() const { return slotId_; }
    void setSlotId(CK_SLOT_ID slotId) { slotId_ = slotId; }
    // The slot that holds the token, held weakly; setting it tells the old
    // and the new slot. False when it is the slot already.
    bool setSlot(const std::shared_ptr<P11Slot> &slot);
    std::shared_ptr<P11Slot> getSlot() const;

    std::shared_ptr<P11Token> getSharedToken() override;
    void buildMechanismList() override;

    bool supportsSign() override;
    bool supportsSignRecover() override;
    bool supportsVerify() override;
    bool supportsVerifyRecover() override;
    bool supportsKeyPairGen() override;

    // Fills the buffer with length bytes from the card, asked in pieces the
    // card service can carry; a failing or short answer is a P11Exception
    // and the buffer is left as it was.
    void generateRandom(CK_BYTE_PTR buffer, CK_ULONG length) override;

    // Writes the changed attributes of a token object to the card.
    virtual void storeObjectAttributes(P11Object &object, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG count);

    // The one translation of the card service's codes.
    static CK_RV translateReturnCode(iso24727ReturnCode code);
    // The translation of a failing card call of this token: a lost
    // connection, a restarted service or a call that met the card leaving
    // is told apart by asking for the application's path once.
    CK_RV convertReturnCode(iso24727ReturnCode code);
    // The same for a call that stores on the card: too few resources are
    // the card's memory (CKR_DEVICE_MEMORY) when the service said so, else
    // the host's (CKR_HOST_MEMORY). Called right after the failing call.
    CK_RV convertStoreReturnCode(iso24727ReturnCode code);
    // CKR_DEVICE_MEMORY or CKR_HOST_MEMORY for the code 7 of the calling
    // thread's last card-service call.
    static CK_RV storeMemoryCode();

    // Login and the PINs: the user's and the security officer's PIN DIDs
    // of the card application. The PIN bits of the token information follow
    // every attempt.
    void login(CK_USER_TYPE userType, const qv::Buffer &pin);
    void logout(CK_USER_TYPE userType);
    // login or logout, then the states of all the token's sessions.
    void loginSession(const std::shared_ptr<P11Session> &session, CK_USER_TYPE userType, const qv::Buffer &pin);
    void logoutSession(const std::shared_ptr<P11Session> &session);
    // Reads the DID's PIN parameters; the result is the maximum number of
    // attempts. The pointers that are not null receive the remaining
    // attempts and the length limits.
    long getMaxAttempts(const std::string &didName, long *current, long *minLength, long *maxLength);
    // Finds the two PIN DIDs; true when a name changed.
    bool updatePins();
    // Reads the PIN bits and, where the card record has none, the length
    // limits.
    void updatePinState();
    void initPin(const qv::Buffer &newPin);
    void setPin(const std::shared_ptr<P11Session> &session, const qv::Buffer &oldPin, const qv::Buffer &newPin);
    const std::string &getUserPinDid() const { return userPinDid_; }
    const std::string &getSoPinDid() const { return soPinDid_; }

    // Card administration. init clears an initialised application after the
    // security officer's login (the label trimmed of trailing blanks) or
    // initialises an empty one with the label and the SO PIN; the token's
    // objects are dropped either way. deleteApplet is false when there was
    // nothing to delete; deleteApplet and loadApplet use the configured CAP
    // and key files and do no card work without a CAP file. The key writers
    // store the record in the named DID of the security-domain application
    // `sdAid` of the same card, the public key's exponent first.
    void init(const qv::Buffer &soPin, const CK_UTF8CHAR *label);
    bool deleteApplet();
    void loadApplet();
    void setSMPrivKey(const std::string &sdAid, const std::string &didName,
                      const std::array<qv::Buffer, 7> &components);
    void setSMPubKey(const std::string &sdAid, const std::string &didName, const qv::Buffer &exponent,
                     const qv::Buffer &modulus);

    // The session table.
    CK_SESSION_HANDLE openSession(CK_FLAGS flags);
    bool addSession(const std::shared_ptr<P11Session> &session);
    bool closeSession(const std::shared_ptr<P11Session> &session);
    void closeAllSessions();
    std::shared_ptr<P11Session> getSession(CK_SESSION_HANDLE handle) const;
    CK_ULONG getSessionCount() const;
    CK_ULONG getRwSessionCount() const;
    // A session object of any session; never one of the token's own.
    std::shared_ptr<P11Object> getObject(CK_OBJECT_HANDLE handle) const;
    void findSessionObjectsInit(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
    void findSessionObjects(CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount,
                            bool hidePrivate);
    void findSessionObjectsFinal();

    // Puts an object read from the card, or kept by the host only, into
    // the container without a card call, where a reading of the card would
    // list it.
    void adoptObject(const std::shared_ptr<P11Object> &object);

protected:

    // The card half of the list: RSA encryption and decryption, and the
    // signature kinds the application lists or the configuration names.
    void addCardMechanisms();
    // The table's rows whose OID text the list holds, each row once.
    static mechanism::MechanismMap getAlgorithmList(const mechanism::MechanismTable &table,
                                                    const std::vector<std::string> &algorithms);
    // The application's algorithm texts; empty when it reports none.
    std::vector<std::string> readCardAlgorithms() const;

private:
    using SessionMap = std::map<CK_SESSION_HANDLE, std::shared_ptr<P11Session>>;

    void rebuildMechanismList();
    // The PIN DIDs and their state, read after a (re)connection.
    bool readPins();
    // Whether the PIN parameters, not the card record, give the limits.
    bool pinLimitsFromParameters() const;
    // Sets the PIN's bits for its remaining attempts.
    void setCounterBits(CK_USER_TYPE userType, long current, long maximum);
    // One reading of the card's objects, applied only when it completes.
    struct ObjectListUpdate {
        // Handles of the container's objects not found again yet.
        std::vector<CK_OBJECT_HANDLE> stale;
        std::vector<std::shared_ptr<P11Object>> added;
        // The objects read, found again or added, in the order the card
        // lists them (see followerOf).
        std::vector<std::shared_ptr<P11Object>> order;
        // Objects found again whose value changed on the card.
        std::vector<std::pair<std::shared_ptr<P11Object>, qv::Buffer>> changedValues;
    };
    using IdTable = std::map<std::string, std::string>;
    // A failing call of the object reading: the code the reading ends with
    // when the card, its connection or the service has gone, as every card
    // call converts it; CKR_OK when only the one item failed.
    CK_RV readingFailure(iso24727ReturnCode code);
    // Data objects and certificates; true when one was added or changed.
    bool updateObjectList(IdTable &ids, ObjectListUpdate &update);
    // Key DIDs; true when a key was added.
    bool updateKeyList(IdTable &ids, ObjectListUpdate &update);
    // The object a new object stands before, where a reading of the card
    // would list it: the token's objects go private data objects, public
    // ones, certificates, keys, each kind in the order the card lists them
    // (a new one last), the public key of a DID before its private key.
    // Empty at the end.
    std::shared_ptr<P11Object> followerOf(const P11Object &object) const;
    std::vector<std::shared_ptr<P11Session>> sessionsInOpeningOrder() const;

    // Connects to the leaf's path; 0 on failure.
    iso24727ReturnCode connect(unsigned long &handle) const;
    void disconnect() noexcept;
    // Connects appHandle_ again after an update; a failure leaves the token
    // without a connection, as a card that has gone.
    iso24727ReturnCode reconnect();
    // Throws unless the token has a connection, connecting again one let go
    // for want of sessions: CKR_DEVICE_REMOVED when it lost it to a failed
    // reconnection (the card or its reader went while sessions were open),
    // `otherwise` when it never had one.
    void requireConnection(CK_RV otherwise);
    // appHandle_, connected again when it was let go for want of sessions
    // (a failure raises its converted code); 0 when there is none.
    unsigned long connection();
    // Lets the connection go as it leaves scope, however the scope ends, when
    // the token has no session.
    struct IdleRelease {
        P11Token &token;
        ~IdleRelease() { token.releaseIdleConnection(); }
    };

    bool objectsStale_ = true;
    bool javaCard_ = false;
    SessionMap sessions_;
    // Sessions opened so far: their session objects are searched in the
    // order they were opened (sessionsInOpeningOrder), not by their random
    // handles.
    std::uint64_t openings_ = 0;
    mutable std::recursive_mutex mutex_;
    CK_SLOT_ID slotId_ = 0;
    std::weak_ptr<P11Slot> slot_;
    Leaf leaf_;
    CK_TOKEN_INFO tokenInfo_;
    unsigned long appHandle_ = 0;
    // appHandle_ is of a service that has gone: disconnect() makes no call.
    bool serviceLost_ = false;
    // The last reconnection failed: appHandle_ is 0 because the card went.
    bool connectionLost_ = false;
    // appHandle_ is 0 because no session needed it: connection() makes it.
    bool idle_ = false;
    std::string userPinDid_;
    std::string soPinDid_;
};

} // namespace pkcs11

#endif
