// The generic table-driven state machine.
#include "port/kzmstat.h"

namespace {

// Runs one step of a state machine: the current state and an input select a handler from the
// table, and the handler's return value becomes the next state. The state lives with the caller
// and is updated through psState. A real change of state also puts the process's saved messages
// back at the head of its queue, where the new state can receive them.
const char szErrorName[] = "ERROR";
const char szUnknownName[] = "UNKNOWN";

// The state's record, or null when the state is not a valid index of the
// table or its record carries another value.
const state *ValidState(const statetable *prTable, int16_t sState)
{
    if (sState < 0 || sState >= prTable->usNumStates)
        return nullptr;
    const state *prState = prTable->agprState[sState];
    if (prState->sStateValue != sState)
        return nullptr;
    return prState;
}

// The first matching entry wins. The comparison is made in 32 bits, so input 0x10005 does not
// match an entry for 5.
const input *FindInput(const state *prState, uint32_t ulInput)
{
    for (uint16_t i = 0; i < prState->usNumInputs; ++i)
        if (static_cast<uint32_t>(prState->arInput[i].usInputValue) == ulInput)
            return &prState->arInput[i];
    return nullptr;
}

// Moves one list of the save set to the front of the same list of the sink.
void MoveList(msgheader *&prSaveTop, msgheader *&prSaveBottom, msgheader *&prSinkTop,
              msgheader *&prSinkBottom)
{
    if (prSaveBottom == nullptr)
        return;
    // Saved messages go ahead of waiting ones in their old order: saved A, B and waiting C, D
    // become A, B, C, D. An empty sink has no bottom yet, so it takes B as its own.
    prSaveBottom->gprmhNext = prSinkTop;
    prSinkTop = prSaveTop;
    if (prSinkBottom == nullptr)
        prSinkBottom = prSaveBottom;
    // Emptying the save list keeps a message from being linked into two lists.
    prSaveTop = nullptr;
    prSaveBottom = nullptr;
}

void MoveSaveSet(procnode *P)
{
    msgqueue &rmqSave = P->rmqSaveSet;
    if (rmqSave.gprmhNormalTop == nullptr && rmqSave.gprmhPriorityTop == nullptr)
        return;
    msgqueue &rmqSink = P->nExt.rWinExt.fSynchReceiver != 0 ? P->nExt.rWinExt.rmqSynchMsg
                                                             : P->rmqInternal;
    MoveList(rmqSave.gprmhNormalTop, rmqSave.gprmhNormalBottom, rmqSink.gprmhNormalTop,
             rmqSink.gprmhNormalBottom);
    MoveList(rmqSave.gprmhPriorityTop, rmqSave.gprmhPriorityBottom, rmqSink.gprmhPriorityTop,
             rmqSink.gprmhPriorityBottom);
}

} // namespace

void CallStateMachine(const statetable *prTable, int16_t *psState, uint32_t ulInput,
                      msgheader *prParm, procnode *P, uint8_t fTrace, const char *pszModule,
                      uint16_t usLine)
{
    const state *prState = ValidState(prTable, *psState);
    if (prState == nullptr)
        *psState = KZMSTAT_NOSTATE;
    const char *pszStateName = prState != nullptr ? prState->szStateName : szErrorName;

    if (KzmTraceTest(P, fTrace))
        _SendTrace(P, CALLSMI_EVENT, pszModule, usLine, prTable->szTableName, pszStateName,
                   ulInput, static_cast<void *>(prParm));

    if (*psState != KZMSTAT_NOSTATE) {
        const input *prInput = FindInput(prState, ulInput);
        int16_t sOldState = *psState;
        // An input the state does not list leaves KZMSTAT_NOSTATE with the caller, whereas a
        // handler that returns this value keeps the old state. A listed input without a handler
        // also changes nothing.
        if (prInput == nullptr) {
            *psState = KZMSTAT_NOSTATE;
        } else {
            if (prInput->Function != nullptr)
                *psState = prInput->Function(prParm);
            if (*psState == KZMSTAT_NOSTATE)
                *psState = sOldState;
            else if (*psState != sOldState)
                MoveSaveSet(P);
        }
    }

    // A handler's return value is not checked against the table before it is stored, so the range
    // test must come before the name lookup. An out-of-range state stays in *psState, and
    // ValidState rejects it on the next call.
    const char *pszExitName = *psState == KZMSTAT_NOSTATE ? szErrorName
                              : *psState < 0 || *psState >= prTable->usNumStates
                                  ? szUnknownName
                                  : prTable->agprState[*psState]->szStateName;
    if (KzmTraceTest(P, fTrace))
        _SendTrace(P, CALLSMO_EVENT, pszModule, usLine, pszExitName,
                   static_cast<int32_t>(*psState));
}
