/*
 * Declares one method per card-service call, with C++ strings, vectors and qv::Buffer for the
 * arguments and results, and an int as the answer code. A caller takes the object from current(),
 * opens a connection with CardApplicationConnect or CardApplicationConnectEx, and passes the
 * number written to out as h in the calls on that connection. Results come back through reference
 * parameters, except in PathObjectCapabilities, which hands out a pointer to a record. The order
 * the contract checks is Initialize first, then connections and their calls, then Terminate.
 */
#ifndef P11TEST_FAKEHUB_SERVICESTUB_H
#define P11TEST_FAKEHUB_SERVICESTUB_H

// The stand-in for the client library's per-thread stub: the exports of the
// fake run the real library's frame (argument checks, result blocks,
// trace) and reach the in-memory model through this one object instead of
// a remote call.

#include <string>
#include <vector>

#include "iso24727/Iso24727Types.h"
#include "qv/Buffer.h"

// Only a pointer to the record passes through this header, so a declaration is enough. It stands
// at global scope because inside the namespace it would declare a different type.
struct PathCapabilities;

namespace p11test
{
namespace fakehub
{

// The class has no data members, so whatever must last between two calls, such as open
// connections, is kept outside the object.
class ServiceStub
{
public:
    // Gives a reference, so the caller neither owns nor frees the object.
    static ServiceStub &current();
    // ReconnectStartsService: the process's choice, kept by the model.
    static void setReconnectStarts(bool starts);

