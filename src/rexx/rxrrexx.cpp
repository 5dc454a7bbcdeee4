// The device request functions: each checks its one argument and the
// prerequisites in the state record, turns the call into one request
// message, has the process carry it out at once, and returns the outcome.
#include "rexx/rxrrexx.h"

#include <cctype>
#include <cstring>

#include "process/global.h"
#include "process/rxrcodes.h"
#include "process/rxrmsgs.h"
#include "process/rxrreasons.h"
#include "process/rxrsrv.h"
#include "rexx/rxrargs.h"
#include "rexx/rxrframe.h"

namespace {

// What distinguishes one request function from another.
struct rxrrequest {
    uint32_t ulType;                           // message type
    uint32_t ulPayload;                        // payload length given to GETMSG
    int32_t (*Check)(const RXSTRING *prsArg);  // the function's checks: 0 or a code
    void (*Fill)(msgheader *prMsg, const RXSTRING *prsArg);
    uint8_t fTextResult;                       // 9999 returns acRetStr
};

int32_t ArgLength(const RXSTRING *prsArg) { return static_cast<int32_t>(prsArg->strlength); }

// Passwords go into commands whose fields "}" and "~" delimit.  A NUL would
// end the password early and send another one than the caller gave.  The
// reason names the character, never the password.
bool PasswordCharsOk(const RXSTRING *prsArg)
{
    for (int32_t i = 0; i < ArgLength(prsArg); ++i) {
        char c = prsArg->strptr[i];
        if (c == '}' || c == '~' || c == '\0') {
            RxrWhyPut(RxrCallWhy(), RXR_RC_ARGUMENT, RXR_WHY_FORBIDDEN, "password",
                      c == '}' ? "\"}\"" : c == '~' ? "\"~\"" : "a NUL byte");
            return false;
        }
    }
    return true;
}

bool PasswordLengthOk(const RXSTRING *prsArg, int32_t lMin, int32_t lMax)
{
    if (ArgLength(prsArg) < lMin)
        RxrWhyPut(RxrCallWhy(), RXR_RC_ARGUMENT, RXR_WHY_TOO_SHORT, "password", static_cast<int>(lMin));
    else if (ArgLength(prsArg) > lMax)
        RxrWhyPut(RxrCallWhy(), RXR_RC_ARGUMENT, RXR_WHY_TOO_LONG, "password", static_cast<int>(lMax));
    else
        return true;
    return false;
}

int32_t CheckPassword(const RXSTRING *prsArg, int32_t lMin, int32_t lMax, bool fKeys)
{
    int32_t lCode = CheckSetUpDone();
    if (lCode == 0 && fKeys)
        lCode = CheckKeys();
    if (lCode == 0 && !PasswordLengthOk(prsArg, lMin, lMax))
        lCode = RXR_RC_ARGUMENT;
    if (lCode == 0 && !PasswordCharsOk(prsArg))
        lCode = RXR_RC_ARGUMENT;
    return lCode;
}

// The port name "COM" and a number 1 to 4, in any case.  The record holds
// four characters and the NUL, so a longer text whose number still reads as
// 1 to 4 ("COM01", "COM3X") is refused like any other bad name.
enum : size_t { PORT_NAME_LENGTH = 4, PORT_EXAMPLE_MAX = 80 };

// A name that is not a port says how a device is named: Linux users give
// the device itself (/dev/ttyUSB0), which the environment names instead,
// and a blank is easily typed and never seen.
int32_t RefusePort(const RXSTRING *prsArg)
{
    size_t cch = static_cast<size_t>(ArgLength(prsArg));
    char   acExample[PORT_EXAMPLE_MAX + 1] = "/dev/ttyUSB0";
    if (prsArg->strptr[0] == '/') {
        size_t cb = strnlen(prsArg->strptr, cch < PORT_EXAMPLE_MAX ? cch : PORT_EXAMPLE_MAX);
        memcpy(acExample, prsArg->strptr, cb);
        acExample[cb] = '\0';
    }
    bool fBlank = false;
    for (size_t i = 0; i < cch; ++i)
        fBlank = fBlank || isspace(static_cast<unsigned char>(prsArg->strptr[i])) != 0;
    RxrWhyPut(RxrCallWhy(), RXR_RC_PORT, RXR_WHY_PORT_NAME, fBlank ? " (it holds a blank)" : "", acExample);
    return RXR_RC_PORT;
}

int32_t CheckPort(const RXSTRING *prsArg)
{
    char acUpper[PORT_NAME_LENGTH + 2] = {};
    size_t cch = static_cast<size_t>(ArgLength(prsArg));
    for (size_t i = 0; i < cch && i < sizeof acUpper - 1; ++i)
        acUpper[i] = static_cast<char>(toupper(static_cast<unsigned char>(prsArg->strptr[i])));
    RxrCallWhySubject(prsArg->strptr, cch);
    if (memcmp(acUpper, "COM", 3) != 0)
        return RefusePort(prsArg);
    // Past the comparison the text holds at least "COM".
    int32_t lPort = RxrReadDecimal(prsArg->strptr + 3, cch - 3);
    if (lPort < 1 || lPort > 4 || cch != PORT_NAME_LENGTH)
        return RefusePort(prsArg);
    return 0;
}

void FillPort(msgheader *prMsg, const RXSTRING *prsArg)
{
    rxrrsdsetup *prSetup = reinterpret_cast<rxrrsdsetup *>(prMsg);
    for (size_t i = 0; i < PORT_NAME_LENGTH; ++i)
        prSetup->acCommPort[i] = static_cast<char>(toupper(static_cast<unsigned char>(prsArg->strptr[i])));
    prSetup->acCommPort[PORT_NAME_LENGTH] = '\0';
}

// The 17-byte field: the password left-aligned, blank-filled to 16.
void FillPassword16(msgheader *prMsg, const RXSTRING *prsArg)
{
    char *pcField = reinterpret_cast<rxrsignon *>(prMsg)->acPassword;
    memset(pcField, ' ', 16);
    pcField[16] = '\0';
    memcpy(pcField, prsArg->strptr, static_cast<size_t>(ArgLength(prsArg)));
}

// The 9-byte field: the password and its NUL.
void FillPassword8(msgheader *prMsg, const RXSTRING *prsArg)
{
    char *pcField = reinterpret_cast<rxrlocalsignon *>(prMsg)->acPassword;
    memcpy(pcField, prsArg->strptr, static_cast<size_t>(ArgLength(prsArg)));
    pcField[ArgLength(prsArg)] = '\0';
}

int32_t CheckChangePswd(const RXSTRING *prsArg) { return CheckPassword(prsArg, 8, 16, true); }
int32_t CheckSignon(const RXSTRING *prsArg) { return CheckPassword(prsArg, 1, 16, true); }
int32_t CheckShortPassword(const RXSTRING *prsArg) { return CheckPassword(prsArg, 1, 8, false); }

const rxrrequest rSetup = {RXR_RSD_SETUP, RxrPayloadSize<rxrrsdsetup>(), CheckPort, FillPort, 0};
const rxrrequest rChangePswd = {RXR_CHANGE_PSWD, RxrPayloadSize<rxrchangepswd>(), CheckChangePswd,
                                FillPassword16, 1};
const rxrrequest rLocalSignon = {RXR_LOCAL_SIGNON, RxrPayloadSize<rxrlocalsignon>(),
                                 CheckShortPassword, FillPassword8, 0};
const rxrrequest rSignon = {RXR_SIGNON, RxrPayloadSize<rxrsignon>(), CheckSignon, FillPassword16, 1};
const rxrrequest rLogonAsSup = {RXR_LOGON_AS_SUP, RxrPayloadSize<rxrlogonassup>(),
                                CheckShortPassword, FillPassword8, 0};
const rxrrequest rChangeSP = {RXR_CHANGE_SP, RxrPayloadSize<rxrchangesp>(), CheckShortPassword,
                              FillPassword8, 0};
const rxrrequest rChangeUP = {RXR_CHANGE_UP, RxrPayloadSize<rxrchangeup>(), CheckShortPassword,
                              FillPassword8, 0};

APIRET RxrRequest(const rxrrequest &rReq, ULONG lArgc, PRXSTRING arsArgv, PRXSTRING lprsReturn)
{
    if (!fReqdArgs(static_cast<int32_t>(lArgc), arsArgv, 1)) {
        RxrSetResultCode(lprsReturn, 0);
        return 1;
    }
    if (!RxrProcessReady(lprsReturn))
        return 0;

    global *prGlobal = RxrGlobal();
    prGlobal->lReturn = rReq.Check(&arsArgv[0]);
    if (prGlobal->lReturn == 0) {
        msgheader *prMsg = GETMSG(rReq.ulType, rReq.ulPayload, gprProcNode, 1, szRexxModule, __LINE__);
        rReq.Fill(prMsg, &arsArgv[0]);
        if (!RxrRunMain(prMsg, lprsReturn))
            return 0;
    }
    if (rReq.fTextResult && RxrGlobal()->lReturn == RXR_RC_TEXT)
        SetReturnString(lprsReturn);
    else
        SetReturnValue(lprsReturn);
    return 0;
}

} // namespace

#define RXR_REQUEST_FUNCTION(name, request)                                                   \
    RXR_REXX_FUNCTION(name, 1, KZM_HOST_RUN_BEFORE)                                            \
    {                                                                                          \
        (void)lpszFunctionName;                                                                \
        (void)lpszQueuename;                                                                   \
        return RxrRequest(request, lArgc, arsArgv, lprsReturn);                                \
    }

RXR_REQUEST_FUNCTION(RSDSETUP, rSetup)
RXR_REQUEST_FUNCTION(RSDCHANGEPSWD, rChangePswd)
RXR_REQUEST_FUNCTION(RSDLOCALSIGNON, rLocalSignon)
RXR_REQUEST_FUNCTION(RSDSIGNON, rSignon)
RXR_REQUEST_FUNCTION(RSDLOGONASSUP, rLogonAsSup)
RXR_REQUEST_FUNCTION(RSDCHANGESP, rChangeSP)
RXR_REQUEST_FUNCTION(RSDCHANGEUP, rChangeUP)
