#ifndef QV_MARSHAL_CALLTABLE_H
#define QV_MARSHAL_CALLTABLE_H

// The 52 remote calls of the service pipe, defined once. Each row gives the
// id, the call (and entry-point) name, the in-parameters after ClientData
// and the out-parameters, both in wire order. SERVED rows have an entry point
// of their own; NOT_SERVED rows answer API_NOT_IMPLEMENTED on the service.
// Both the service's call procedures and the client's writers and readers
// are made from these rows:
//   #define ROW(id, name, ins, outs) ...   (ins and outs are parenthesised)
//   QV_MARSHAL_CALLS(ROW, ROW)

#include "qv/marshal/Marshal.h"

#define QV_MARSHAL_UNPAREN(...) __VA_ARGS__

// clang-format off
#define QV_MARSHAL_CALLS(SERVED, NOT_SERVED) \
    SERVED(1, P_Initialize, (), ()) \
    SERVED(2, P_Terminate, (), ()) \
    SERVED(3, P_CardApplicationPath, (qv::marshal::StringList), (qv::marshal::StringList)) \
    SERVED(4, P_CardApplicationNotifyRegister, (std::string), (unsigned long)) \
    SERVED(5, P_CardApplicationNotifyUnregister, (unsigned long), ()) \
    SERVED(6, P_CardApplicationNotify, (unsigned long, unsigned int), (std::string, NotifyEvent)) \
    SERVED(7, P_CardApplicationInit, (unsigned long, qv::Buffer, qv::Buffer, std::string), ()) \
    SERVED(8, P_CardApplicationClear, (unsigned long, qv::Buffer), ()) \
    SERVED(9, P_LoadApplet, (unsigned long, std::string, std::string, std::string, std::string, qv::marshal::StringList), ()) \
    SERVED(10, P_DeleteApplet, (unsigned long, std::string, std::string, std::string), ()) \
    SERVED(11, P_DeleteMF, (unsigned long), ()) \
    SERVED(12, P_CardApplicationConnect, (std::string, bool), (unsigned long)) \
    SERVED(13, P_CardApplicationDisconnect, (unsigned long), ()) \
    NOT_SERVED(14, P_CardApplicationStartSession, (unsigned long, DIDScope, std::string, qv::Buffer, unsigned long), ()) \
    NOT_SERVED(15, P_CardApplicationEndSession, (unsigned long), ()) \
    SERVED(16, P_CardApplicationList, (unsigned long), (qv::marshal::StringList)) \
    NOT_SERVED(17, P_CardApplicationCreate, (unsigned long, std::string, qv::Buffer), ()) \
    NOT_SERVED(18, P_CardApplicationDelete, (unsigned long, std::string), ()) \
    NOT_SERVED(19, P_CardApplicationServiceList, (unsigned long), (qv::marshal::ServiceNameList)) \
    NOT_SERVED(20, P_CardApplicationServiceCreate, (unsigned long, CardApplicationServiceName), ()) \
    NOT_SERVED(21, P_CardApplicationServiceLoad, (unsigned long, CardApplicationServiceName, qv::Buffer), ()) \
    NOT_SERVED(22, P_CardApplicationServiceDelete, (unsigned long, CardApplicationServiceName), ()) \
    NOT_SERVED(23, P_CardApplicationServiceDescribe, (unsigned long, CardApplicationServiceName), (std::string)) \
    SERVED(24, P_ExecuteAction, (unsigned long, CardApplicationServiceName, std::string, qv::Buffer), (qv::Buffer)) \
    SERVED(25, P_DataSetList, (unsigned long), (qv::marshal::StringList)) \
    NOT_SERVED(26, P_DataSetCreate, (unsigned long, std::string, qv::Buffer), ()) \
    SERVED(27, P_DataSetSelect, (unsigned long, std::string), ()) \
    NOT_SERVED(28, P_DataSetDelete, (unsigned long, std::string), ()) \
    SERVED(29, P_DSIList, (unsigned long), (qv::marshal::StringList)) \
    SERVED(30, P_DSICreate, (unsigned long, std::string, qv::Buffer), ()) \
    SERVED(31, P_DSIDelete, (unsigned long, std::string), ()) \
    SERVED(32, P_DSIWrite, (unsigned long, std::string, qv::Buffer), ()) \
    SERVED(33, P_DSIRead, (unsigned long, std::string), (qv::Buffer)) \
    SERVED(34, P_Encipher, (unsigned long, DIDScope, std::string, qv::Buffer), (qv::Buffer)) \
    SERVED(35, P_Decipher, (unsigned long, DIDScope, std::string, qv::Buffer), (qv::Buffer)) \
    SERVED(36, P_GetRandom, (unsigned long, unsigned short), (qv::Buffer)) \
    NOT_SERVED(37, P_Hash, (unsigned long, DIDScope, std::string, qv::Buffer), (qv::Buffer)) \
    SERVED(38, P_Sign, (unsigned long, DIDScope, std::string, std::string, qv::Buffer), (qv::Buffer)) \
    SERVED(39, P_VerifySignature, (unsigned long, DIDScope, std::string, std::string, qv::Buffer, qv::Buffer), ()) \
    NOT_SERVED(40, P_VerifyCertificate, (unsigned long, DIDScope, std::string, int, qv::Buffer), ()) \
    SERVED(41, P_DIDList, (unsigned long, std::string), (qv::marshal::StringList)) \
    SERVED(42, P_DIDCreate, (unsigned long, std::string, std::string, std::string, qv::marshal::BufferList, qv::Buffer, qv::Buffer), ()) \
    SERVED(43, P_DIDGet, (unsigned long, DIDScope, std::string), (std::string, std::string, qv::marshal::BufferList, qv::Buffer)) \
    SERVED(44, P_DIDUpdate, (unsigned long, std::string, qv::marshal::BufferList, qv::Buffer), ()) \
    SERVED(45, P_DIDDelete, (unsigned long, std::string), ()) \
    SERVED(46, P_DIDAuthenticate, (unsigned long, DIDScope, std::string, qv::Buffer), (qv::Buffer)) \
    SERVED(47, P_DIDDeAuthenticate, (unsigned long, DIDScope, std::string), ()) \
    SERVED(48, P_ACLList, (unsigned long, TargetType, std::string), (qv::Buffer)) \
    NOT_SERVED(49, P_ACLAccessRuleModify, (unsigned long, TargetType, std::string, CardApplicationServiceName, std::string, qv::Buffer), ()) \
    SERVED(50, P_CardApplicationAlgorithms, (std::string), (qv::marshal::StringList)) \
    SERVED(51, P_PathObjectCapabilities, (std::string), (qv::Buffer)) \
    SERVED(52, P_CardApplicationConnectEx, (std::string, bool, PinCachePolicy), (unsigned long))
