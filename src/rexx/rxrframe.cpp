// The frame of the REXX functions: the module name of their kernel calls,
// the value of a call that reaches no live process (an entry the host
// refused, a process that is gone or failed), the checks of what a request
// needs in the state record, and queueing a request and running the main
// routine.
#include "rexx/rxrframe.h"

#include "process/global.h"
#include "process/rxrcodes.h"
#include "process/rxrmain.h"
#include "process/rxrsrv.h"
#include "rexx/rxrargs.h"

const char szRexxModule[] = "rxrrexx";

namespace {

void SetFailed(PRXSTRING lprsReturn)
{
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
    SetFailed(lprsReturn);
    return false;
}

int32_t CheckSetUpDone() { return RxrGlobal()->fRsdSetupDone == 1 ? 0 : RXR_RC_NOT_SET_UP; }

int32_t CheckKeys()
{
    const global *prGlobal = RxrGlobal();
    return prGlobal->fTimeStmpRecd == 1 && prGlobal->fSessKeyRecd == 1 ? 0 : RXR_RC_NO_KEYS;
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