    // Through the function table, checkContract expects API_ALREADY_INITIALIZED from a second call
    // without a Terminate between.
    int Initialize();
    // Handles do not outlive this: after a new Initialize, checkContract expects an old handle to
    // be refused as unknown.
    int Terminate();
    int ACLAccessRuleModify(unsigned long h, TargetType t, const std::string &target, CardApplicationServiceName s,
                            const std::string &action, const qv::Buffer &condition);
    int ACLList(unsigned long h, TargetType t, const std::string &target, qv::Buffer &acl);
    int CardApplicationAlgorithms(const std::string &path, std::vector<std::string> &names);
    int CardApplicationClear(unsigned long h, const qv::Buffer &name);
    // By checkContract, two connections to one path get different handles, neither of them 0. An
    // unknown path gives API_NAMED_ENTITY_NOT_FOUND, while a known path that names a card and no
    // application gives API_INCORRECT_PARAMETER.
    int CardApplicationConnect(const std::string &path, bool exclusive, unsigned long &out);
    int CardApplicationConnectEx(const std::string &path, bool exclusive, PinCachePolicy policy, unsigned long &out);
    int CardApplicationCreate(unsigned long h, const std::string &name, const qv::Buffer &acl);
    int CardApplicationDelete(unsigned long h, const std::string &name);
    // The contract wants API_INCORRECT_PARAMETER here for a closed or never given handle, where
    // GetRandom answers API_INVALID_HANDLE to the same handle.
    int CardApplicationDisconnect(unsigned long h);
    int CardApplicationEndSession(unsigned long h);
    int CardApplicationInit(unsigned long h, const qv::Buffer &name, const qv::Buffer &secret,
                            const std::string &profile);
    int CardApplicationList(unsigned long h, std::vector<std::string> &names);
    int CardApplicationNotify(unsigned long h, unsigned int timeout, std::string &path, NotifyEvent &out);
    int CardApplicationNotifyRegister(const std::string &path, unsigned long &out);
    int CardApplicationNotifyUnregister(unsigned long h);
    int CardApplicationPath(const std::vector<std::string> &requests, std::vector<std::string> &paths);
    int CardApplicationServiceCreate(unsigned long h, CardApplicationServiceName s);
    int CardApplicationServiceDelete(unsigned long h, CardApplicationServiceName s);
    int CardApplicationServiceDescribe(unsigned long h, CardApplicationServiceName s, std::string &description);
    int CardApplicationServiceList(unsigned long h, std::vector<CardApplicationServiceName> &names);
    int CardApplicationServiceLoad(unsigned long h, CardApplicationServiceName s, const qv::Buffer &package);
    int CardApplicationStartSession(unsigned long h, DIDScope scope, const std::string &name, const qv::Buffer &secret,
                                    unsigned long sam);
    int DIDAuthenticate(unsigned long h, DIDScope scope, const std::string &name, const qv::Buffer &secret,
                        qv::Buffer &response);
    int DIDCreate(unsigned long h, const std::string &name, const std::string &protocol, const std::string &qualifier,
                  const std::vector<qv::Buffer> &values, const qv::Buffer &acl, const qv::Buffer &attributes);
    int DIDDeAuthenticate(unsigned long h, DIDScope scope, const std::string &name);
    int DIDDelete(unsigned long h, const std::string &name);
    int DIDGet(unsigned long h, DIDScope scope, const std::string &name, std::string &protocol, std::string &qualifier,
               std::vector<qv::Buffer> &values, qv::Buffer &attributes);
    int DIDList(unsigned long h, const std::string &qualifier, std::vector<std::string> &names);
    int DIDUpdate(unsigned long h, const std::string &name, const std::vector<qv::Buffer> &values,
                  const qv::Buffer &attributes);
    int DSICreate(unsigned long h, const std::string &name, const qv::Buffer &content);
    int DSIDelete(unsigned long h, const std::string &name);
    int DSIList(unsigned long h, std::vector<std::string> &names);
    int DSIRead(unsigned long h, const std::string &name, qv::Buffer &content);
    int DSIWrite(unsigned long h, const std::string &name, const qv::Buffer &content);
    int DataSetCreate(unsigned long h, const std::string &name, const qv::Buffer &acl);
    int DataSetDelete(unsigned long h, const std::string &name);
    int DataSetList(unsigned long h, std::vector<std::string> &names);
    int DataSetSelect(unsigned long h, const std::string &name);
    int Decipher(unsigned long h, DIDScope scope, const std::string &name, const qv::Buffer &in, qv::Buffer &out);
    int Encipher(unsigned long h, DIDScope scope, const std::string &name, const qv::Buffer &in, qv::Buffer &out);
    int Hash(unsigned long h, DIDScope scope, const std::string &name, const qv::Buffer &in, qv::Buffer &out);
    int DeleteApplet(unsigned long h, const std::string &name, const std::string &keyFile, const std::string &aid);
    int DeleteMF(unsigned long h);
    int ExecuteAction(unsigned long h, CardApplicationServiceName s, const std::string &action, const qv::Buffer &in,
                      qv::Buffer &out);
    // The contract's application takes lengths 1 to 256: 0 and 257 are refused with
    // API_INCORRECT_PARAMETER, and 16 gives exactly 16 bytes.
    int GetRandom(unsigned long h, unsigned short length, qv::Buffer &out);
    int LoadApplet(unsigned long h, const std::string &cap, const std::string &key, const std::string &domain,
                   const std::string &classAid, const std::vector<std::string> &aids);
    // checkContract reads type 0, 1 or 2 from the record for a slot, card or application path,
    // expects the pointer to stay null for an unknown path, and gives the record back with
    // iso24727Free.
    int PathObjectCapabilities(const std::string &path, PathCapabilities **out);
    int Sign(unsigned long h, DIDScope scope, const std::string &name, const std::string &oid, const qv::Buffer &in,
             qv::Buffer &out);
    int VerifyCertificate(unsigned long h, DIDScope scope, const std::string &root, int type, const qv::Buffer &in);
    // The signature comes before the digest; both have the same type, so swapped arguments would
    // still compile.
    int VerifySignature(unsigned long h, DIDScope scope, const std::string &name, const std::string &oid,
                        const qv::Buffer &signature, const qv::Buffer &digest);
};

} // namespace fakehub
} // namespace p11test

#endif
