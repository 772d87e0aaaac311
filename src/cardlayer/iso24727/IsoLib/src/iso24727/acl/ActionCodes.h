#ifndef ISO24727_ACL_ACTIONCODES_H
#define ISO24727_ACL_ACTIONCODES_H

#include <string>

#include "qv/Visibility.h"

namespace iso24727
{
namespace acl
{

// The codes with which the connection operations ask for access. Rules
// also grant 14 to 20, 23 and 25, which no operation asks for.
enum ActionCode : int {
    CardApplicationInit = 7,
    CardApplicationClear = 8,
    CardApplicationList = 13,
    ExecuteAction = 21,
    DataSetList = 22,
    DataSetSelect = 24,
    DSIList = 26,
    DSICreate = 27,
    DSIDelete = 28,
    DSIWrite = 29,
    DSIRead = 30,
    Decipher = 32,
    GetRandom = 33,
    Sign = 35,
    DIDList = 38,
    DIDCreate = 39,
    // DIDUpdate of a PIN-compare DID with two or more markers.
    DIDUpdateMarkers = 40,
    // DIDUpdate of a PIN-compare DID without markers, or of any other DID.
    DIDUpdate = 41,
    // DIDUpdate of a PIN-compare DID with one marker.
    DIDUpdateMarker = 42,
    DIDDelete = 43,
    DIDAuthenticate = 44,
    DIDDeAuthenticate = 45,
    DeleteApplet = 48,
    DeleteMF = 49,
    LoadApplet = 50
};

// The service whose name an access-control list gives a code under.
QV_VISIBLE const std::string &serviceName(int action);

} // namespace acl
} // namespace iso24727

#endif
