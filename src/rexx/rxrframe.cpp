// The frame of the REXX functions: the module name of their kernel calls,
// the value of a call that reaches no live process (an entry the host
// refused, a process that is gone or failed), the checks of what a request
// needs in the state record, and queueing a request and running the main
// routine.
#include "rexx/rxrframe.h"

#include "process/global.h"
#include "process/rxrcodes.h"
#include "process/rxrmain.h"
#include "process/rxrreasons.h"
#include "process/rxrsrv.h"
#include "rexx/rxrargs.h"

const char szRexxModule[] = "rxrrexx";

namespace {

void SetFailed(PRXSTRING lprsReturn, uint8_t eWhy)
{
    RxrWhyPut(RxrCallWhy(), RXR_RC_PROCESS_FAILED, eWhy);
    RxrSetResultCode(lprsReturn, RXR_RC_PROCESS_FAILED);
}

} // namespace

APIRET RxrHostRefused(int16_t sEntry, ULONG lArgc, const RXSTRING *arsArgv, int16_t sArgs,
                      PRXSTRING lprsReturn)
{
    if (!fReqdArgs(static_cast<int32_t>(lArgc), arsArgv, sArgs))
        return 1;
    RxrSetRefusedCode(lprsReturn, sEntry == KZM_HOST_INTERRUPTED ? RXR_RC_NO_REPLY : RXR_RC_PROCESS_FAILED);
    return 0;
}

bool RxrProcessReady(PRXSTRING lprsReturn)
{
    if (IsBadWritePtr(gprProcNode, sizeof(procnode)) == 0)
        return true;
    SetFailed(lprsReturn, RXR_WHY_NO_PROCESS);
    return false;
}

int32_t CheckSetUpDone()
{
    if (RxrGlobal()->fRsdSetupDone == 1)
        return 0;
    RxrWhyPut(RxrCallWhy(), RXR_RC_NOT_SET_UP, RXR_WHY_NOT_SET_UP);
    return RXR_RC_NOT_SET_UP;
}

// The reason says which of the two is missing.
int32_t CheckKeys()
{
    const global *prGlobal = RxrGlobal();
    const bool    fStamp   = prGlobal->fTimeStmpRecd == 1;
    const bool    fKey     = prGlobal->fSessKeyRecd == 1;
    if (fStamp && fKey)
        return 0;
    RxrWhyPut(RxrCallWhy(), RXR_RC_NO_KEYS, RXR_WHY_NO_KEYS,
              fStamp ? "the session key has not arrived"
              : fKey ? "the time stamp has not arrived"
                     : "neither the time stamp nor the session key has arrived");
    return RXR_RC_NO_KEYS;
}

bool RxrRunMain(msgheader *prMsg, PRXSTRING lprsReturn)
{
    if (prMsg != nullptr)
        QUEUEMSG(prMsg, &gprProcNode->rmqInternal, gprProcNode, 1, szRexxModule, __LINE__);
    if (RxrMain(gprProcNode) != RXRMAIN_FAILED)
        return true;
    SetFailed(lprsReturn, RXR_WHY_PROCESS_FAILED);
    return false;
}
