// "RSDAuth", "RSDReset" and "RSDBlockWait".
#include <cstdio>
#include <cstring>

#include "process/global.h"
#include "process/rxrcodes.h"
#include "process/rxrmsgs.h"
#include "process/rxrreasons.h"
#include "process/rxrsrv.h"
#include "process/rxrtrace.h"
#include "rexx/rxrargs.h"
#include "rexx/rxrauthfile.h"
#include "rexx/rxrframe.h"
#include "rexx/rxrrexx.h"

namespace {

enum : int32_t { AUTH_NAME_MAX = 64 };

void RsdAuthResult(PRXSTRING lprsReturn)
{
    global *prGlobal = RxrGlobal();
    if (prGlobal->lReturn == 0) {
        char acStamp[sizeof prGlobal->acTimeStamp + 1];
        memcpy(acStamp, prGlobal->acTimeStamp, sizeof prGlobal->acTimeStamp);
        acStamp[sizeof prGlobal->acTimeStamp] = '\0';
        RxrSetResultText(lprsReturn, acStamp);
    } else {
        SetReturnValue(lprsReturn);
    }
}

// The checks before a file is handed over; on success *pfp is the open file.
int32_t RsdAuthChecks(const RXSTRING *prsArg, rxrauthfile *prFile, FILE **pfp)
{
    int32_t lCode = CheckSetUpDone();
    if (lCode == 0)
        lCode = CheckKeys();
    if (lCode != 0)
        return lCode;
    int32_t lLength = static_cast<int32_t>(prsArg->strlength);
    if (lLength > AUTH_NAME_MAX) {
        RxrWhyPut(RxrCallWhy(), RXR_RC_ARGUMENT, RXR_WHY_TOO_LONG, "file name", static_cast<int>(AUTH_NAME_MAX));
        return RXR_RC_ARGUMENT;
    }
    if (lLength < 1 || memchr(prsArg->strptr, '\0', lLength) != nullptr) {
        RxrWhyPut(RxrCallWhy(), RXR_RC_ARGUMENT, RXR_WHY_FORBIDDEN, "file name", "a NUL byte");
        return RXR_RC_ARGUMENT;
    }
    char szName[AUTH_NAME_MAX + 1];
    memcpy(szName, prsArg->strptr, static_cast<size_t>(lLength));
    szName[lLength] = '\0';
    return RxrAuthOpen(szName, prFile, pfp);
}

} // namespace

RXR_REXX_FUNCTION(RSDAUTH, 1, KZM_HOST_RUN_BEFORE)
{
    (void)lpszFunctionName;
    (void)lpszQueuename;
    if (!fReqdArgs(static_cast<int32_t>(lArgc), arsArgv, 1)) {
        if (RxrProcessReady(lprsReturn)) {
            RxrGlobal()->lReturn = 0;
            RsdAuthResult(lprsReturn);
        }
        return 1;
    }
    if (!RxrProcessReady(lprsReturn))
        return 0;

    rxrauthfile rFile;
    FILE *fp = nullptr;
    global *prGlobal = RxrGlobal();
    // Its reasons name the file as the procedure gave it.
    RxrCallWhySubject(arsArgv[0].strptr, static_cast<size_t>(arsArgv[0].strlength));
    prGlobal->lReturn = RsdAuthChecks(&arsArgv[0], &rFile, &fp);
    if (prGlobal->lReturn != 0) {
        SetReturnValue(lprsReturn);
        return 0;
    }

    msgheader *prMsg = GETMSG(RXR_AUTH, RxrPayloadSize<rxrauth>(), gprProcNode, 1, szRexxModule, __LINE__);
    reinterpret_cast<rxrauth *>(prMsg)->fp = fp;
    // The handler takes the stream and clears this; a stream still named here
    // after a failed run was never handed over, and is closed here instead.
    gfpAuthPending = fp;
    bool fAlive = RxrRunMain(prMsg, lprsReturn);
    if (gfpAuthPending != nullptr) {
        fclose(gfpAuthPending);
        gfpAuthPending = nullptr;
    }
    if (!fAlive)
        return 0;

    prGlobal = RxrGlobal();
    // A user who interrupted the call wants it to stop: the file stays as it was.
    if (prGlobal->lReturn == RXR_RC_TEXT && Win16Interrupted()) {
        prGlobal->lReturn = RXR_RC_NO_REPLY;
        RxrWhyPut(RxrCallWhy(), RXR_RC_NO_REPLY, RXR_WHY_INTERRUPTED);
    }
    if (prGlobal->lReturn == RXR_RC_TEXT)
        prGlobal->lReturn = RxrAuthStamp(&rFile, prGlobal->acRsdMac);
    RsdAuthResult(lprsReturn);
    return 0;
}

