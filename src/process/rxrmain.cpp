// The main routine of the RXR process: drains the synchronous queue, then
// the internal queue, and ends the process when its state says so.  Two
// recovery levels catch what the kernel raises.
#include "process/rxrmain.h"

#include "process/rxrdoor.h"
#include "process/rxrmsgs.h"
#include "process/rxrsrv.h"
#include "process/rxrstates.h"
#include "process/rxrstatus.h"
#include "process/rxrtrace.h"

namespace {

const char szModule[] = "rxrmain";

bool StateRuns(const procnode *P)
{
    return P->sState != KZMSTAT_NOSTATE && P->sState != RXR_STATE_STOP;
}

bool QueueHolds(const msgqueue &rmq)
{
    return rmq.gprmhPriorityTop != nullptr || rmq.gprmhNormalTop != nullptr;
}

// A message of a program on the bus: its sender is no process of this
// kernel (the library's own requests have no sender at all).
bool FromTheBus(const msgheader *prMsg)
{
    return prMsg->npSender != 0 && KzmFindProcNode(prMsg->npSender) == nullptr;
}

void Dispatch(procnode *P, msgheader *prMsg)
{
    // Any program of the user can put any type on the bus, and the door
    // keeps out all but the four it takes.  Should one pass nonetheless, a
    // request would have the process drive the device for a stranger (sign
    // on, change a password), and a type no state lists would end the
    // process: it is given back unhandled.
    if (FromTheBus(prMsg) && !RxrTakesFromBus(prMsg->ulType))
        RxrTrace(szModule, __LINE__, "Message %lu from a program on the bus not accepted",
                 prMsg->ulType);
    else
        CallStateMachine(&RXRStates, &P->sState, prMsg->ulType, prMsg, P, 1, szModule, __LINE__);
    RETMSG(prMsg, P, 1, szModule, __LINE__);
}

// Level 2: the tear-down of level 1 itself raised (a damaged state record).
// The frames that armed both levels are about to go, so the levels must not
// stay pushed, and the node must not stay reachable: the rest of the
// tear-down is done without the state record, which stays where it is.
uint16_t RxrRecoverLevel2(procnode *P)
{
    POPALLRECOVERY(P);
    if (KzmIsLiveProcNode(P)) {
        DELETERECORD(*P->nExt.rWinExt.gpgpvBTreeRoot, sizeof RXR_PID_RECORD, RXR_PID_RECORD, P, 1,
                     szModule, __LINE__);
        RETPROCNODE(P);
    }
    if (gprProcNode == P)
        gprProcNode = nullptr;
    return RXRMAIN_FAILED;
}

// Level 1: something raised while the process ran.
uint16_t RxrRecoverLevel1(procnode *P)
{
    recoverynode *prLevel2 = GETRECOVERYNODE();
    PUSHRECOVERY(prLevel2, P);
    if (KZMSETJMP(&prLevel2->xRetry) == 0) {
        if (KZMSETJMP(&prLevel2->xRecover) != 0)
            return RxrRecoverLevel2(P);
    }
    RxrCleanUp(P);
    POPALLRECOVERY(P);
    return RXRMAIN_FAILED;
}

} // namespace

uint16_t RxrMain(procnode *P)
{
    recoverynode *prLevel1 = GETRECOVERYNODE();
    PUSHRECOVERY(prLevel1, P);
    if (KZMSETJMP(&prLevel1->xRetry) == 0) {
        if (KZMSETJMP(&prLevel1->xRecover) != 0)
            return RxrRecoverLevel1(P);
    }

    while (StateRuns(P)) {
        msgheader *prMsg = DEQUEUEMSG(&P->nExt.rWinExt.rmqSynchMsg, P, 1, szModule, __LINE__);
        if (prMsg == nullptr)
            break;
        Dispatch(P, prMsg);
    }
    while (StateRuns(P) && QueueHolds(P->rmqInternal))
        Dispatch(P, RECEIVENEXTMSG(&P->rmqInternal, P, 1, szModule, __LINE__));

    uint16_t usResult = RXRMAIN_DRAINED;
    if (P->sState == KZMSTAT_NOSTATE) {
        usResult = RXRMAIN_FAILED;
        RxrCleanUp(P);
    } else if (P->sState == RXR_STATE_STOP) {
        usResult = RXRMAIN_STOPPED;
        RxrCleanUp(P);
    }
    POPRECOVERY(P);
    return usResult;
}

// The kernel's entry: the service, or a call's entry for what came before
// it.  What others see of the process is told once it has run, on every way
// out of the main loop, a raise's too; a REXX call tells it when it ends.
extern "C" uint16_t RXRMAIN(procnode *P)
{
    uint16_t usResult = RxrMain(P);
    RxrStatusPublish();
    return usResult;
}
