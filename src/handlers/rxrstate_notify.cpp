// Handlers of what other host processes send: the values the device
// commands need, and the authentication service.  None of them moves the
// state machine.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "handlers/rxrstate.h"
#include "handlers/rxrstate_int.h"
#include "port/kzmstat.h"
#include "process/global.h"
#include "process/rsdcmds.h"
#include "process/rxrcodes.h"
#include "process/rxrmsgs.h"
#include "process/rxrsrv.h"
#include "process/rxrtrace.h"
#include "rsd/rxrcom.h"
#include "rsd/rxrrsdret.h"

// The largest piece of a requester's buffer given to one write: the output
// queue holds no more, and the write's count is a 16-bit signed number.
static const uint16_t usAuthWriteMax = RXR_COM_OUTQUEUE;

// What each notification carries and where it goes: offsets and sizes in
// its record and in global.
struct rxrnotice {
    uint32_t    ulType;  // the message type
    uint16_t    usField; // the value's offset in its record
    uint16_t    cbField; // the value field's size in its record
    uint16_t    usValue; // the offset in global of the value held
    uint16_t    cbValue; // its size there
    uint16_t    usFlag;  // the offset in global of the flag that says one is held
    const char *pszWhat; // its name in the trace
};

#define RXR_FIELD(record, field) \
    static_cast<uint16_t>(offsetof(record, field)), static_cast<uint16_t>(sizeof record::field)

static const rxrnotice arNotices[] = {
    {RSD_TIMESTMP_RECD, RXR_FIELD(rsdtimestamprecd, acTimeStamp), RXR_FIELD(global, acTimeStamp),
     static_cast<uint16_t>(offsetof(global, fTimeStmpRecd)), "Time stamp"},
    {RSD_ID_RECD, RXR_FIELD(rsdidrecd, acRsdId), RXR_FIELD(global, acRsdId),
     static_cast<uint16_t>(offsetof(global, fRsdIdRecd)), "RSD identifier"},
    {RSD_SESSKEY_RECD, RXR_FIELD(rsdsesskeyrecd, acSessKey), RXR_FIELD(global, acSessKey),
     static_cast<uint16_t>(offsetof(global, fSessKeyRecd)), "Session key"},
};

#undef RXR_FIELD

static const rxrnotice *RxrFindNotice(uint32_t ulType)
{
    for (const rxrnotice &rNotice : arNotices)
        if (rNotice.ulType == ulType)
            return &rNotice;
    return nullptr;
}

// Takes the value of a notification of type ulType into global, and sets
// its flag.  The sender fixes the length: the value is what it carried up
// to the first NUL, or all of it.  The values go into device commands as
// they stand, and the commands have no escapes: a value holding a frame
// character would end its field and could start a command of its own.
// Such a value is refused, and the value and flag held before stay; so is
// one that fills its field without a NUL, which would otherwise be cut
// without a word, and an empty one, which would stand for a value never
// sent.  The door has refused all of these already; this is the second
// line.  The copy never reads past the payload the sender gave.
static int16_t RxrTakeNotice(msgheader *prMsg, uint32_t ulType)
{
    const rxrnotice *prNotice = RxrFindNotice(ulType);
    if (prNotice == nullptr)
        return KZMSTAT_NOSTATE;
    char       *pcRecord  = reinterpret_cast<char *>(RxrGlobal());
    const char *pcField   = reinterpret_cast<const char *>(prMsg) + prNotice->usField;
    size_t      cbCarried = RxrFieldAvail(prMsg, pcField, prNotice->cbField);
    // The reason names what is wrong, never what the value holds.
    const char *pszWhy    = RxrFieldRefusal(pcField, cbCarried, prNotice->cbField);
    if (pszWhy != nullptr) {
        RxrTrace(szRxrStateModule, __LINE__, "%s refused: %s", prNotice->pszWhat, pszWhy);
        return KZMSTAT_NOSTATE;
    }
    RxrCopyText(pcRecord + prNotice->usValue, prNotice->cbValue, pcField, cbCarried);
    pcRecord[prNotice->usFlag] = 1;
    return KZMSTAT_NOSTATE;
}

int16_t KzmgHndlTimeStmpRecd(msgheader *prMsg)
{
    return RxrTakeNotice(prMsg, RSD_TIMESTMP_RECD);
}

int16_t KzmgHndlRsdIdRecd(msgheader *prMsg)
{
    return RxrTakeNotice(prMsg, RSD_ID_RECD);
}

int16_t KzmgHndlSessKeyRecd(msgheader *prMsg)
{
    return RxrTakeNotice(prMsg, RSD_SESSKEY_RECD);
}

// Two refusals are the service's own: a request that is no A command, and
// one that claims more bytes than it carries.  One short sentence each,
// which the requester is told, and the trace and the status show; never
// what the request held.  Every other reason (no set-up, the device's
// status, its silence, a line that is down) is a call's too, and comes
// from the table of reasons (rxrreasons.h) in the same words.
static const char szNotOneCommand[] = "not one A command";
static const char szShortRequest[]  = "the request holds fewer bytes than its count says";

