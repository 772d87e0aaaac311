/* The public header as a C caller sees it. */
#include "hubclient/iso24727.h"

/* In C the void matters: before C23, empty parentheses would leave the arguments unchecked. A
   caller written in C++ has to declare the function extern "C". */
int hubclientHeaderFromC(void);

/* Every function of the header, taken by address with its C type. */
int hubclientHeaderFromC(void)
{
    /* The real check happens at compile time, because a C compiler must diagnose an assignment
       between incompatible function pointer types. The const after the star belongs to the
       parameter itself and does not change the function's type. */
    iso24727ReturnCode (*connect)(char *const, bool, unsigned long *) = CardApplicationConnect;
    iso24727ReturnCode (*authenticate)(unsigned long, DIDScope, char *const, const struct tagOctetString *,
                                       struct tagOctetString *) = DIDAuthenticate;
    iso24727ReturnCode (*notify)(unsigned long, unsigned int, char **, NotifyEvent *) = CardApplicationNotify;
    iso24727ReturnCode (*services)(unsigned long, CardApplicationServiceName **) = CardApplicationServiceList;
    iso24727ReturnCode (*release)(void *) = iso24727Free;
    /* Written without the struct keyword, so the header must supply tagFunctionList as a type name
       in C and not just as a tag. */
    iso24727ReturnCode (*table)(tagFunctionList **) = GetFunctionList;
    /* Here tagDIDDiscoveryData is used with struct and in the sizeof below without it, so the
       header has to offer both forms. */
    iso24727ReturnCode (*get)(unsigned long, DIDScope, char *const, struct tagDIDDiscoveryData *,
                              struct tagOctetString *) = DIDGet;
    iso24727ReturnCode (*capabilities)(char *const, struct PathCapabilities **) = PathObjectCapabilities;
    struct tagOctetString value;
    /* Before C23, bool and true are not keywords in C, and the header is the only include, so it
       has to bring them along. */
    bool flag = true;
    /* Both members are assigned by name, and length must have a value before the sum reads it. */
    value.data = 0;
    value.length = 0;
    /* Uses everything declared above. The eight comparisons give 1 each and sizeof needs complete
       types, so a type that was only forward-declared would not compile. The total depends on the
       platform's structure sizes; it is positive, but no exact value should be expected. */
    return (table != 0) + (get != 0) + (capabilities != 0) + (connect != 0) + (authenticate != 0) + (notify != 0) +
           (services != 0) + (release != 0) + (int)value.length + (int)flag + (int)sizeof(tagMarker) +
           (int)sizeof(tagDIDCreationData) + (int)sizeof(tagDIDDiscoveryData) + (int)sizeof(struct PathCapabilities) +
           (int)sizeof(tagFunctionList);
}

int hubclientRefusalsFromC(void);

/* Every refusal of the C interface, called from C: the number of calls that
 * did not return 2. */
