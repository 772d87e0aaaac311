/*
 * Builds a table of uniform calls over the entry points, so one loop can drive functions whose
 * parameter lists differ. A caller takes a record of values, runs a table row on it with some
 * client data, then hands the row's outs mask to resetOnly to see which out-values were cleared.
 * The record is shared state: a call writes into it, so makeStale has to run before the same
 * record serves a second check.
 */
#ifndef ISO24727_SERVICE_TESTS_ENTRYCALLS_H
#define ISO24727_SERVICE_TESTS_ENTRYCALLS_H

// The 24 entry points on a card-application connection, each called with
// the in-values of one record and writing into its out-values, so that
// tables can run them all alike.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "service/EntryPoints.h"

namespace entrytest
{

// Which out-values an entry point writes.
enum Outs { kNoOut = 0, kListOut = 1, kBytesOut = 2, kDidOut = 4 };

// In-values come with defaults that a caller may overwrite before a call; makeStale leaves them
// alone, so such changes last across calls. Rows share these fields: text, for instance, is passed
// in different parameter positions by different entry points, so changing it affects several rows.
struct EntryValues {
    unsigned long handle = 5;
    DIDScope scope = static_cast<DIDScope>(0);
    std::string name = "4E414D45";
    std::string text = "1.2.840.113549.1.1.11";
    std::string empty;
    qv::Buffer data = qv::Buffer::fromHex("0A0B0C");
    // Differs from data in both length and content (two bytes against three), so the two arguments
    // can be told apart where a call takes both.
    qv::Buffer data2 = qv::Buffer::fromHex("1D1E");
    // The second element is an empty string, so the list also carries an empty entry in a
    // non-empty list; markers does the same with an empty buffer.
    qv::marshal::StringList aids{"A000000001", ""};
    qv::marshal::BufferList markers{qv::Buffer::fromHex("01"), qv::Buffer()};
    CardApplicationServiceName service = NamedData;
    TargetType target = static_cast<TargetType>(2);
    // The largest value a 16-bit unsigned short can hold.
    unsigned short length = 65535;

    // Out-values, stale until an entry point resets them.
    qv::marshal::StringList list;
    qv::Buffer bytes;
    std::string protocol;
    std::string qualifier;
    qv::marshal::BufferList markersOut;

