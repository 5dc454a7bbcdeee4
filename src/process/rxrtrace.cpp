// The system's comment traces, sent for the process gprProcNode designates.
#include "process/rxrtrace.h"

#include <cstdarg>

#include "process/rxrsrv.h"

void RxrTrace(const char *pszModule, uint16_t usLine, const char *pszFormat, ...)
{
    // The test comes first: a silent line polls thousands of times a second,
    // and nothing should be formatted that is not written.
    if (!KzmTraceTest(gprProcNode, 1))
        return;
    char acTemp[1025]; // wvsprintf writes at most 1024 characters and the NUL
    va_list vaArgs;
    va_start(vaArgs, pszFormat);
    wvsprintf(acTemp, pszFormat, vaArgs);
    va_end(vaArgs);
    _SendTrace(gprProcNode, COMMNT_EVENT, pszModule, usLine, acTemp);
}
