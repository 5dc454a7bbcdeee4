// The device request handlers: each sends one command to the RSD, waits for
// the reply and leaves the outcome in global.lReturn.
#include <cstring>

#include "handlers/rxrstate.h"
#include "handlers/rxrstate_int.h"
#include "port/kzmstat.h"
#include "process/global.h"
#include "process/rsdcmds.h"
#include "process/rxrcodes.h"
#include "process/rxrmsgs.h"
#include "process/rxrstates.h"
#include "rsd/rxrcom.h"
#include "rsd/rxrrsdret.h"

// One exchange with the device: sends the command and stores what the
// reply reader's result means for the request.  fText: a good reply
// carries the answer text in acRetStr, which the outcome 9999 announces.
static int16_t RxrExchange(const char *pcCmd, int iLen, int16_t sKind, bool fText)
{
    global *prGlobal = RxrGlobal();

    if (!RxrSendCommand(pcCmd, static_cast<int16_t>(iLen))) {
        prGlobal->lReturn = RXR_RC_NO_REPLY;
        return RXR_STATE_IDLE;
    }
    int16_t r = RxrGetRSDRet(sKind);
    if (r < 0)
        prGlobal->lReturn = RXR_RC_NO_REPLY;
    else if (r > 0)
        prGlobal->lReturn = r;
    else if (fText)
        prGlobal->lReturn = RXR_RC_TEXT;
    return RXR_STATE_IDLE;
}

// The sign-on command, which the password change sends byte for byte.  The
// values are copied bounded first, so that even a record without its NUL
// cannot overrun the command buffer.  Every copy of a secret on the stack,
// the command included, is wiped once it has served: a core dump or a
// later reader of the stack finds none.
static int RxrFormatSignon(char *pcCmd, msgheader *prMsg, const char *pcPassword, size_t cbPassword)
{
    global *prGlobal = RxrGlobal();
    char    acTimeStamp[sizeof prGlobal->acTimeStamp];
    char    acSessKey[sizeof prGlobal->acSessKey];
    char    acPassword[sizeof(rxrsignon::acPassword)];

    RxrCopyText(acTimeStamp, sizeof acTimeStamp, prGlobal->acTimeStamp, sizeof prGlobal->acTimeStamp);
    RxrCopyText(acSessKey, sizeof acSessKey, prGlobal->acSessKey, sizeof prGlobal->acSessKey);
    RxrCopyText(acPassword, sizeof acPassword, pcPassword, RxrFieldAvail(prMsg, pcPassword, cbPassword));
    int iLen = wsprintf(pcCmd, szRsdSignon, acTimeStamp, acSessKey, acPassword);
    explicit_bzero(acTimeStamp, sizeof acTimeStamp);
    explicit_bzero(acSessKey, sizeof acSessKey);
    explicit_bzero(acPassword, sizeof acPassword);
    return iLen;
}

// The commands that carry one 8-column password.
static int16_t RxrPasswordRequest(msgheader *prMsg, const char *pszTemplate, int16_t sKind)
{
    // The four records share one layout: the header, then the password.
    rxrlocalsignon *prReq = reinterpret_cast<rxrlocalsignon *>(prMsg);
    char            acPassword[sizeof prReq->acPassword];
    char            acCmd[RSD_CMD_BUFF_SIZE];

    RxrCopyText(acPassword, sizeof acPassword, prReq->acPassword,
                RxrFieldAvail(prMsg, prReq->acPassword, sizeof prReq->acPassword));
    int iLen = wsprintf(acCmd, pszTemplate, acPassword);
    explicit_bzero(acPassword, sizeof acPassword);
    int16_t sState = RxrExchange(acCmd, iLen, sKind, false);
    explicit_bzero(acCmd, sizeof acCmd);
    return sState;
}

int16_t KzmgRsdSetup(msgheader *prMsg)
{
    global      *prGlobal = RxrGlobal();
    rxrrsdsetup *prReq    = reinterpret_cast<rxrrsdsetup *>(prMsg);
    char         acCommPort[sizeof prReq->acCommPort];
    char         acCmd[RSD_CMD_BUFF_SIZE];

    // Whatever the outcome, values that came before this set-up no longer
    // count: the device may be another one now.
    prGlobal->fRsdSetupDone = 0;
    prGlobal->fRsdIdRecd    = 0;
    prGlobal->fSessKeyRecd  = 0;
    prGlobal->fTimeStmpRecd = 0;

    RxrCopyText(acCommPort, sizeof acCommPort, prReq->acCommPort,
                RxrFieldAvail(prMsg, prReq->acCommPort, sizeof prReq->acCommPort));
    if (OpenCom(acCommPort) < 0) {
        prGlobal->lReturn = RXR_RC_PORT;
        return KZMSTAT_NOSTATE;
    }

    int iLen = wsprintf(acCmd, szRsdSetup);
    int16_t r = -1; // no valid reply
    if (RxrSendCommand(acCmd, static_cast<int16_t>(iLen)))
        r = RxrGetRSDRet(RSD_KIND_SETUP);
    if (r == 0) {
        prGlobal->fRsdSetupDone = 1;
        return RXR_STATE_IDLE;
    }
    if (r < 0)
        prGlobal->lReturn = RXR_RC_NO_REPLY;
    else
        prGlobal->lReturn = r;
    CloseCom();
    return KZMSTAT_NOSTATE;
}

int16_t KzmgHndlSignon(msgheader *prMsg)
{
    rxrsignon *prReq = reinterpret_cast<rxrsignon *>(prMsg);
    char       acCmd[RSD_CMD_BUFF_SIZE];

    int iLen = RxrFormatSignon(acCmd, prMsg, prReq->acPassword, sizeof prReq->acPassword);
    int16_t sState = RxrExchange(acCmd, iLen, RSD_KIND_SIGNON, true);
    explicit_bzero(acCmd, sizeof acCmd);
    return sState;
}

int16_t KzmgHndlChangePswd(msgheader *prMsg)
{
    rxrchangepswd *prReq = reinterpret_cast<rxrchangepswd *>(prMsg);
    char           acCmd[RSD_CMD_BUFF_SIZE];

    int iLen = RxrFormatSignon(acCmd, prMsg, prReq->acPassword, sizeof prReq->acPassword);
    int16_t sState = RxrExchange(acCmd, iLen, RSD_KIND_CHANGE_PSWD, true);
    explicit_bzero(acCmd, sizeof acCmd);
    return sState;
}

int16_t KzmgHndlLocalSignon(msgheader *prMsg)
{
    return RxrPasswordRequest(prMsg, szRsdLocalSignon, RSD_KIND_LOCAL_SIGNON);
}

int16_t KzmgHndlLogonAsSup(msgheader *prMsg)
{
    return RxrPasswordRequest(prMsg, szRsdLogonAsSup, RSD_KIND_LOGON_AS_SUP);
}

int16_t KzmgHndlChangeSP(msgheader *prMsg)
{
    return RxrPasswordRequest(prMsg, szRsdChangeSP, RSD_KIND_CHANGE_SP);
}

int16_t KzmgHndlChangeUP(msgheader *prMsg)
{
    return RxrPasswordRequest(prMsg, szRsdChangeUP, RSD_KIND_CHANGE_UP);
}

static_assert(sizeof(rxrlocalsignon) == sizeof(rxrlogonassup) &&
              sizeof(rxrlocalsignon) == sizeof(rxrchangesp) &&
              sizeof(rxrlocalsignon) == sizeof(rxrchangeup),
              "the 8-column password records share one layout");