int hubclientRefusalsFromC(void)
{
    /* A text that passes the checks, used where another argument is the one to be refused. */
    char path[] = "|ROOT|";
    char empty[] = "";
    unsigned char byte = 1;
    /* A well-formed record of one byte, the counterpart of the next one, which claims four bytes
       but has no pointer. */
    struct tagOctetString one = {&byte, 1};
    struct tagOctetString dangling = {0, 4};
    struct tagOctetString out = {0, 0};
    /* This and the other out-variables start at zero so that the return statement can tell whether
       a refused call wrote to them. */
    unsigned long handle = 0;
    char **texts = 0;
    char *text = 0;
    NotifyEvent event;
    int wrong = 0;
    /* The comparison binds tighter than the assignment and yields 0 or 1, so each call adds at
       most one. Nothing here calls Initialize or obtains handle 1, so the expected code has to
       come from the argument check. */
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
    /* The null request list is allowed; the missing place for the result is what gets refused. */
    wrong += CardApplicationPath(0, 0) != API_INCORRECT_PARAMETER;
    wrong += CardApplicationServiceDescribe(1, Connection, 0) != API_INCORRECT_PARAMETER;
    wrong += CardApplicationServiceList(1, 0) != API_INCORRECT_PARAMETER;
    wrong += CardApplicationServiceLoad(1, Connection, 0) != API_INCORRECT_PARAMETER;
    wrong += CardApplicationStartSession(1, (DIDScope)0, path, &dangling, 0) != API_INCORRECT_PARAMETER;
    wrong += DIDAuthenticate(1, (DIDScope)0, empty, &one, &out) != API_INCORRECT_PARAMETER;
    {
        /* A list that holds nothing but its closing entry. It is passed together with the dangling
           record, while emptyValue has one entry without bytes in front of the closing one. */
        struct tagMarker endOnly = {0xFFFFFFFFu, {0, 0}};
        struct tagMarker emptyValue[2] = {{1, {0, 0}}, {0xFFFFFFFFu, {0, 0}}};
        /* The structure itself is present but its members are null, so DIDCreate has to look
           inside it and not only at the pointer. */
        struct tagDIDCreationData creation = {0, 0, 0};
        struct tagDIDDiscoveryData found = {0, 0, 0};
        struct PathCapabilities *record = 0;
        const char *aids[] = {0};
        wrong += DIDCreate(1, path, &creation, 0, 0) != API_INCORRECT_PARAMETER;
        wrong += DIDDeAuthenticate(1, (DIDScope)0, empty) != API_INCORRECT_PARAMETER;
        wrong += DIDDelete(1, 0) != API_INCORRECT_PARAMETER;
        wrong += DIDGet(1, (DIDScope)0, path, &found, 0) != API_INCORRECT_PARAMETER;
        wrong += DIDList(1, 0, 0) != API_INCORRECT_PARAMETER;
        wrong += DIDUpdate(1, path, emptyValue, 0) != API_INCORRECT_PARAMETER;
        wrong += DIDUpdate(1, path, &endOnly, &dangling) != API_INCORRECT_PARAMETER;
        wrong += DSICreate(1, path, &dangling) != API_INCORRECT_PARAMETER;
        wrong += DSIDelete(1, empty) != API_INCORRECT_PARAMETER;
        wrong += DSIList(1, 0) != API_INCORRECT_PARAMETER;
        wrong += DSIRead(1, path, 0) != API_INCORRECT_PARAMETER;
        wrong += DSIWrite(1, empty, &one) != API_INCORRECT_PARAMETER;
        wrong += DataSetCreate(1, 0, &one) != API_INCORRECT_PARAMETER;
        wrong += DataSetDelete(1, 0) != API_INCORRECT_PARAMETER;
        wrong += DataSetList(1, 0) != API_INCORRECT_PARAMETER;
        wrong += DataSetSelect(1, empty) != API_INCORRECT_PARAMETER;
        wrong += Decipher(1, (DIDScope)0, path, &one, 0) != API_INCORRECT_PARAMETER;
        wrong += DeleteApplet(1, &dangling, 0, 0) != API_INCORRECT_PARAMETER;
        wrong += Encipher(1, (DIDScope)0, path, &dangling, &out) != API_INCORRECT_PARAMETER;
        wrong += ExecuteAction(1, Connection, path, &one, 0) != API_INCORRECT_PARAMETER;
        wrong += GetRandom(1, 4, 0) != API_INCORRECT_PARAMETER;
        wrong += Hash(1, (DIDScope)0, 0, &one, &out) != API_INCORRECT_PARAMETER;
        wrong += LoadApplet(1, 0, 0, 0, 0, aids) != API_INCORRECT_PARAMETER;
        wrong += PathObjectCapabilities(0, &record) != API_INCORRECT_PARAMETER;
        wrong += Sign(1, (DIDScope)0, path, 0, &one, 0) != API_INCORRECT_PARAMETER;
        wrong += VerifyCertificate(1, (DIDScope)0, path, 0, &dangling) != API_INCORRECT_PARAMETER;
        wrong += VerifySignature(1, (DIDScope)0, path, 0, &one, 0) != API_INCORRECT_PARAMETER;
        wrong += GetFunctionList(0) != API_INCORRECT_PARAMETER;
        /* Counted inside the block because both variables end with it. Either one adds to the
           total if a refused call filled it. */
        wrong += (record != 0) + (found.Protocol != 0);
    }
    (void)event;
    /* Zero therefore means that every call was refused with the expected code and that none of
       these out-variables was written. */
    return wrong + (handle != 0) + (texts != 0) + (text != 0) + (out.data != 0);
}
