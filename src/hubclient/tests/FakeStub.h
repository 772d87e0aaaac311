#ifndef HUBCLIENT_TESTS_FAKESTUB_H
#define HUBCLIENT_TESTS_FAKESTUB_H

#include <string>
#include <vector>

#include "iso24727/Iso24727Types.h"
#include "qv/Buffer.h"

// A client stub that records every call and answers with what the test
// set: one per thread, counted when taken.
struct FakeStub {
    // What was sent: the method name and each value as text.
    std::string method;
    std::vector<std::string> sent;
    // What comes back.
    int code = API_OK;
    unsigned long handle = 0;
    std::string text;
    int event = 0;
    std::vector<std::string> strings;
    std::vector<CardApplicationServiceName> serviceNames;
    qv::Buffer bytes;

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
    static int &taken()
    {
        static thread_local int count = 0;
        return count;
    }
    static void reset()
    {
        instance() = FakeStub();
        taken() = 0;
    }

    static std::string hex(const qv::Buffer &value) { return value.empty() ? "<>" : value.toHex("", true); }

    template <class... Values> int record(const char *name, const Values &...values)
    {
        method = name;
        sent.clear();
        (sent.push_back(show(values)), ...);
        return code;
    }
    static std::string show(const std::string &value) { return "'" + value + "'"; }
    static std::string show(const qv::Buffer &value) { return hex(value); }
    static std::string show(bool value) { return value ? "true" : "false"; }
    static std::string show(unsigned long value) { return std::to_string(value); }
    static std::string show(unsigned int value) { return std::to_string(value); }
    static std::string show(int value) { return std::to_string(value); }
    static std::string show(const std::vector<std::string> &value)
    {
        std::string all = "[";
        for (const auto &item : value)
            all += show(item) + ",";
        return all + "]";
    }

    int Initialize() { return record("Initialize"); }
    int Terminate() { return record("Terminate"); }
    int ACLAccessRuleModify(unsigned long h, TargetType t, const std::string &target, CardApplicationServiceName s,
                            const std::string &action, const qv::Buffer &condition)
    {
        return record("ACLAccessRuleModify", h, static_cast<int>(t), target, static_cast<int>(s), action, condition);
    }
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
};

#endif
