/*
 * Turns typed client calls into numbered remote calls over a pair of archives. A P_ method wraps
 * its arguments with in or out, which marks their direction, and hands them with its number and
 * name to the private path through call, which checks the binding and passes everything to
 * marshal::invoke. The code that comes back is the method's result, and out-values are delivered
 * through the caller's references. The three pointers stored by bind are the state the methods
 * share, so bind has to come first. At the end, compile-time assertions compare the method
 * signatures with the rows of the call table, so a parameter change on one side alone stops the
 * build.
 */
#include "hubclient/ISO24727Proxy.h"

#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

#include "qv/marshal/CallTable.h"

namespace qv
{
namespace iso24727
{
namespace client
{

using marshal::in;
using marshal::out;

// Nothing handed to bind is deleted here: the proxy keeps plain pointers, so the archives and the
// trace stream belong to whoever created them.
ISO24727Proxy::~ISO24727Proxy() = default;

// Replaces the whole binding at once. Nothing is checked here: a null pointer is stored as it is
// and shows up only at the next call, which then throws. Binding nulls therefore also serves to
// detach the proxy.
void ISO24727Proxy::bind(Archive *output, Archive *input, std::ostream *trace)
{
    // Only the addresses are kept, so both archives and the stream must outlive the last call made
    // through this binding. There is no lock, so bind must not run while another thread is inside
    // a call.
    output_ = output;
    input_ = input;
    trace_ = trace;
}

// The common path of the P_ methods. The pack holds the in and out wrappers in wire order, and its
// types select the matching instantiation of marshal::invoke. The template is defined in this
// source file, so its implicit instantiations come from the methods below. A new method needs its
// own number, the name used in the trace and its wrappers, in-values first.
template <class... P>
iso24727ReturnCode ISO24727Proxy::call(unsigned id, const char *name, const ClientData *client, const P &...params)
{
    // Checked before invoke, because the archives and the client data are dereferenced in the next
    // statement. A refused call therefore touches neither archive. The trace stream counts as part
    // of the binding, so a proxy with two good archives and no stream still throws. A null client
    // gives the same message, even when bind was done. Thrown inside the steps of
    // hubclient::runExport, this error ends as API_INTERNAL_ERROR.
    if (!trace_ || !input_ || !output_ || !client)
        throw std::runtime_error("proxy object has not been bound");
    // The cast does no range check: a number without a named enumerator is passed on to the caller
    // as it came. Exceptions from invoke are not caught here either, so callers must expect both a
    // failure code and a throw.
    return static_cast<iso24727ReturnCode>(marshal::invoke(*output_, *input_, trace_, name, id, *client, params...));
}

// Passes no wrapped values, so the pack in call is empty and the return code is the only result.
iso24727ReturnCode ISO24727Proxy::P_Initialize(const ClientData *client)
{
    return call(1, "P_Initialize", client);
}

iso24727ReturnCode ISO24727Proxy::P_Terminate(const ClientData *client)
{
    return call(2, "P_Terminate", client);
}

// The path given and the paths returned have the same type, StringList. Only the in and out
// wrappers, and the const in the signature, tell the two directions apart.
iso24727ReturnCode ISO24727Proxy::P_CardApplicationPath(const ClientData *client, const StringList &path,
                                                        StringList &result)
{
    return call(3, "P_CardApplicationPath", client, in<const StringList &>(path), out<StringList &>(result));
}

// The handle is an out-value here, while the unregister and notify calls below take theirs as an
// in-value of the same type, unsigned long.
iso24727ReturnCode ISO24727Proxy::P_CardApplicationNotifyRegister(const ClientData *client, const std::string &path,
                                                                  unsigned long &notifyHandle)
{
    return call(4, "P_CardApplicationNotifyRegister", client, in<const std::string &>(path),
                out<unsigned long &>(notifyHandle));
}

iso24727ReturnCode ISO24727Proxy::P_CardApplicationNotifyUnregister(const ClientData *client,
                                                                    unsigned long notifyHandle)
{
    return call(5, "P_CardApplicationNotifyUnregister", client, in<unsigned long>(notifyHandle));
}

// The handle is unsigned long and the timeout unsigned int. The assertions at the end treat these
// as different types even on platforms where both have 32 bits, so one must not be swapped for the
// other. The event comes back as a plain int and is not checked against any set of values here.
iso24727ReturnCode ISO24727Proxy::P_CardApplicationNotify(const ClientData *client, unsigned long notifyHandle,
                                                          unsigned int timeout, std::string &path, int &event)
{
    return call(6, "P_CardApplicationNotify", client, in<unsigned long>(notifyHandle), in<unsigned int>(timeout),
                out<std::string &>(path), out<int &>(event));
}

// The two buffers stand next to each other and have the same type, so exchanging them would still
// compile and still pass the signature assertion. Their order, authenticationData before initData,
// must be kept by hand. Empty buffers are passed on and not refused here.
iso24727ReturnCode ISO24727Proxy::P_CardApplicationInit(const ClientData *client, unsigned long handle,
                                                        const qv::Buffer &authenticationData,
                                                        const qv::Buffer &initData, const std::string &profile)
{
    return call(7, "P_CardApplicationInit", client, in<unsigned long>(handle),
                in<const qv::Buffer &>(authenticationData), in<const qv::Buffer &>(initData),
                in<const std::string &>(profile));
}

iso24727ReturnCode ISO24727Proxy::P_CardApplicationClear(const ClientData *client, unsigned long handle,
                                                         const qv::Buffer &authenticationData)
{
    return call(8, "P_CardApplicationClear", client, in<unsigned long>(handle),
                in<const qv::Buffer &>(authenticationData));
}

// Four strings follow one another: capFile, keyFile, securityDomainAid, classAid. The compiler
// cannot tell them apart, so callers and this body have to keep that order. The strings are
// forwarded as text; no file is opened here.
iso24727ReturnCode ISO24727Proxy::P_LoadApplet(const ClientData *client, unsigned long handle,
                                               const std::string &capFile, const std::string &keyFile,
                                               const std::string &securityDomainAid, const std::string &classAid,
                                               const StringList &aids)
{
    return call(9, "P_LoadApplet", client, in<unsigned long>(handle), in<const std::string &>(capFile),
                in<const std::string &>(keyFile), in<const std::string &>(securityDomainAid),
                in<const std::string &>(classAid), in<const StringList &>(aids));
}

// Here keyFile is the second string after the handle, as in P_LoadApplet, but it is followed by
// the package identifier and no list.
iso24727ReturnCode ISO24727Proxy::P_DeleteApplet(const ClientData *client, unsigned long handle,
                                                 const std::string &applicationName, const std::string &keyFile,
                                                 const std::string &packageAid)
{
    return call(10, "P_DeleteApplet", client, in<unsigned long>(handle), in<const std::string &>(applicationName),
                in<const std::string &>(keyFile), in<const std::string &>(packageAid));
}

iso24727ReturnCode ISO24727Proxy::P_DeleteMF(const ClientData *client, unsigned long handle)
{
    return call(11, "P_DeleteMF", client, in<unsigned long>(handle));
}

// Takes a path, since the connection handle is what the call produces. The handle passed to the
// later calls is a value of this same unsigned long type.
iso24727ReturnCode ISO24727Proxy::P_CardApplicationConnect(const ClientData *client, const std::string &path,
                                                           bool exclusiveUse, unsigned long &connectionHandle)
{
    return call(12, "P_CardApplicationConnect", client, in<const std::string &>(path), in<bool>(exclusiveUse),
                out<unsigned long &>(connectionHandle));
}

iso24727ReturnCode ISO24727Proxy::P_CardApplicationDisconnect(const ClientData *client, unsigned long handle)
{
    return call(13, "P_CardApplicationDisconnect", client, in<unsigned long>(handle));
}

// Two values of type unsigned long travel in this call: handle goes first and samConnectionHandle
// last, after the authentication data. Both are forwarded unchecked, so a zero reaches the other
// side as a zero.
iso24727ReturnCode ISO24727Proxy::P_CardApplicationStartSession(const ClientData *client, unsigned long handle,
                                                                DIDScope scope, const std::string &didName,
                                                                const qv::Buffer &authenticationData,
                                                                unsigned long samConnectionHandle)
{
    return call(14, "P_CardApplicationStartSession", client, in<unsigned long>(handle), in<DIDScope>(scope),
                in<const std::string &>(didName), in<const qv::Buffer &>(authenticationData),
                in<unsigned long>(samConnectionHandle));
}

iso24727ReturnCode ISO24727Proxy::P_CardApplicationEndSession(const ClientData *client, unsigned long handle)
{
    return call(15, "P_CardApplicationEndSession", client, in<unsigned long>(handle));
}

// Has the same parameter types as P_DataSetList and P_DSIList. The numbers 16, 25 and 29 and the
// names are what separate the three bodies.
iso24727ReturnCode ISO24727Proxy::P_CardApplicationList(const ClientData *client, unsigned long handle,
                                                        StringList &names)
{
    return call(16, "P_CardApplicationList", client, in<unsigned long>(handle), out<StringList &>(names));
}

// The types after the client, handle, string and buffer, are shared with P_DataSetCreate,
// P_DSICreate and P_DSIWrite. The assertions compare signatures and do not look at the number
// written in a body, so when one of these is copied, 17, 26, 30 or 32 has to be set with care.
iso24727ReturnCode ISO24727Proxy::P_CardApplicationCreate(const ClientData *client, unsigned long handle,
                                                          const std::string &name, const qv::Buffer &accessControl)
{
    return call(17, "P_CardApplicationCreate", client, in<unsigned long>(handle), in<const std::string &>(name),
                in<const qv::Buffer &>(accessControl));
}

iso24727ReturnCode ISO24727Proxy::P_CardApplicationDelete(const ClientData *client, unsigned long handle,
                                                          const std::string &name)
{
    return call(18, "P_CardApplicationDelete", client, in<unsigned long>(handle), in<const std::string &>(name));
}

// The out-value is a ServiceNameList, not the StringList of the other list calls, and the row must
// name that same type.
iso24727ReturnCode ISO24727Proxy::P_CardApplicationServiceList(const ClientData *client, unsigned long handle,
                                                               ServiceNameList &services)
{
    return call(19, "P_CardApplicationServiceList", client, in<unsigned long>(handle),
                out<ServiceNameList &>(services));
}

iso24727ReturnCode ISO24727Proxy::P_CardApplicationServiceCreate(const ClientData *client, unsigned long handle,
                                                                 CardApplicationServiceName service)
{
    return call(20, "P_CardApplicationServiceCreate", client, in<unsigned long>(handle),
                in<CardApplicationServiceName>(service));
}

iso24727ReturnCode ISO24727Proxy::P_CardApplicationServiceLoad(const ClientData *client, unsigned long handle,
                                                               CardApplicationServiceName service,
                                                               const qv::Buffer &code)
{
    return call(21, "P_CardApplicationServiceLoad", client, in<unsigned long>(handle),
                in<CardApplicationServiceName>(service), in<const qv::Buffer &>(code));
}

iso24727ReturnCode ISO24727Proxy::P_CardApplicationServiceDelete(const ClientData *client, unsigned long handle,
                                                                 CardApplicationServiceName service)
{
    return call(22, "P_CardApplicationServiceDelete", client, in<unsigned long>(handle),
                in<CardApplicationServiceName>(service));
}

// The description is returned as one string and is not parsed here.
iso24727ReturnCode ISO24727Proxy::P_CardApplicationServiceDescribe(const ClientData *client, unsigned long handle,
                                                                   CardApplicationServiceName service,
                                                                   std::string &description)
{
    return call(23, "P_CardApplicationServiceDescribe", client, in<unsigned long>(handle),
                in<CardApplicationServiceName>(service), out<std::string &>(description));
}

// The parameters input and output are the data of the action; the archives are the members input_
// and output_, which only call and bind use. Both parameters are buffers, and the wrapper decides
// which one is sent and which one is filled.
iso24727ReturnCode ISO24727Proxy::P_ExecuteAction(const ClientData *client, unsigned long handle,
                                                  CardApplicationServiceName service, const std::string &action,
                                                  const qv::Buffer &input, qv::Buffer &output)
{
    return call(24, "P_ExecuteAction", client, in<unsigned long>(handle), in<CardApplicationServiceName>(service),
                in<const std::string &>(action), in<const qv::Buffer &>(input), out<qv::Buffer &>(output));
}

iso24727ReturnCode ISO24727Proxy::P_DataSetList(const ClientData *client, unsigned long handle, StringList &names)
{
    return call(25, "P_DataSetList", client, in<unsigned long>(handle), out<StringList &>(names));
}

iso24727ReturnCode ISO24727Proxy::P_DataSetCreate(const ClientData *client, unsigned long handle,
                                                  const std::string &name, const qv::Buffer &accessControl)
{
    return call(26, "P_DataSetCreate", client, in<unsigned long>(handle), in<const std::string &>(name),
                in<const qv::Buffer &>(accessControl));
}

// Returns no data, only the code. Its types match those of P_DataSetDelete below, so the number
// alone, 27 against 28, keeps a selection from becoming a deletion if the name is left as it is.
iso24727ReturnCode ISO24727Proxy::P_DataSetSelect(const ClientData *client, unsigned long handle,
                                                  const std::string &name)
{
    return call(27, "P_DataSetSelect", client, in<unsigned long>(handle), in<const std::string &>(name));
}

iso24727ReturnCode ISO24727Proxy::P_DataSetDelete(const ClientData *client, unsigned long handle,
                                                  const std::string &name)
{
    return call(28, "P_DataSetDelete", client, in<unsigned long>(handle), in<const std::string &>(name));
}

iso24727ReturnCode ISO24727Proxy::P_DSIList(const ClientData *client, unsigned long handle, StringList &names)
{
    return call(29, "P_DSIList", client, in<unsigned long>(handle), out<StringList &>(names));
}

iso24727ReturnCode ISO24727Proxy::P_DSICreate(const ClientData *client, unsigned long handle, const std::string &name,
                                              const qv::Buffer &content)
{
    return call(30, "P_DSICreate", client, in<unsigned long>(handle), in<const std::string &>(name),
                in<const qv::Buffer &>(content));
}

iso24727ReturnCode ISO24727Proxy::P_DSIDelete(const ClientData *client, unsigned long handle, const std::string &name)
{
    return call(31, "P_DSIDelete", client, in<unsigned long>(handle), in<const std::string &>(name));
}

// Shares its parameter types with P_DSICreate; 32 writes and 30 creates.
iso24727ReturnCode ISO24727Proxy::P_DSIWrite(const ClientData *client, unsigned long handle, const std::string &name,
                                             const qv::Buffer &content)
{
    return call(32, "P_DSIWrite", client, in<unsigned long>(handle), in<const std::string &>(name),
                in<const qv::Buffer &>(content));
}

// The mirror of P_DSIWrite: the buffer loses its const and moves from in to out. Both changes
// belong together, because the assertion reads the direction from the signature while call gets it
// from the wrapper.
iso24727ReturnCode ISO24727Proxy::P_DSIRead(const ClientData *client, unsigned long handle, const std::string &name,
                                            qv::Buffer &content)
{
    return call(33, "P_DSIRead", client, in<unsigned long>(handle), in<const std::string &>(name),
                out<qv::Buffer &>(content));
}

// P_Decipher has the same types in the same order, with the roles of the two buffers reversed.
// Neither the compiler nor the signature assertion can tell 34 from 35.
iso24727ReturnCode ISO24727Proxy::P_Encipher(const ClientData *client, unsigned long handle, DIDScope scope,
                                             const std::string &didName, const qv::Buffer &plain, qv::Buffer &cipher)
{
    return call(34, "P_Encipher", client, in<unsigned long>(handle), in<DIDScope>(scope),
                in<const std::string &>(didName), in<const qv::Buffer &>(plain), out<qv::Buffer &>(cipher));
}

iso24727ReturnCode ISO24727Proxy::P_Decipher(const ClientData *client, unsigned long handle, DIDScope scope,
                                             const std::string &didName, const qv::Buffer &cipher, qv::Buffer &plain)
{
    return call(35, "P_Decipher", client, in<unsigned long>(handle), in<DIDScope>(scope),
                in<const std::string &>(didName), in<const qv::Buffer &>(cipher), out<qv::Buffer &>(plain));
}

// With the usual 16-bit unsigned short, one call can ask for at most 65535. A larger count is cut
// down before it gets here: 70000 would arrive as 70000 - 65536 = 4464. Longer output has to be
// collected over several calls.
iso24727ReturnCode ISO24727Proxy::P_GetRandom(const ClientData *client, unsigned long handle, unsigned short length,
                                              qv::Buffer &random)
{
    return call(36, "P_GetRandom", client, in<unsigned long>(handle), in<unsigned short>(length),
                out<qv::Buffer &>(random));
}

iso24727ReturnCode ISO24727Proxy::P_Hash(const ClientData *client, unsigned long handle, DIDScope scope,
                                         const std::string &didName, const qv::Buffer &message, qv::Buffer &hash)
{
    return call(37, "P_Hash", client, in<unsigned long>(handle), in<DIDScope>(scope), in<const std::string &>(didName),
                in<const qv::Buffer &>(message), out<qv::Buffer &>(hash));
}

// The algorithm is a second string directly after didName, so the two can be exchanged without a
// compile error.
iso24727ReturnCode ISO24727Proxy::P_Sign(const ClientData *client, unsigned long handle, DIDScope scope,
                                         const std::string &didName, const std::string &algorithm,
                                         const qv::Buffer &message, qv::Buffer &signature)
{
    return call(38, "P_Sign", client, in<unsigned long>(handle), in<DIDScope>(scope), in<const std::string &>(didName),
                in<const std::string &>(algorithm), in<const qv::Buffer &>(message), out<qv::Buffer &>(signature));
}

// There is no out-value, so the outcome of the check is known only from the return code. Signature
// comes before digest, the reverse of P_Sign, where the message precedes the signature.
iso24727ReturnCode ISO24727Proxy::P_VerifySignature(const ClientData *client, unsigned long handle, DIDScope scope,
                                                    const std::string &didName, const std::string &algorithm,
                                                    const qv::Buffer &signature, const qv::Buffer &digest)
{
    return call(39, "P_VerifySignature", client, in<unsigned long>(handle), in<DIDScope>(scope),
                in<const std::string &>(didName), in<const std::string &>(algorithm), in<const qv::Buffer &>(signature),
                in<const qv::Buffer &>(digest));
}

// The string after the scope is rootCertificate, in the place where the neighbouring calls carry
// didName. The certificate type is a plain int, so no enumeration limits its values on this side.
iso24727ReturnCode ISO24727Proxy::P_VerifyCertificate(const ClientData *client, unsigned long handle, DIDScope scope,
                                                      const std::string &rootCertificate, int certificateType,
                                                      const qv::Buffer &certificate)
{
    return call(40, "P_VerifyCertificate", client, in<unsigned long>(handle), in<DIDScope>(scope),
                in<const std::string &>(rootCertificate), in<int>(certificateType),
                in<const qv::Buffer &>(certificate));
}

// A row fixes the number of values, so the qualifier cannot be left out: an empty string is still
// passed as a value.
iso24727ReturnCode ISO24727Proxy::P_DIDList(const ClientData *client, unsigned long handle,
                                            const std::string &qualifier, StringList &names)
{
    return call(41, "P_DIDList", client, in<unsigned long>(handle), in<const std::string &>(qualifier),
                out<StringList &>(names));
}

// Seven in-values and no DIDScope, which P_DIDGet does take. The two strings after didName and the
// two closing buffers are pairs of equal type, so their order rests on this list alone: protocol
// before qualifier, accessControl before attributes.
iso24727ReturnCode ISO24727Proxy::P_DIDCreate(const ClientData *client, unsigned long handle,
                                              const std::string &didName, const std::string &protocol,
                                              const std::string &qualifier, const BufferList &markers,
                                              const qv::Buffer &accessControl, const qv::Buffer &attributes)
{
    return call(42, "P_DIDCreate", client, in<unsigned long>(handle), in<const std::string &>(didName),
                in<const std::string &>(protocol), in<const std::string &>(qualifier), in<const BufferList &>(markers),
                in<const qv::Buffer &>(accessControl), in<const qv::Buffer &>(attributes));
}

// Fills four out-values in the order protocol, qualifier, markers, accessControl. The attributes
// given to P_DIDCreate have no counterpart here, so this call does not return them.
iso24727ReturnCode ISO24727Proxy::P_DIDGet(const ClientData *client, unsigned long handle, DIDScope scope,
                                           const std::string &didName, std::string &protocol, std::string &qualifier,
                                           BufferList &markers, qv::Buffer &accessControl)
{
    return call(43, "P_DIDGet", client, in<unsigned long>(handle), in<DIDScope>(scope),
                in<const std::string &>(didName), out<std::string &>(protocol), out<std::string &>(qualifier),
                out<BufferList &>(markers), out<qv::Buffer &>(accessControl));
}

// Only markers and attributes can be replaced through this call. Protocol, qualifier and access
// control are set in P_DIDCreate and have no parameter here.
iso24727ReturnCode ISO24727Proxy::P_DIDUpdate(const ClientData *client, unsigned long handle,
                                              const std::string &didName, const BufferList &markers,
                                              const qv::Buffer &attributes)
{
    return call(44, "P_DIDUpdate", client, in<unsigned long>(handle), in<const std::string &>(didName),
                in<const BufferList &>(markers), in<const qv::Buffer &>(attributes));
}

iso24727ReturnCode ISO24727Proxy::P_DIDDelete(const ClientData *client, unsigned long handle,
                                              const std::string &didName)
{
    return call(45, "P_DIDDelete", client, in<unsigned long>(handle), in<const std::string &>(didName));
}

// Same types as P_Encipher, P_Decipher and P_Hash, so again the number, 46, is what makes this
// body different.
iso24727ReturnCode ISO24727Proxy::P_DIDAuthenticate(const ClientData *client, unsigned long handle, DIDScope scope,
                                                    const std::string &didName, const qv::Buffer &authenticationData,
                                                    qv::Buffer &response)
{
    return call(46, "P_DIDAuthenticate", client, in<unsigned long>(handle), in<DIDScope>(scope),
                in<const std::string &>(didName), in<const qv::Buffer &>(authenticationData),
                out<qv::Buffer &>(response));
}

iso24727ReturnCode ISO24727Proxy::P_DIDDeAuthenticate(const ClientData *client, unsigned long handle, DIDScope scope,
                                                      const std::string &didName)
{
    return call(47, "P_DIDDeAuthenticate", client, in<unsigned long>(handle), in<DIDScope>(scope),
                in<const std::string &>(didName));
}

// The rules come back as one buffer, which is handed to the caller undecoded.
iso24727ReturnCode ISO24727Proxy::P_ACLList(const ClientData *client, unsigned long handle, TargetType targetType,
                                            const std::string &targetName, qv::Buffer &rules)
{
    return call(48, "P_ACLList", client, in<unsigned long>(handle), in<TargetType>(targetType),
                in<const std::string &>(targetName), out<qv::Buffer &>(rules));
}

// The target takes two values, type and name, and the rule within it two more, service and action.
// The enumeration between the two strings means that exchanging targetName with action alone is
// the slip the compiler would miss.
iso24727ReturnCode ISO24727Proxy::P_ACLAccessRuleModify(const ClientData *client, unsigned long handle,
                                                        TargetType targetType, const std::string &targetName,
                                                        CardApplicationServiceName service, const std::string &action,
                                                        const qv::Buffer &securityCondition)
{
    return call(49, "P_ACLAccessRuleModify", client, in<unsigned long>(handle), in<TargetType>(targetType),
                in<const std::string &>(targetName), in<CardApplicationServiceName>(service),
                in<const std::string &>(action), in<const qv::Buffer &>(securityCondition));
}

// Works on a path, as the next two methods do, so the caller needs no connection handle for it.
iso24727ReturnCode ISO24727Proxy::P_CardApplicationAlgorithms(const ClientData *client, const std::string &path,
                                                              StringList &algorithms)
{
    return call(50, "P_CardApplicationAlgorithms", client, in<const std::string &>(path),
                out<StringList &>(algorithms));
}

iso24727ReturnCode ISO24727Proxy::P_PathObjectCapabilities(const ClientData *client, const std::string &path,
                                                           qv::Buffer &record)
{
    return call(51, "P_PathObjectCapabilities", client, in<const std::string &>(path), out<qv::Buffer &>(record));
}

// P_CardApplicationConnect with one more in-value, the policy, placed before the out handle. A row
// stands for exactly one parameter list, so the longer form has its own number, 52, and row 12
// keeps its shape.
iso24727ReturnCode ISO24727Proxy::P_CardApplicationConnectEx(const ClientData *client, const std::string &path,
                                                             bool exclusiveUse, PinCachePolicy pinCachePolicy,
                                                             unsigned long &connectionHandle)
{
    return call(52, "P_CardApplicationConnectEx", client, in<const std::string &>(path), in<bool>(exclusiveUse),
                in<PinCachePolicy>(pinCachePolicy), out<unsigned long &>(connectionHandle));
}

} // namespace client
} // namespace iso24727
} // namespace qv

