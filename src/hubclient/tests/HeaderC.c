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
