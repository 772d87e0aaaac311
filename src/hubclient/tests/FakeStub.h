/*
 * Stands in for the client stub: a test fills the answer fields of its thread's instance, runs the
 * code that calls the stub, then compares method and sent with what it expects. The call methods
 * follow one pattern: they copy answer fields into their outputs, then return through record,
 * which notes the name and the inputs and gives back the code. The instance and the count of takes
 * are both thread local, so a test has to set and inspect them on the thread that makes the calls.
 * Calling reset first keeps the answers of one test out of the next.
 */
#ifndef HUBCLIENT_TESTS_FAKESTUB_H
#define HUBCLIENT_TESTS_FAKESTUB_H

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "iso24727/Iso24727Types.h"
#include "qv/Buffer.h"
#include "qv/marshal/ReplyCardMemory.h"

// Only pointers to this type are used here, so it can stay incomplete.
struct PathCapabilities;

// A client stub that records every call and answers with what the test
// set: one per thread, counted when taken.
struct FakeStub {
    // What was sent: the method name and each value as text.
    std::string method;
    // The inputs of the latest call only, in the order the method hands them to record; outputs
    // are not listed. CardApplicationConnect with path p and exclusive true leaves two entries,
    // 'p' and true.
    std::vector<std::string> sent;
    // What comes back.
    int code = API_OK;
    // Handed out by both connect methods and by CardApplicationNotifyRegister.
    unsigned long handle = 0;
    // Serves as the path of a notification, the description of a service or the protocol of a DID,
    // depending on the method called.
    std::string text;
    int event = 0;
    // One list shared by the methods that return names, algorithms or paths.
    std::vector<std::string> strings;
    std::vector<CardApplicationServiceName> serviceNames;
    // Returned unchanged as the ACL, content, response or result of a call, and used by
    // PathObjectCapabilities as the raw content of the block it allocates.
    qv::Buffer bytes;
    // The qualifier DIDGet returns, kept apart from text so that a test can tell it from the
    // protocol.
    std::string text2;
    std::vector<qv::Buffer> markers;
    // The reply says its code 7 is the card's memory.
    bool cardMemory = false;
    // The call runs out of the client's memory.
    bool outOfMemory = false;

    // Each call adds one to the count, so after a reset two calls leave taken at 2. A test that
    // only sets or inspects the stub should use instance, which leaves the count alone.
    static FakeStub &current()
    {
        ++taken();
        return instance();
    }
    static FakeStub &instance()
    {
        static thread_local FakeStub stub;
        return stub;
    }
    // Returns a reference so that current can raise the count and reset can set it to zero.
    static int &taken()
    {
        static thread_local int count = 0;
        return count;
    }
    // Assigns a fresh object over the existing one, so references taken earlier stay valid and see
    // the defaults. Stubs of other threads are not touched.
    static void reset()
    {
        instance() = FakeStub();
        taken() = 0;
    }

    // The mark for an empty buffer keeps it visible in sent, also inside a list.
    static std::string hex(const qv::Buffer &value) { return value.empty() ? "<>" : value.toHex("", true); }

    // Replaces what the previous call left, so a test that makes several calls has to look at sent
    // after each one. The values are turned into text by the show overload for their type, in
    // argument order.
    template <class... Values> int record(const char *name, const Values &...values)
    {
        method = name;
        sent.clear();
        (sent.push_back(show(values)), ...);
        // Thrown after the inputs are noted, so a test can still check what the failing call sent.
        // It also comes before the card memory flag, which therefore stays as it was when both are
        // set.
        if (outOfMemory)
            throw std::bad_alloc();
        if (cardMemory)
            qv::marshal::replyCardMemory() = true;
        return code;
    }
    // The quotes keep an empty string visible and tell the text '5' from the number 5.
    static std::string show(const std::string &value) { return "'" + value + "'"; }
    static std::string show(const qv::Buffer &value) { return hex(value); }
    // A string literal given to record would land here, because a pointer converts to bool before
    // a std::string is considered; pass a std::string instead.
    static std::string show(bool value) { return value ? "true" : "false"; }
    static std::string show(unsigned long value) { return std::to_string(value); }
    static std::string show(unsigned int value) { return std::to_string(value); }
    static std::string show(int value) { return std::to_string(value); }
    static std::string show(unsigned short value) { return std::to_string(value); }
    // A comma follows every item, the last one too: an empty list shows as [] and two empty
    // buffers as [<>,<>,].
    static std::string show(const std::vector<qv::Buffer> &value)
    {
        std::string all = "[";
        for (const auto &item : value)
            all += hex(item) + ",";
        return all + "]";
    }
    // Each item keeps its quotes, so the items x and y show as ['x','y',].
    static std::string show(const std::vector<std::string> &value)
    {
        std::string all = "[";
        for (const auto &item : value)
            all += show(item) + ",";
        return all + "]";
    }

