// INITIALIZERSDRXAPI: creates the RXR process on demand and registers the
// library's REXX functions with the interpreter.
#include "rexx/rsdrxini.h"

#include "process/rxrreasons.h"
#include "process/rxrsrv.h"
#include "rexx/rxrargs.h"

const char *const aszApiFunctions[RXR_API_FUNCTIONS] = {
    "RSDSetup",      "RSDChangePswd", "RSDLocalSignon", "RSDSignon",    "RSDAuth",
    "RSDLogonAsSup", "RSDChangeSP",   "RSDChangeUP",    "RSDBlockWait", "RSDReset",
};

const char szRxrModule[] = "QVTRXR.DLL";

namespace {

// The REXX SAA code for a name that is registered already.
const int32_t lRegisteredAlready = 10;

bool NoProcess() { return IsBadWritePtr(gprProcNode, sizeof(procnode)) != 0; }

} // namespace

RXR_REXX_FUNCTION(INITIALIZERSDRXAPI, 0, KZM_HOST_RUN_BEFORE)
{
    (void)lpszFunctionName;
    (void)lpszQueuename;
    int32_t lCode = 0;

    if (!fReqdArgs(static_cast<int32_t>(lArgc), arsArgv, 0))
        return 1;

    // A process that exists already is what the caller asked for: its -1
    // is no failure.
    if (NoProcess()) {
        gprProcNode = RxrInit();
        if (NoProcess()) {
            lCode = -1;
            RxrWhyPut(RxrCallWhy(), lCode, RXR_WHY_INIT_FAILED);
        }
    } else {
        lCode = -1;
        RxrWhyPut(RxrCallWhy(), lCode, RXR_WHY_INIT_EXISTS);
    }

    int16_t i = 0;
    for (; i < RXR_API_FUNCTIONS && (lCode == 0 || lCode == lRegisteredAlready); ++i)
        lCode = static_cast<int16_t>(
            RexxRegisterFunctionDll(aszApiFunctions[i], szRxrModule, aszApiFunctions[i]));
    if (lCode == lRegisteredAlready)
        lCode = 0;
    if (lCode != 0 && i > 0)
        RxrWhyPut(RxrCallWhy(), lCode, RXR_WHY_REGISTRATION, aszApiFunctions[i - 1], static_cast<long>(lCode));

    RxrSetResultCode(lprsReturn, lCode);
    return 0;
}
