// Handlers of what other host processes send: the values the device
// commands need, and the authentication service.  None of them moves the
// state machine.
#include <cstring>

#include "handlers/rxrstate.h"
#include "handlers/rxrstate_int.h"
#include "port/kzmstat.h"
#include "process/global.h"
#include "process/rsdcmds.h"
#include "process/rxrmsgs.h"
#include "process/rxrsrv.h"
#include "process/rxrtrace.h"
#include "rsd/rxrcom.h"
#include "rsd/rxrrsdret.h"

// The largest piece of a requester's buffer given to one write: the output
// queue holds no more, and the write's count is a 16-bit signed number.
static const uint16_t usAuthWriteMax = RXR_COM_OUTQUEUE;

// The values go into device commands as they stand, and the commands have
// no escapes: a value holding a frame character would end its field and
// could start a command of its own.  Such a value is refused, and the
// value and flag held before stay; so is one that fills its field without
// a NUL, which would otherwise be cut without a word.  The door has
// refused all of these already; this is the second line.  The copy never
// reads past the payload the sender gave.
static bool RxrTakeValue(msgheader *prMsg, const char *pcField, size_t cbField, char *pcGlobal,
                         size_t cbGlobal, const char *pszWhat)
{
    size_t      cbCarried = RxrFieldAvail(prMsg, pcField, cbField);
    const char *pszWhy    = RxrFieldRefusal(pcField, cbCarried, cbField);
    if (pszWhy != nullptr) {
        RxrTrace(szRxrStateModule, __LINE__, "%s refused: it holds }, ~, ESC, CR or a NUL within, or fills its field", pszWhat);
        return false;
    }
    RxrCopyText(pcGlobal, cbGlobal, pcField, cbCarried);
    return true;
}

int16_t KzmgHndlTimeStmpRecd(msgheader *prMsg)
{
    global           *prGlobal = RxrGlobal();
    rsdtimestamprecd *prRec    = reinterpret_cast<rsdtimestamprecd *>(prMsg);

    if (RxrTakeValue(prMsg, prRec->acTimeStamp, sizeof prRec->acTimeStamp, prGlobal->acTimeStamp,
                     sizeof prGlobal->acTimeStamp, "Time stamp"))
        prGlobal->fTimeStmpRecd = 1;
    return KZMSTAT_NOSTATE;
}

int16_t KzmgHndlRsdIdRecd(msgheader *prMsg)
{
    global    *prGlobal = RxrGlobal();
    rsdidrecd *prRec    = reinterpret_cast<rsdidrecd *>(prMsg);

    if (RxrTakeValue(prMsg, prRec->acRsdId, sizeof prRec->acRsdId, prGlobal->acRsdId,
                     sizeof prGlobal->acRsdId, "RSD identifier"))
        prGlobal->fRsdIdRecd = 1;
    return KZMSTAT_NOSTATE;
}

int16_t KzmgHndlSessKeyRecd(msgheader *prMsg)
{
    global         *prGlobal = RxrGlobal();
    rsdsesskeyrecd *prRec    = reinterpret_cast<rsdsesskeyrecd *>(prMsg);

    if (RxrTakeValue(prMsg, prRec->acSessKey, sizeof prRec->acSessKey, prGlobal->acSessKey,
                     sizeof prGlobal->acSessKey, "Session key"))
        prGlobal->fSessKeyRecd = 1;
    return KZMSTAT_NOSTATE;
}

// Passes the requester's bytes through the device and answers it with the
// code, on success only.
int16_t KzmgHndlAuthenticate(msgheader *prMsg)
{
    global          *prGlobal = RxrGlobal();
    rsdauthenticate *prReq    = reinterpret_cast<rsdauthenticate *>(prMsg);

    // A count the payload does not back would make the write read past the
    // message: such a request is refused, and, like any failure, unanswered.
    if (prMsg->ulLength < RSD_AUTHENTICATE_FIXED)
        return KZMSTAT_NOSTATE;
    uint16_t usBuffLen = prReq->usBuffLen;
    if (usBuffLen > prMsg->ulLength - RSD_AUTHENTICATE_FIXED)
        return KZMSTAT_NOSTATE;
    // Exactly one A command: a requester's buffer goes to the device as it
    // stands, so anything else would let another process put a command of
    // its choice on the line (a password change, a supervisor log-on), or a
    // second one behind the first.
    if (RxrAuthCommandRefusal(prReq->acRsdBuff, usBuffLen) != nullptr) {
        RxrTrace(szRxrStateModule, __LINE__, "Authentication request refused: not one A command");
        return KZMSTAT_NOSTATE;
    }

    // Before a set-up no port is open: the request cannot be answered, and
    // polling a port that is not there for the whole reply limit would only
    // hold up the caller.
    if (prGlobal->fRsdSetupDone == 0)
        return KZMSTAT_NOSTATE;

    const char *gpcData = prReq->acRsdBuff;
    uint16_t    usLeft  = usBuffLen;
    // An interrupted turn sends nothing, and its requester gets no code.
    if (!ComFlushIn())
        return KZMSTAT_NOSTATE;
    do {
        uint16_t usPiece = usLeft < usAuthWriteMax ? usLeft : usAuthWriteMax;
        ComWrt(gpcData, static_cast<int16_t>(usPiece));
        gpcData += usPiece;
        usLeft = static_cast<uint16_t>(usLeft - usPiece);
    } while (usLeft > 0);

    if (RxrGetRSDRet(RSD_KIND_AUTH) != 0)
        return KZMSTAT_NOSTATE;

    rsdrspauth *prRsp = reinterpret_cast<rsdrspauth *>(
        GETMSG(RSD_RSP_AUTH, RxrPayloadSize<rsdrspauth>(), gprProcNode, 1, szRxrStateModule, __LINE__));
    RxrCopyText(prRsp->acRsdMac, sizeof prRsp->acRsdMac, prGlobal->acRsdMac, sizeof prGlobal->acRsdMac);
    SENDBYPID(prMsg->npSender, &prRsp->rMsgHeader, gprProcNode, 1, szRxrStateModule, __LINE__);
    return KZMSTAT_NOSTATE;
}

int16_t KzmgDiscardMsg(msgheader *)
{
    return KZMSTAT_NOSTATE;
}
