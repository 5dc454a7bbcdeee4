// The device request handlers: each sends one command to the RSD, waits for
// the reply and leaves the outcome in global.lReturn.
#include <cstddef>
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

// One exchange with the device: the command goes, and the reply of kind
// sKind is collected.  The reply reader's result; RSD_RET_NO_REPLY when
// the command was not written.  The call's reason says why it failed.
static int16_t RxrExchange(const char *pcCmd, int iLen, int16_t sKind)
{
    if (!RxrSendCommand(pcCmd, static_cast<int16_t>(iLen)))
        return RSD_RET_NO_REPLY;
    return RxrAwaitReply(sKind);
}

// A request's exchange: its outcome is stored, lGood for a good reply, and
// the command, which carries a password, is wiped.  The device stays set
// up whatever it answered.
static int16_t RxrRequestExchange(char *pcCmd, size_t cbCmd, int iLen, int16_t sKind, int32_t lGood)
{
    RxrStoreResult(RxrExchange(pcCmd, iLen, sKind), lGood);
    explicit_bzero(pcCmd, cbCmd);
    return RXR_STATE_IDLE;
}

// Sign-on and the password change send one command, byte for byte; only
// the reply kind differs, and with it what the answer text holds.  The
// values are copied bounded first, so that even a record without its NUL
// cannot overrun the command buffer.  Every copy of a secret on the stack,
// the command included, is wiped once it has served: a core dump or a
// later reader of the stack finds none.
static int16_t RxrSignonRequest(msgheader *prMsg, int16_t sKind)
{
    // The two records share one layout: the header, then the password.
    rxrsignon *prReq = reinterpret_cast<rxrsignon *>(prMsg);
    rxrkeys    rKeys;
    char       acPassword[sizeof prReq->acPassword];
    char       acCmd[RSD_CMD_BUFF_SIZE];

    RxrCopyKeys(&rKeys);
    RxrCopyText(acPassword, sizeof acPassword, prReq->acPassword,
                RxrFieldAvail(prMsg, prReq->acPassword, sizeof prReq->acPassword));
    int iLen = wsprintf(acCmd, szRsdSignon, rKeys.acTimeStamp, rKeys.acSessKey, acPassword);
    explicit_bzero(&rKeys, sizeof rKeys);
    explicit_bzero(acPassword, sizeof acPassword);
    return RxrRequestExchange(acCmd, sizeof acCmd, iLen, sKind, RXR_RC_TEXT);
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
    // A good reply's outcome is the 0 the function stored before it queued
    // the request.
    return RxrRequestExchange(acCmd, sizeof acCmd, iLen, sKind, RXR_RC_OK);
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
        // The platform says which path it tried, and why it failed.
        char acWhy[RXR_WHY_MAX];
        if (Win16CommOpenFailure(acWhy, sizeof acWhy) <= 0)
            std::strcpy(acWhy, "the port cannot be opened");
        RxrWhyPut(RxrCallWhy(), RXR_RC_PORT, RXR_WHY_PORT_OPEN, acWhy);
        prGlobal->lReturn = RXR_RC_PORT;
        return KZMSTAT_NOSTATE;
    }

    int iLen = wsprintf(acCmd, szRsdSetup);
    if (RxrStoreResult(RxrExchange(acCmd, iLen, RSD_KIND_SETUP), RXR_RC_OK)) {
        prGlobal->fRsdSetupDone = 1;
        return RXR_STATE_IDLE;
    }
    CloseCom();
    return KZMSTAT_NOSTATE;
}

int16_t KzmgHndlSignon(msgheader *prMsg)
{
    return RxrSignonRequest(prMsg, RSD_KIND_SIGNON);
}

int16_t KzmgHndlChangePswd(msgheader *prMsg)
{
    return RxrSignonRequest(prMsg, RSD_KIND_CHANGE_PSWD);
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

static_assert(sizeof(rxrsignon) == sizeof(rxrchangepswd) &&
              offsetof(rxrsignon, acPassword) == offsetof(rxrchangepswd, acPassword) &&
              sizeof(rxrsignon::acPassword) == sizeof(rxrchangepswd::acPassword),
              "the 16-column password records share one layout");
