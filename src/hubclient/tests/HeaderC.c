/* The public header as a C caller sees it. */
#include "hubclient/iso24727.h"

int hubclientHeaderFromC(void);

/* Every function of the header, taken by address with its C type. */
int hubclientHeaderFromC(void)
{
    iso24727ReturnCode (*connect)(char *const, bool, unsigned long *) = CardApplicationConnect;
    iso24727ReturnCode (*authenticate)(unsigned long, DIDScope, char *const, const struct tagOctetString *,
                                       struct tagOctetString *) = DIDAuthenticate;
    iso24727ReturnCode (*notify)(unsigned long, unsigned int, char **, NotifyEvent *) = CardApplicationNotify;
    iso24727ReturnCode (*services)(unsigned long, CardApplicationServiceName **) = CardApplicationServiceList;
    iso24727ReturnCode (*release)(void *) = iso24727Free;
    struct tagOctetString value;
    bool flag = true;
    value.data = 0;
    value.length = 0;
    return (connect != 0) + (authenticate != 0) + (notify != 0) + (services != 0) + (release != 0) + (int)value.length +
           (int)flag + (int)sizeof(tagMarker) + (int)sizeof(tagDIDCreationData);
}

int hubclientRefusalsFromC(void);

/* Every refusal of the C interface, called from C: the number of calls that
 * did not return 2. */
int hubclientRefusalsFromC(void)
{
    char path[] = "|ROOT|";
    char empty[] = "";
    unsigned char byte = 1;
    struct tagOctetString one = {&byte, 1};
    struct tagOctetString dangling = {0, 4};
    struct tagOctetString out = {0, 0};
    unsigned long handle = 0;
    char **texts = 0;
    char *text = 0;
    NotifyEvent event;
    int wrong = 0;
    wrong += ACLAccessRuleModify(1, (TargetType)0, 0, Connection, path, &one) != API_INCORRECT_PARAMETER;
    wrong += ACLList(1, (TargetType)0, path, 0) != API_INCORRECT_PARAMETER;
    wrong += CardApplicationAlgorithms(0, &texts) != API_INCORRECT_PARAMETER;
    wrong += CardApplicationClear(1, &dangling) != API_INCORRECT_PARAMETER;
    wrong += CardApplicationConnect(0, false, &handle) != API_INCORRECT_PARAMETER;
    wrong += CardApplicationConnectEx(path, true, (PinCachePolicy)0, 0) != API_INCORRECT_PARAMETER;
    wrong += CardApplicationCreate(1, &one, 0) != API_INCORRECT_PARAMETER;
    wrong += CardApplicationDelete(1, &dangling) != API_INCORRECT_PARAMETER;
    wrong += CardApplicationInit(1, &one, &dangling, path) != API_INCORRECT_PARAMETER;
    wrong += CardApplicationList(1, 0) != API_INCORRECT_PARAMETER;
    wrong += CardApplicationNotify(1, 0, &text, 0) != API_INCORRECT_PARAMETER;
    wrong += CardApplicationNotifyRegister(path, 0) != API_INCORRECT_PARAMETER;
    wrong += CardApplicationPath(0, 0) != API_INCORRECT_PARAMETER;
    wrong += CardApplicationServiceDescribe(1, Connection, 0) != API_INCORRECT_PARAMETER;
    wrong += CardApplicationServiceList(1, 0) != API_INCORRECT_PARAMETER;
    wrong += CardApplicationServiceLoad(1, Connection, 0) != API_INCORRECT_PARAMETER;
    wrong += CardApplicationStartSession(1, (DIDScope)0, path, &dangling, 0) != API_INCORRECT_PARAMETER;
    wrong += DIDAuthenticate(1, (DIDScope)0, empty, &one, &out) != API_INCORRECT_PARAMETER;
    (void)event;
    return wrong + (handle != 0) + (texts != 0) + (text != 0) + (out.data != 0);
}
