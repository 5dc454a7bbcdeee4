// Creation and tear-down of the RXR process.
#include "process/rxrsrv.h"

#include <cstring>

#include "host/kzmummwd.h"
#include "process/global.h"
#include "process/rxrdoor.h"
#include "process/rxrmain.h"
#include "process/rxrmsgs.h"
#include "rsd/rxrcom.h"

procnode *gprProcNode = nullptr;
FILE     *gfpAuthPending = nullptr;

const char *const agpcPrivateMsgNames[5] = {
    "RSD_TIMESTMP_RECD", "RSD_ID_RECD", "RSD_SESSKEY_RECD", "RSD_AUTHENTICATE", "RSD_RSP_AUTH",
};

namespace {

const char szModule[] = "rxrsrv";
const char szPidRecord[] = RXR_PID_RECORD; // with its NUL: the name length 9

// Each authentication request of another program holds the device for up
// to the reply limit, and a REXX call waits behind the ones sent before it:
// one a program at a time and eight in all keep that wait bounded (some 80
// seconds) while a few programs can still keep the device busy.
enum : uint16_t { RXR_AUTH_PER_PROGRAM = 1, RXR_AUTH_WAITING_MAX = 8 };

void *TreeRoot(procnode *P) { return *P->nExt.rWinExt.gpgpvBTreeRoot; }

} // namespace

global *RxrGlobal() { return static_cast<global *>(gprProcNode->upvGlobal); }

void RsdNameMessage(procnode *P) { P->gprTraceInfo->gpagpcPrivateMsgNames = agpcPrivateMsgNames; }

procnode *RxrInit()
{
    procnode *P = GETEXTPROCNODE();
    strcpy(P->szName, "RXR");

    // The library hands the kernel its own main routine directly; loading
    // its own file by name only to look the routine up again gains nothing.
    P->nExt.rWinExt.gpEntryPoint = RXRMAIN;

    // The waits of the Windows services end when the host's turn is
    // interrupted: Ctrl-C stops a reply wait or a long transfer, not only
    // the next clause of the procedure.
    Win16Hooks() = Win16WaitHooks{KzmHostWakeFd, KzmHostInterrupted};

    P->gprTraceInfo->fTraceEnabled = 1;
    P->gprTraceInfo->fMsgTrace = 1;
    P->gprTraceInfo->fDataTrace = 1;
    P->gprTraceInfo->fServiceTrace = 1;
    RsdNameMessage(P);

    global *prGlobal = static_cast<global *>(GetUMem(sizeof(global), P, 1, szModule, __LINE__));
    P->upvGlobal = prGlobal;
    strcpy(prGlobal->acEyeCatcher, "GLOBAL ");

    prGlobal->gpcCommBuff = static_cast<char *>(GETGMEM(RXR_COMM_BUFF_SIZE, P, 1, szModule, __LINE__));
    prGlobal->sLength = 0;
    prGlobal->sIdComDev = 0;
    prGlobal->fAuthInProcess = 0;
    prGlobal->fSessKeyRecd = 0;
    prGlobal->fTimeStmpRecd = 0;
    prGlobal->sBlockWait = 500;

    // The door first: the record makes the process findable.
    RxrOpenDoor(P);
    KzmLimitFromBus(RSD_AUTHENTICATE, RXR_AUTH_PER_PROGRAM, RXR_AUTH_WAITING_MAX);
    if (CREATERECORD(TreeRoot(P), sizeof szPidRecord, szPidRecord, sizeof P->nPid, &P->nPid, P, 1,
                     szModule, __LINE__) != 0) {
        RetUMem(P->upvGlobal, P, 1, szModule, __LINE__);
        P->upvGlobal = nullptr;
        RETPROCNODE(P);
        return nullptr;
    }
    return P;
}

namespace {

// The tear-down of both RxrCleanUp and WEP.  The port is closed by the
// identifier in the state record of the node being taken down, whichever
// node that is.
void RxrTearDown(procnode *P)
{
    if (P == nullptr)
        return;
    if (P->upvGlobal != nullptr) {
        global *prGlobal = static_cast<global *>(P->upvGlobal);
        if (prGlobal->sIdComDev > 0)
            ComClose(prGlobal->sIdComDev);
        ComForget();
        // Neither the heap nor the kernel clears what it takes back: the
        // keys, the last code and answer, the reply buffer are wiped here.
        if (prGlobal->gpcCommBuff != nullptr)
            explicit_bzero(prGlobal->gpcCommBuff, RXR_COMM_BUFF_SIZE);
        explicit_bzero(prGlobal, sizeof *prGlobal);
        RetUMem(P->upvGlobal, P, 1, szModule, __LINE__);
        P->upvGlobal = nullptr;
    }
    DELETERECORD(TreeRoot(P), sizeof szPidRecord, szPidRecord, P, 1, szModule, __LINE__);
    RETPROCNODE(P);
    gprProcNode = nullptr;
}

} // namespace

void RxrCleanUp(procnode *P) { RxrTearDown(P); }

extern "C" int16_t WEP(int16_t /*sParm*/)
{
    RxrTearDown(gprProcNode);
    return 1;
}

// Linux has no exit routine by name: WEP runs when the library is unloaded,
// once the host no longer runs the process from its service thread.
__attribute__((destructor)) void RxrUnload()
{
    // A forked child that ends without exec has its parent's process in
    // its copy of memory: it is the parent's to tear down, not the child's.
    if (KzmHostInherited())
        return;
    KzmHostShutdown();
    WEP(0);
}
