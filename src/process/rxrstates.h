// The state table of the RXR process.
#pragma once

#include "port/kzmstat.h"

enum : int16_t {
    RXR_STATE_INIT = 0, // no device set up
    RXR_STATE_IDLE = 1, // the device is set up
    RXR_STATE_STOP = 2, // the main routine stops the process; no record
};

typedef input RXRStatesInputType;

extern const statetable RXRStates;