// clang-format on

namespace qv
{
namespace marshal
{

constexpr unsigned kCallCount = 52;

// Parameter lists of one row, by id.
template <unsigned Id> struct call_row;
// clang-format off
#define QV_MARSHAL_ROW_S(id, name, ins, outs) \
    template <> struct call_row<id> { \
        using in_list = InList<QV_MARSHAL_UNPAREN ins>; \
        using out_list = OutList<QV_MARSHAL_UNPAREN outs>; \
        using entry = entry_t<in_list, out_list>; \
        static constexpr const char *callName = #name; \
        static constexpr bool served = true; \
    };
#define QV_MARSHAL_ROW_N(id, name, ins, outs) \
    template <> struct call_row<id> { \
        using in_list = InList<QV_MARSHAL_UNPAREN ins>; \
        using out_list = OutList<QV_MARSHAL_UNPAREN outs>; \
        using entry = entry_t<in_list, out_list>; \
        static constexpr const char *callName = #name; \
        static constexpr bool served = false; \
    };
// clang-format on
QV_MARSHAL_CALLS(QV_MARSHAL_ROW_S, QV_MARSHAL_ROW_N)
#undef QV_MARSHAL_ROW_S
#undef QV_MARSHAL_ROW_N

// The entry points of the served calls, one member per served row, named as
// the call. The service fills it from its P_ functions; tests with fakes.
struct EntryPoints {
#define QV_MARSHAL_MEMBER(id, name, ins, outs) call_row<id>::entry name = nullptr;
#define QV_MARSHAL_SKIP(id, name, ins, outs)
    QV_MARSHAL_CALLS(QV_MARSHAL_MEMBER, QV_MARSHAL_SKIP)
#undef QV_MARSHAL_MEMBER
#undef QV_MARSHAL_SKIP
};

} // namespace marshal
} // namespace qv

#endif