    int Initialize() { return record("Initialize"); }
    int Terminate() { return record("Terminate"); }
    // Enum inputs are cast to int before they are recorded, here and in the other methods, so
    // expected values are written as numbers.
    int ACLAccessRuleModify(unsigned long h, TargetType t, const std::string &target, CardApplicationServiceName s,
                            const std::string &action, const qv::Buffer &condition)
    {
        return record("ACLAccessRuleModify", h, static_cast<int>(t), target, static_cast<int>(s), action, condition);
    }
    // The output is filled before record runs, so the caller's buffer changes even when the code
    // is an error or the call throws. The same holds for the other methods that copy answer fields
    // without a condition.
    int ACLList(unsigned long h, TargetType t, const std::string &target, qv::Buffer &acl)
    {
        acl = bytes;
        return record("ACLList", h, static_cast<int>(t), target);
    }
    int CardApplicationAlgorithms(const std::string &path, std::vector<std::string> &names)
    {
        names = strings;
        return record("CardApplicationAlgorithms", path);
    }
    int CardApplicationClear(unsigned long h, const qv::Buffer &name)
    {
        return record("CardApplicationClear", h, name);
    }
    int CardApplicationConnect(const std::string &path, bool exclusive, unsigned long &out)
    {
        out = handle;
        return record("CardApplicationConnect", path, exclusive);
    }
    int CardApplicationConnectEx(const std::string &path, bool exclusive, PinCachePolicy policy, unsigned long &out)
    {
        out = handle;
        return record("CardApplicationConnectEx", path, exclusive, static_cast<int>(policy));
    }
    // The name goes through a Buffer and so shows as hex, not as quoted text. Passing the size
    // along keeps zero bytes inside the name.
    int CardApplicationCreate(unsigned long h, const std::string &name, const qv::Buffer &acl)
    {
        return record("CardApplicationCreate", h, qv::Buffer(name.data(), name.size()), acl);
    }
    int CardApplicationDelete(unsigned long h, const std::string &name)
    {
        return record("CardApplicationDelete", h, qv::Buffer(name.data(), name.size()));
    }
    int CardApplicationDisconnect(unsigned long h) { return record("CardApplicationDisconnect", h); }
    int CardApplicationEndSession(unsigned long h) { return record("CardApplicationEndSession", h); }
    // The name and the secret are both buffers and show as hex, while the profile shows in quotes.
    int CardApplicationInit(unsigned long h, const qv::Buffer &name, const qv::Buffer &secret,
                            const std::string &profile)
    {
        return record("CardApplicationInit", h, name, secret, profile);
    }
    int CardApplicationList(unsigned long h, std::vector<std::string> &names)
    {
        names = strings;
        return record("CardApplicationList", h);
    }
    // Returns at once: the timeout is noted as a number and never waited for.
    int CardApplicationNotify(unsigned long h, unsigned int timeout, std::string &path, NotifyEvent &out)
    {
        path = text;
        out = static_cast<NotifyEvent>(event);
        return record("CardApplicationNotify", h, timeout);
    }
    int CardApplicationNotifyRegister(const std::string &path, unsigned long &out)
    {
        out = handle;
        return record("CardApplicationNotifyRegister", path);
    }
    int CardApplicationNotifyUnregister(unsigned long h) { return record("CardApplicationNotifyUnregister", h); }
    // The whole request list becomes a single entry in sent, however many paths it asks for.
    int CardApplicationPath(const std::vector<std::string> &requests, std::vector<std::string> &paths)
    {
        paths = strings;
        return record("CardApplicationPath", requests);
    }
    int CardApplicationServiceCreate(unsigned long h, CardApplicationServiceName s)
    {
        return record("CardApplicationServiceCreate", h, static_cast<int>(s));
    }
    int CardApplicationServiceDelete(unsigned long h, CardApplicationServiceName s)
    {
        return record("CardApplicationServiceDelete", h, static_cast<int>(s));
    }
    int CardApplicationServiceDescribe(unsigned long h, CardApplicationServiceName s, std::string &description)
    {
        description = text;
        return record("CardApplicationServiceDescribe", h, static_cast<int>(s));
    }
    // Needs its own answer field because the list holds enum values, not strings.
    int CardApplicationServiceList(unsigned long h, std::vector<CardApplicationServiceName> &names)
    {
        names = serviceNames;
        return record("CardApplicationServiceList", h);
    }
    int CardApplicationServiceLoad(unsigned long h, CardApplicationServiceName s, const qv::Buffer &package)
    {
        return record("CardApplicationServiceLoad", h, static_cast<int>(s), package);
    }
    int CardApplicationStartSession(unsigned long h, DIDScope scope, const std::string &name, const qv::Buffer &secret,
                                    unsigned long sam)
    {
        return record("CardApplicationStartSession", h, static_cast<int>(scope), name, secret, sam);
    }
    int DIDAuthenticate(unsigned long h, DIDScope scope, const std::string &name, const qv::Buffer &secret,
                        qv::Buffer &response)
    {
        response = bytes;
        return record("DIDAuthenticate", h, static_cast<int>(scope), name, secret);
    }
    // Leaves seven entries in sent, since the values together count as one.
    int DIDCreate(unsigned long h, const std::string &name, const std::string &protocol, const std::string &qualifier,
                  const std::vector<qv::Buffer> &values, const qv::Buffer &acl, const qv::Buffer &attributes)
    {
        return record("DIDCreate", h, name, protocol, qualifier, values, acl, attributes);
    }
    int DIDDeAuthenticate(unsigned long h, DIDScope scope, const std::string &name)
    {
        return record("DIDDeAuthenticate", h, static_cast<int>(scope), name);
    }
    int DIDDelete(unsigned long h, const std::string &name) { return record("DIDDelete", h, name); }
    // Fills its four outputs from four different fields, so a caller that mixes up protocol and
    // qualifier shows in a test.
    int DIDGet(unsigned long h, DIDScope scope, const std::string &name, std::string &protocol, std::string &qualifier,
               std::vector<qv::Buffer> &values, qv::Buffer &attributes)
    {
        protocol = text;
        qualifier = text2;
        values = markers;
        attributes = bytes;
        return record("DIDGet", h, static_cast<int>(scope), name);
    }
    int DIDList(unsigned long h, const std::string &qualifier, std::vector<std::string> &names)
    {
        names = strings;
        return record("DIDList", h, qualifier);
    }
    int DIDUpdate(unsigned long h, const std::string &name, const std::vector<qv::Buffer> &values,
                  const qv::Buffer &attributes)
    {
        return record("DIDUpdate", h, name, values, attributes);
    }
    int DSICreate(unsigned long h, const std::string &name, const qv::Buffer &content)
    {
        return record("DSICreate", h, name, content);
    }
    int DSIDelete(unsigned long h, const std::string &name) { return record("DSIDelete", h, name); }
    int DSIList(unsigned long h, std::vector<std::string> &names)
    {
        names = strings;
        return record("DSIList", h);
    }
    int DSIRead(unsigned long h, const std::string &name, qv::Buffer &content)
    {
        content = bytes;
        return record("DSIRead", h, name);
    }
    int DSIWrite(unsigned long h, const std::string &name, const qv::Buffer &content)
    {
        return record("DSIWrite", h, name, content);
    }
    int DataSetCreate(unsigned long h, const std::string &name, const qv::Buffer &acl)
    {
        return record("DataSetCreate", h, name, acl);
    }
    int DataSetDelete(unsigned long h, const std::string &name) { return record("DataSetDelete", h, name); }
    int DataSetList(unsigned long h, std::vector<std::string> &names)
    {
        names = strings;
        return record("DataSetList", h);
    }
    int DataSetSelect(unsigned long h, const std::string &name) { return record("DataSetSelect", h, name); }
    // Nothing is computed: the result is bytes whatever the input. Encipher and Hash answer the
    // same way, so only the recorded method name tells the three apart.
    int Decipher(unsigned long h, DIDScope scope, const std::string &name, const qv::Buffer &in, qv::Buffer &out)
    {
        out = bytes;
        return record("Decipher", h, static_cast<int>(scope), name, in);
    }
    int Encipher(unsigned long h, DIDScope scope, const std::string &name, const qv::Buffer &in, qv::Buffer &out)
    {
        out = bytes;
        return record("Encipher", h, static_cast<int>(scope), name, in);
    }
    int Hash(unsigned long h, DIDScope scope, const std::string &name, const qv::Buffer &in, qv::Buffer &out)
    {
        out = bytes;
        return record("Hash", h, static_cast<int>(scope), name, in);
    }
    // Only the name shows as hex; the key file and the aid show as quoted text.
    int DeleteApplet(unsigned long h, const std::string &name, const std::string &keyFile, const std::string &aid)
    {
        return record("DeleteApplet", h, qv::Buffer(name.data(), name.size()), keyFile, aid);
    }
    int DeleteMF(unsigned long h) { return record("DeleteMF", h); }
    int ExecuteAction(unsigned long h, CardApplicationServiceName s, const std::string &action, const qv::Buffer &in,
                      qv::Buffer &out)
    {
        out = bytes;
        return record("ExecuteAction", h, static_cast<int>(s), action, in);
    }
    // The length is recorded but does not shape the result: a request for 8 with three bytes set
    // returns those three.
    int GetRandom(unsigned long h, unsigned short length, qv::Buffer &out)
    {
        out = bytes;
        return record("GetRandom", h, length);
    }
    // Leaves six entries in sent, with the list of aids as the last.
    int LoadApplet(unsigned long h, const std::string &cap, const std::string &key, const std::string &domain,
                   const std::string &classAid, const std::vector<std::string> &aids)
    {
        return record("LoadApplet", h, cap, key, domain, classAid, aids);
    }
    // Unlike the other outputs, this one is written only when the code is API_OK; on an error the
    // caller's pointer keeps its value. The block comes from malloc and passes to the caller, who
    // has to release it with free.
    int PathObjectCapabilities(const std::string &path, PathCapabilities **out)
    {
        if (code == API_OK) {
            // malloc may return null for a size of zero, so an empty answer asks for one byte; an
            // answer of 12 bytes asks for 12.
            void *block = std::malloc(bytes.size() ? bytes.size() : 1);
            if (bytes.size())
                std::memcpy(block, bytes.data(), bytes.size());
            *out = static_cast<PathCapabilities *>(block);
        }
        return record("PathObjectCapabilities", path);
    }
    int Sign(unsigned long h, DIDScope scope, const std::string &name, const std::string &oid, const qv::Buffer &in,
             qv::Buffer &out)
    {
        out = bytes;
        return record("Sign", h, static_cast<int>(scope), name, oid, in);
    }
    // There is no output, so the verdict a caller sees is the code alone.
    int VerifyCertificate(unsigned long h, DIDScope scope, const std::string &root, int type, const qv::Buffer &in)
    {
        return record("VerifyCertificate", h, static_cast<int>(scope), root, type, in);
    }
    // The signature is recorded before the digest, both as hex, so swapped arguments show in sent.
    // As with certificates, the code set by the test decides the outcome.
    int VerifySignature(unsigned long h, DIDScope scope, const std::string &name, const std::string &oid,
                        const qv::Buffer &signature, const qv::Buffer &digest)
    {
        return record("VerifySignature", h, static_cast<int>(scope), name, oid, signature, digest);
    }
};

#endif
