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
