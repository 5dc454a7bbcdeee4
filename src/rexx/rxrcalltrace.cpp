// The line that ends every REXX call in the trace: which function the
// procedure called and what came of it, so that a reader finds "what did my
// third call do" without reading the kernel's message records.  Neither the
// arguments nor a text result are traced: they carry passwords, the
// device's answers and its codes.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "process/rxrreasons.h"
#include "process/rxrstatus.h"
#include "process/rxrsrv.h"
#include "rexx/rsdrxini.h"
#include "rexx/rxrargs.h"
#include "rexx/rxrframe.h"

namespace {

const char szInitName[] = "InitializeRsdRxApi";

// The name as the procedure wrote it.  The interpreter hands over the name
// it looked up, which REXX has turned into capitals (RSDLOCALSIGNON); the
// names the library registered say it as their owners spell it.
const char *RxrCallName(PCSZ pszCalled, const char *pszEntry)
{
    const char *pszName = pszCalled != nullptr && *pszCalled != '\0' ? pszCalled : pszEntry;
    for (int16_t i = 0; i < RXR_API_FUNCTIONS; ++i)
        if (strcasecmp(pszName, aszApiFunctions[i]) == 0)
            return aszApiFunctions[i];
    if (strcasecmp(pszName, szInitName) == 0)
        return szInitName;
    return pszName;
}

// The digits of value at pcOut, with its sign; answers the end.
template <typename T> char *PutDecimal(char *pcOut, T value)
{
    return std::to_chars(pcOut, pcOut + 24, value).ptr;
}

} // namespace

void RxrCallBegins(PCSZ pszCalled, const char *pszEntry)
{
    RxrResultForget();
    RxrCallWhyForget();
    RxrStatusCallBegins(RxrCallName(pszCalled, pszEntry));
}

void RxrTraceCall(PCSZ pszCalled, const char *pszEntry, APIRET rc, const RXSTRING *prsReturn)
{
    // A code is the call's outcome; a text is a success, an incorrect call
    // the procedure's own fault.  The call said which it made, whatever its
    // characters: a time stamp of six digits is no code.
    int32_t     lCode   = 0;
    const bool  fCode   = RxrResultIsCode(&lCode) && rc == 0;
    const char *pszName = RxrCallName(pszCalled, pszEntry);
    RxrStatusCallEnds(pszName, fCode ? lCode : 0);
    // Also without a process (before "InitializeRsdRxApi", after a 24): the
    // line then names none.
    procnode *prNode = IsBadWritePtr(gprProcNode, sizeof(procnode)) != 0 ? nullptr : gprProcNode;
    if (prNode != nullptr && !KzmTraceTest(prNode, 1))
        return;
    // The line ends every call, so it is put together without printf: the
    // name (40 characters at most), then what came of the call.
    char acText[96];
    size_t cbName = strnlen(pszName, 40);
    memcpy(acText, pszName, cbName);
    if (rc != 0)
        strcpy(acText + cbName, ": incorrect call (REXX error 40)");
    else if (fCode)
        *PutDecimal(stpcpy(acText + cbName, ": code "), lCode) = '\0';
    else
        strcpy(PutDecimal(stpcpy(acText + cbName, ": text, "),
                          static_cast<unsigned long>(prsReturn != nullptr ? prsReturn->strlength : 0)),
               " characters");
    // A failure's code, or an incorrect call, is a warning in a log that
    // keeps only some records; the call's name and code go as its fields,
    // and a failed code's reason is the one the status gives for it.  The
    // line in front of it says why, for a reader of the trace file.
    const bool  fFailedCode = fCode && RxrCallFailed(lCode);
    const bool  fFailed     = rc != 0 || fFailedCode;
    const char *pszWhy      = fFailedCode ? RxrCallWhyFor(lCode) : nullptr;
    if (pszWhy != nullptr && *pszWhy != '\0') {
        char acWhy[RXR_WHY_MAX + 64];
        std::snprintf(acWhy, sizeof acWhy, "%.40s failed: %s", pszName, pszWhy);
        _SendTrace(prNode, COMMNT_EVENT, szRexxModule, __LINE__, acWhy);
    }
    char acCode[24];
    *PutDecimal(acCode, lCode) = '\0';
    KzmTraceCallEnd(prNode, szRexxModule, __LINE__, acText, pszName, fCode ? acCode : nullptr, pszWhy,
                    fFailed ? 1 : 0);
}
