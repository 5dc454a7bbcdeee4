// The generic table-driven state machine.
#pragma once

#include "host/host.h"

enum : int16_t {
    KZMSTAT_NOSTATE = -1, // as a handler's result: keep the state; as a state: ended
};

// One input of a state and the routine that handles it.  The routine takes
// the message and returns the next state, KZMSTAT_NOSTATE to keep it.
struct input {
    uint16_t usInputValue;            // the input (message type) this entry serves
    int16_t (*Function)(msgheader *); // handler; null consumes the input
};

struct state {
    const char  *szStateName; // name shown in traces
    int16_t      sStateValue; // must equal the record's index in its table
    uint16_t     usNumInputs; // entries of arInput
    const input *arInput;     // the inputs, searched in order
};

struct statetable {
    const char         *szTableName; // name shown in traces
    uint16_t            usNumStates; // entries of agprState
    const state *const *agprState;   // the states, indexed by state value
};

void CallStateMachine(const statetable *prTable, int16_t *psState, uint32_t ulInput,
                      msgheader *prParm, procnode *P, uint8_t fTrace,
                      const char *pszModule, uint16_t usLine);