namespace {

// "RSDReset" and "RSDBlockWait" queue nothing: they change the state record
// and run the main routine only to let waiting messages be handled.
APIRET RsdRunLocal(ULONG lArgc, PRXSTRING arsArgv, int16_t sArgs,
                   void (*Change)(global *prGlobal, const RXSTRING *arsArgv), PRXSTRING lprsReturn)
{
    if (!fReqdArgs(static_cast<int32_t>(lArgc), arsArgv, sArgs)) {
        RxrSetResultCode(lprsReturn, 0);
        return 1;
    }
    if (!RxrProcessReady(lprsReturn))
        return 0;
    global *prGlobal = RxrGlobal();
    prGlobal->lReturn = 0;
    Change(prGlobal, arsArgv);
    if (RxrRunMain(nullptr, lprsReturn))
        SetReturnValue(lprsReturn);
    return 0;
}

// The last answer text and the reply buffer go too: they held the code and
// the sign-on answer, which nothing needs once the keys are withdrawn.
void RsdReset(global *prGlobal, const RXSTRING *)
{
    prGlobal->fSessKeyRecd = 0;
    prGlobal->fTimeStmpRecd = 0;
    explicit_bzero(prGlobal->acTimeStamp, sizeof prGlobal->acTimeStamp);
    explicit_bzero(prGlobal->acSessKey, sizeof prGlobal->acSessKey);
    explicit_bzero(prGlobal->acRsdMac, sizeof prGlobal->acRsdMac);
    explicit_bzero(prGlobal->acRetStr, sizeof prGlobal->acRetStr);
    explicit_bzero(prGlobal->gpcCommBuff, RXR_COMM_BUFF_SIZE);
}

void RsdBlockWait(global *prGlobal, const RXSTRING *arsArgv)
{
    // The pause is a 16-bit value: numbers beyond its range are held at its ends.
    int32_t lWait = RxrReadDecimal(arsArgv[0].strptr, static_cast<size_t>(arsArgv[0].strlength));
    if (lWait > INT16_MAX)
        lWait = INT16_MAX;
    if (lWait < INT16_MIN)
        lWait = INT16_MIN;
    prGlobal->sBlockWait = static_cast<int16_t>(lWait);
    RxrTrace(szRexxModule, __LINE__, "RsdBlockWait = %i", prGlobal->sBlockWait);
}

} // namespace

// What waited when the call came is handled after the reset, by its run
// of the main routine: a time stamp or key sent before "RSDReset" counts.
RXR_REXX_FUNCTION(RSDRESET, 0, KZM_HOST_QUEUE_BEFORE)
{
    (void)lpszFunctionName;
    (void)lpszQueuename;
    return RsdRunLocal(lArgc, arsArgv, 0, RsdReset, lprsReturn);
}

RXR_REXX_FUNCTION(RSDBLOCKWAIT, 1, KZM_HOST_RUN_BEFORE)
{
    (void)lpszFunctionName;
    (void)lpszQueuename;
    return RsdRunLocal(lArgc, arsArgv, 1, RsdBlockWait, lprsReturn);
}
