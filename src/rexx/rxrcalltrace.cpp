// The line that ends every REXX call in the trace: which function the
// procedure called and what came of it, so that a reader finds "what did my
// third call do" without reading the kernel's message records.  Neither the
// arguments nor a text result are traced: they carry passwords, the
// device's answers and its codes.
#include <cstdio>
#include <strings.h>

#include <cstdlib>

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

} // namespace

void RxrCallBegins(PCSZ pszCalled, const char *pszEntry)
{
    RxrStatusCallBegins(RxrCallName(pszCalled, pszEntry));
}

void RxrTraceCall(PCSZ pszCalled, const char *pszEntry, APIRET rc, const RXSTRING *prsReturn)
{
    // A code is the call's outcome; a text is a success, an incorrect call
    // the procedure's own fault.
    char acCode[8] = "0";
    if (rc == 0 && fIsCode(prsReturn))
        snprintf(acCode, sizeof acCode, "%.*s", static_cast<int>(prsReturn->strlength), prsReturn->strptr);
    RxrStatusCallEnds(RxrCallName(pszCalled, pszEntry), static_cast<int32_t>(std::atoi(acCode)));
    // Also without a process (before "InitializeRsdRxApi", after a 24): the
    // line then names none.
    procnode *prNode = IsBadWritePtr(gprProcNode, sizeof(procnode)) != 0 ? nullptr : gprProcNode;
    if (prNode != nullptr && !KzmTraceTest(prNode, 1))
        return;
    const char *pszName = RxrCallName(pszCalled, pszEntry);
    char acText[96];
    if (rc != 0)
        snprintf(acText, sizeof acText, "%.40s: incorrect call (REXX error 40)", pszName);
    else if (fIsCode(prsReturn))
        snprintf(acText, sizeof acText, "%.40s: code %.*s", pszName,
                 static_cast<int>(prsReturn->strlength), prsReturn->strptr);
    else
        snprintf(acText, sizeof acText, "%.40s: text, %lu characters", pszName,
                 prsReturn != nullptr ? static_cast<unsigned long>(prsReturn->strlength) : 0ul);
    _SendTrace(prNode, COMMNT_EVENT, szRexxModule, __LINE__, acText);
}
