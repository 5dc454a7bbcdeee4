// The line that ends every REXX call in the trace: which function the
// procedure called and what came of it, so that a reader finds "what did my
// third call do" without reading the kernel's message records.  Neither the
// arguments nor a text result are traced: they carry passwords, the
// device's answers and its codes.
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "process/rxrstatus.h"
#include "process/rxrsrv.h"
#include "rexx/rsdrxini.h"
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

// Every code the functions give is a decimal number of a few digits; every
// text they give (an answer, a code of the device) is longer.
bool fIsCode(const RXSTRING *prsValue)
{
    if (prsValue == nullptr || prsValue->strptr == nullptr || prsValue->strlength == 0 ||
        prsValue->strlength > 6)
        return false;
    for (ULONG i = 0; i < prsValue->strlength; ++i) {
        char c = prsValue->strptr[i];
        if (!((c >= '0' && c <= '9') || (c == '-' && i == 0 && prsValue->strlength > 1)))
            return false;
    }
    return true;
}

// The digits of ulValue at pcOut; answers the end.
char *PutDecimal(char *pcOut, unsigned long ulValue)
{
    return std::to_chars(pcOut, pcOut + 24, ulValue).ptr;
}

} // namespace

void RxrCallBegins(PCSZ pszCalled, const char *pszEntry)
{
    RxrStatusCallBegins(RxrCallName(pszCalled, pszEntry));
}

void RxrTraceCall(PCSZ pszCalled, const char *pszEntry, APIRET rc, const RXSTRING *prsReturn)
{
    // A code is the call's outcome; a text is a success, an incorrect call
    // the procedure's own fault.  A code has at most 6 characters.
    const bool  fCode   = rc == 0 && fIsCode(prsReturn);
    const char *pszName = RxrCallName(pszCalled, pszEntry);
    char acCode[8] = "0";
    if (fCode) {
        memcpy(acCode, prsReturn->strptr, prsReturn->strlength);
        acCode[prsReturn->strlength] = '\0';
    }
    RxrStatusCallEnds(pszName, static_cast<int32_t>(std::atoi(acCode)));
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
        strcpy(stpcpy(acText + cbName, ": code "), acCode);
    else
        strcpy(PutDecimal(stpcpy(acText + cbName, ": text, "),
                          prsReturn != nullptr ? prsReturn->strlength : 0),
               " characters");
    // A failure's code, or an incorrect call, is a warning in a log that
    // keeps only some records; the call's name and code go as its fields.
    const bool fFailed = rc != 0 || (fCode && strcmp(acCode, "0") != 0);
    // A failed code's reason is the one the status gives for it.
    KzmTraceCallEnd(prNode, szRexxModule, __LINE__, acText, pszName, fCode ? acCode : nullptr,
                    fFailed && fCode ? RxrStatusFailedWhy() : nullptr, fFailed ? 1 : 0);
}