// Every member has exactly its call-table row's parameters: in-values by
// value or const reference, out-values as references, in wire order.
namespace
{
using qv::iso24727::client::ISO24727Proxy;

// Reduces a parameter to its bare type and a flag that is true for an out-value, meaning a
// reference to something not const. So const qv::Buffer & gives Buffer with false, qv::Buffer &
// gives Buffer with true, and a plain unsigned long gives unsigned long with false.
template <class A>
using wire_param =
    std::pair<std::decay_t<A>, std::integral_constant<bool, std::is_lvalue_reference<A>::value &&
                                                                !std::is_const<std::remove_reference_t<A>>::value>>;

// Takes a member's signature apart and drops the leading client pointer, which the table rows do
// not list. The general template has no body, so a member with another return type, without the
// client or marked const fails to compile as an incomplete type, before the assertion text is
// reached.
template <class F> struct member_params;
template <class... A> struct member_params<iso24727ReturnCode (ISO24727Proxy::*)(const ClientData *, A...)> {
    using type = std::tuple<wire_param<A>...>;
};

// Builds the same kind of tuple from a table row, with the ins first and the outs after them. A
// method that declares an out-value ahead of an in-value therefore cannot match. Types and
// directions are compared, parameter names are not.
template <class Ins, class Outs> struct row_params;
template <class... I, class... O> struct row_params<qv::marshal::InList<I...>, qv::marshal::OutList<O...>> {
    using type = std::tuple<std::pair<I, std::false_type>..., std::pair<O, std::true_type>...>;
};

// clang-format off
#define HUBCLIENT_CHECK_ROW(id, name, ins, outs) \
    static_assert(std::is_same<member_params<decltype(&ISO24727Proxy::name)>::type, \
                               row_params<qv::marshal::call_row<id>::in_list, qv::marshal::call_row<id>::out_list>::type>::value, \
                  #name " differs from its call-table row");
// Expands to one assertion per row; the same macro is given for both arguments, so the check does
// not depend on which of them a row uses. For P_DSIRead, row 33, both sides must give unsigned
// long and string with false, then Buffer with true. Taking the member's address also means that a
// row without its method, or an overloaded P_ name, stops the build.
QV_MARSHAL_CALLS(HUBCLIENT_CHECK_ROW, HUBCLIENT_CHECK_ROW)
#undef HUBCLIENT_CHECK_ROW
// clang-format on
} // namespace