    // Runs after the default initializers, so a new record is ready for its first call without a
    // separate makeStale.
    EntryValues() { makeStale(); }
    void makeStale()
    {
        // Each stale value must be non-empty, because resetOnly tells a cleared out-value from an
        // untouched one by emptiness. A record reused without this step fails: after a call that
        // cleared list, a check with kBytesOut finds list empty where it expects "stale".
        list = {"stale"};
        bytes = qv::Buffer::fromHex("5757");
        protocol = "stale";
        qualifier = "stale";
        markersOut = {qv::Buffer::fromHex("57")};
    }
    // True when the out-values named by `owned` are empty and the others
    // still stale.
    bool resetOnly(int owned) const
    {
        const bool listEmpty = list.empty();
        const bool bytesEmpty = bytes.empty();
        // The three fields count as one group: if just one of them still has content, the group is
        // not empty.
        const bool didEmpty = protocol.empty() && qualifier.empty() && markersOut.empty();
        const bool listStale = list == qv::marshal::StringList{"stale"};
        const bool bytesStale = bytes == qv::Buffer::fromHex("5757");
        const bool didStale = protocol == "stale" && markersOut.size() == 1;
        // kDidOut claims bytes as well as its own group. With owned = 4, bytes, protocol,
        // qualifier and markersOut must be empty while list still holds "stale"; with owned = 2,
        // only bytes must be empty; with owned = 0, nothing may have been cleared.
        return ((owned & kListOut) ? listEmpty : listStale) &&
               ((owned & (kBytesOut | kDidOut)) ? bytesEmpty : bytesStale) && ((owned & kDidOut) ? didEmpty : didStale);
    }
};

// One table row. The client data is a separate argument, not part of the record, so the same
// values can be sent on behalf of different clients.
struct EntryCall {
    const char *name;
    // A mask of Outs in the form resetOnly expects. It has to match the out-arguments the lambda
    // passes, or the check looks at the wrong fields.
    int outs;
    bool scoped; // takes a DIDScope
    // Takes the record by non-const reference because the out-arguments bind directly to its
    // fields; the entry point's return code is handed back unchanged.
    std::function<iso24727ReturnCode(EntryValues &, const ClientData &)> call;
};

// Builds a new vector on each call, so a caller may filter or change its copy freely. The lambdas
// capture nothing and depend only on their two arguments. B and S name just the reference type to
// put inside in<>, while C and H are complete wrapper types.
inline std::vector<EntryCall> entryCalls()
{
    using qv::marshal::BufferList;
    using qv::marshal::StringList;
    using B = const qv::Buffer &;
    using S = const std::string &;
    using C = in<const ClientData &>;
    using H = in<unsigned long>;
    return {
        {"P_LoadApplet", kNoOut, false,
         [](EntryValues &v, const ClientData &c) {
             // Four neighbouring arguments are strings of the same type, so a swapped pair would
             // still compile; the order here has to be kept by hand.
             return P_LoadApplet(C(c), H(v.handle), in<S>(v.name), in<S>(v.empty), in<S>(v.text), in<S>(v.empty),
                                 in<const StringList &>(v.aids));
         }},
        {"P_DeleteApplet", kNoOut, false,
         [](EntryValues &v, const ClientData &c) {
             return P_DeleteApplet(C(c), H(v.handle), in<S>(v.name), in<S>(v.empty), in<S>(v.text));
         }},
        {"P_DeleteMF", kNoOut, false,
         [](EntryValues &v, const ClientData &c) { return P_DeleteMF(C(c), H(v.handle)); }},
        {"P_ExecuteAction", kBytesOut, false,
         [](EntryValues &v, const ClientData &c) {
             return P_ExecuteAction(C(c), H(v.handle), in<CardApplicationServiceName>(v.service), in<S>(v.text),
                                    in<B>(v.data), out<qv::Buffer &>(v.bytes));
         }},
        {"P_DataSetList", kListOut, false,
         [](EntryValues &v, const ClientData &c) {
             return P_DataSetList(C(c), H(v.handle), out<StringList &>(v.list));
         }},
        {"P_DataSetSelect", kNoOut, false,
         [](EntryValues &v, const ClientData &c) { return P_DataSetSelect(C(c), H(v.handle), in<S>(v.text)); }},
        {"P_DSIList", kListOut, false,
         [](EntryValues &v, const ClientData &c) { return P_DSIList(C(c), H(v.handle), out<StringList &>(v.list)); }},
        {"P_DSICreate", kNoOut, false,
         [](EntryValues &v, const ClientData &c) {
             return P_DSICreate(C(c), H(v.handle), in<S>(v.name), in<B>(v.data));
         }},
        {"P_DSIDelete", kNoOut, false,
         [](EntryValues &v, const ClientData &c) { return P_DSIDelete(C(c), H(v.handle), in<S>(v.name)); }},
        {"P_DSIWrite", kNoOut, false,
         [](EntryValues &v, const ClientData &c) {
             return P_DSIWrite(C(c), H(v.handle), in<S>(v.name), in<B>(v.data));
         }},
        {"P_DSIRead", kBytesOut, false,
         [](EntryValues &v, const ClientData &c) {
             return P_DSIRead(C(c), H(v.handle), in<S>(v.name), out<qv::Buffer &>(v.bytes));
         }},
        {"P_Encipher", kBytesOut, true,
         [](EntryValues &v, const ClientData &c) {
             return P_Encipher(C(c), H(v.handle), in<DIDScope>(v.scope), in<S>(v.name), in<B>(v.data),
                               out<qv::Buffer &>(v.bytes));
         }},
        {"P_Decipher", kBytesOut, true,
         [](EntryValues &v, const ClientData &c) {
             return P_Decipher(C(c), H(v.handle), in<DIDScope>(v.scope), in<S>(v.name), in<B>(v.data),
                               out<qv::Buffer &>(v.bytes));
         }},
        {"P_GetRandom", kBytesOut, false,
         [](EntryValues &v, const ClientData &c) {
             return P_GetRandom(C(c), H(v.handle), in<unsigned short>(v.length), out<qv::Buffer &>(v.bytes));
         }},
        {"P_Sign", kBytesOut, true,
         [](EntryValues &v, const ClientData &c) {
             return P_Sign(C(c), H(v.handle), in<DIDScope>(v.scope), in<S>(v.name), in<S>(v.text), in<B>(v.data),
                           out<qv::Buffer &>(v.bytes));
         }},
        {"P_VerifySignature", kNoOut, true,
         [](EntryValues &v, const ClientData &c) {
             // data and data2 have the same type, and only their order distinguishes them.
             return P_VerifySignature(C(c), H(v.handle), in<DIDScope>(v.scope), in<S>(v.name), in<S>(v.text),
                                      in<B>(v.data), in<B>(v.data2));
         }},
        {"P_DIDList", kListOut, false,
         [](EntryValues &v, const ClientData &c) {
             return P_DIDList(C(c), H(v.handle), in<S>(v.text), out<StringList &>(v.list));
         }},
        {"P_DIDCreate", kNoOut, false,
         [](EntryValues &v, const ClientData &c) {
             // The unnamed empty buffer is a temporary that lives until the whole call expression
             // ends, so the reference to it stays valid during the call.
             return P_DIDCreate(C(c), H(v.handle), in<S>(v.name), in<S>(v.text), in<S>(v.empty),
                                in<const BufferList &>(v.markers), in<B>(qv::Buffer()), in<B>(v.data2));
         }},
        {"P_DIDGet", kDidOut, true,
         [](EntryValues &v, const ClientData &c) {
             // Writes four out-values, yet its mask is kDidOut alone, since resetOnly already
             // includes bytes under that flag.
             return P_DIDGet(C(c), H(v.handle), in<DIDScope>(v.scope), in<S>(v.name), out<std::string &>(v.protocol),
                             out<std::string &>(v.qualifier), out<BufferList &>(v.markersOut),
                             out<qv::Buffer &>(v.bytes));
         }},
        {"P_DIDUpdate", kNoOut, false,
         [](EntryValues &v, const ClientData &c) {
             return P_DIDUpdate(C(c), H(v.handle), in<S>(v.name), in<const BufferList &>(v.markers), in<B>(v.data2));
         }},
        {"P_DIDDelete", kNoOut, false,
         [](EntryValues &v, const ClientData &c) { return P_DIDDelete(C(c), H(v.handle), in<S>(v.name)); }},
        {"P_DIDAuthenticate", kBytesOut, true,
         [](EntryValues &v, const ClientData &c) {
             return P_DIDAuthenticate(C(c), H(v.handle), in<DIDScope>(v.scope), in<S>(v.name), in<B>(v.data),
                                      out<qv::Buffer &>(v.bytes));
         }},
        {"P_DIDDeAuthenticate", kNoOut, true,
         [](EntryValues &v, const ClientData &c) {
             return P_DIDDeAuthenticate(C(c), H(v.handle), in<DIDScope>(v.scope), in<S>(v.name));
         }},
        {"P_ACLList", kBytesOut, false,
         [](EntryValues &v, const ClientData &c) {
             return P_ACLList(C(c), H(v.handle), in<TargetType>(v.target), in<S>(v.name), out<qv::Buffer &>(v.bytes));
         }},
    };
}

} // namespace entrytest

#endif
