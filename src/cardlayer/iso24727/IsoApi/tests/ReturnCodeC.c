/* Compiled as C: the shared header must stay plain C for the client
 * library's C callers. */
#include "iso24727/Iso24727Types.h"

int isoapiCodeFromC(int index);

int isoapiCodeFromC(int index)
{
    static const iso24727ReturnCode codes[] = {API_OK, API_INCORRECT_PARAMETER, API_INSUFFICIENT_RESOURCES,
                                               API_INVALID_HANDLE, API_MAX};
    return (int)codes[index];
}

int isoapiPipeRecordFromC(unsigned int pid, unsigned int tid);

/* The pipe records from C: the fields' widths and a service name's value. */
int isoapiPipeRecordFromC(unsigned int pid, unsigned int tid)
{
    ClientData client;
    CardApplicationServiceName name = Authorization;
    client.processId = pid;
    client.threadId = tid;
    return (int)(client.processId + client.threadId) + (int)name + (int)sizeof(ClientData);
}