// Whether an authentication request may not go to the device; why, in
// *prWhy.
static bool RxrAuthenticateRefused(const msgheader *prMsg, rxrwhynote *prWhy)
{
    const rsdauthenticate *prReq = reinterpret_cast<const rsdauthenticate *>(prMsg);

    // A count the payload does not back would make the write read past the
    // message: such a request is refused.
    if (prMsg->ulLength < RSD_AUTHENTICATE_FIXED ||
        prReq->usBuffLen > prMsg->ulLength - RSD_AUTHENTICATE_FIXED) {
        std::snprintf(prWhy->szText, sizeof prWhy->szText, "%s", szShortRequest);
        return true;
    }
    // Exactly one A command: a requester's buffer goes to the device as it
    // stands, so anything else would let another process put a command of
    // its choice on the line (a password change, a supervisor log-on), or a
    // second one behind the first.
    if (RxrAuthCommandRefusal(prReq->acRsdBuff, prReq->usBuffLen) != nullptr) {
        RxrTrace(szRxrStateModule, __LINE__, "Authentication request refused: not one A command");
        std::snprintf(prWhy->szText, sizeof prWhy->szText, "%s", szNotOneCommand);
        return true;
    }
    // Before a set-up no port is open: the request cannot be answered, and
    // polling a port that is not there for the whole reply limit would only
    // hold up the caller.
    if (RxrGlobal()->fRsdSetupDone == 0) {
        RxrWhyPut(prWhy, RXR_RC_NOT_SET_UP, RXR_WHY_NOT_SET_UP);
        return true;
    }
    return false;
}

// The request gets no answer: traced, and its requester told why at once
// rather than left to its own time limit.
static void RxrAuthenticateUnanswered(const msgheader *prMsg, const char *pszWhy)
{
    RxrTrace(szRxrStateModule, __LINE__, "Authentication request of pid %lu not answered: %s",
             static_cast<unsigned long>(prMsg->npSender), pszWhy);
    KzmBusUnanswered(gprProcNode, prMsg, pszWhy);
}

// Writes the requester's buffer as it stands, in pieces the output queue
// takes.
static void RxrAuthenticateWrite(const char *pcData, uint16_t usLeft)
{
    do {
        uint16_t usPiece = usLeft < usAuthWriteMax ? usLeft : usAuthWriteMax;
        ComWrt(pcData, static_cast<int16_t>(usPiece));
        pcData += usPiece;
        usLeft = static_cast<uint16_t>(usLeft - usPiece);
    } while (usLeft > 0);
}

// Sends the requester the code the device computed.
static void RxrAuthenticateAnswer(const msgheader *prMsg)
{
    const global *prGlobal = RxrGlobal();
    rsdrspauth   *prRsp    = reinterpret_cast<rsdrspauth *>(
        GETMSG(RSD_RSP_AUTH, RxrPayloadSize<rsdrspauth>(), gprProcNode, 1, szRxrStateModule, __LINE__));
    RxrCopyText(prRsp->acRsdMac, sizeof prRsp->acRsdMac, prGlobal->acRsdMac, sizeof prGlobal->acRsdMac);
    SENDBYPID(prMsg->npSender, &prRsp->rMsgHeader, gprProcNode, 1, szRxrStateModule, __LINE__);
}

// Passes the requester's bytes through the device and answers it with the
// code, on success only; otherwise it is told why no code comes.
int16_t KzmgHndlAuthenticate(msgheader *prMsg)
{
    rsdauthenticate *prReq = reinterpret_cast<rsdauthenticate *>(prMsg);
    rxrwhynote       rWhy  = {RXR_WHY_NONE, 0, ""};

    if (RxrAuthenticateRefused(prMsg, &rWhy)) {
        RxrAuthenticateUnanswered(prMsg, rWhy.szText);
        return KZMSTAT_NOSTATE;
    }
    // An interrupted turn sends nothing, and its requester gets no code;
    // nor does one that waited in vain for the reply the line still owes.
    if (!ComFlushIn()) {
        RxrNotSentWhy(&rWhy);
        RxrAuthenticateUnanswered(prMsg, rWhy.szText);
        return KZMSTAT_NOSTATE;
    }
    RxrAuthenticateWrite(prReq->acRsdBuff, prReq->usBuffLen);
    int16_t sResult = RxrGetRSDRet(RSD_KIND_AUTH);
    if (sResult == RSD_RET_OK) {
        RxrAuthenticateAnswer(prMsg);
        return KZMSTAT_NOSTATE;
    }
    RxrReplyWhy(&rWhy, sResult);
    RxrAuthenticateUnanswered(prMsg, rWhy.szText);
    return KZMSTAT_NOSTATE;
}

int16_t KzmgDiscardMsg(msgheader *)
{
    return KZMSTAT_NOSTATE;
}
