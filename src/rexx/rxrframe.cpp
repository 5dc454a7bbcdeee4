#include "rexx/rxrframe.h"

#include <cctype>

#include "process/rxrcodes.h"
#include "process/rxrmain.h"
#include "process/rxrsrv.h"
#include "rexx/rxrargs.h"

const char szRexxModule[] = "rxrrexx";

namespace {

void SetFailed(PRXSTRING lprsReturn)
{
    char acText[8];
    wsprintf(acText, "%li", static_cast<int32_t>(RXR_RC_PROCESS_FAILED));
    RxrSetResultText(lprsReturn, acText);
}

} // namespace

APIRET RxrHostRefused(int16_t sEntry, PRXSTRING lprsReturn)
{
    char acText[8];
    int32_t lCode = sEntry == KZM_HOST_INTERRUPTED ? RXR_RC_NO_REPLY : RXR_RC_PROCESS_FAILED;
    wsprintf(acText, "%li", lCode);
    RxrSetResultText(lprsReturn, acText);
    return 0;
}

bool RxrProcessReady(PRXSTRING lprsReturn)
{
    if (IsBadWritePtr(gprProcNode, sizeof(procnode)) == 0)
        return true;
    SetFailed(lprsReturn);
    return false;
}

bool RxrRunMain(msgheader *prMsg, PRXSTRING lprsReturn)
{
    if (prMsg != nullptr)
        QUEUEMSG(prMsg, &gprProcNode->rmqInternal, gprProcNode, 1, szRexxModule, __LINE__);
    if (RxrMain(gprProcNode) != RXRMAIN_FAILED)
        return true;
    SetFailed(lprsReturn);
    return false;
}

int32_t RxrReadDecimal(const char *pcText, size_t cchText)
{
    size_t i = 0;
    while (i < cchText && isspace(static_cast<unsigned char>(pcText[i])))
        ++i;
    bool fNegative = false;
    if (i < cchText && (pcText[i] == '+' || pcText[i] == '-'))
        fNegative = pcText[i++] == '-';
    int64_t llValue = 0;
    for (; i < cchText && isdigit(static_cast<unsigned char>(pcText[i])); ++i) {
        llValue = llValue * 10 + (pcText[i] - '0');
        if (llValue > INT32_MAX)
            llValue = static_cast<int64_t>(INT32_MAX) + 1;
    }
    if (fNegative)
        llValue = -llValue;
    if (llValue > INT32_MAX)
        return INT32_MAX;
    if (llValue < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(llValue);
}
