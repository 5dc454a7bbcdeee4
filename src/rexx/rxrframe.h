// The frame every request function shares: the process check, the checks
// of what a request needs in the state record, queueing a request and
// running the main routine.
#pragma once

#include "host/rexxhost.h"
#include "host/host.h"

// The module name of the REXX functions' kernel calls and traces.
extern const char szRexxModule[];

// True when a live RXR process exists.  Otherwise the value "24" is written:
// the caller's process is gone (or was never made) and INITIALIZERSDRXAPI
// makes a new one.
bool RxrProcessReady(PRXSTRING lprsReturn);

// What a request needs before it may be queued: 0, or the code the
// function gives.  The device has been set up (else 19).
int32_t CheckSetUpDone();
// The time stamp and the session key have arrived since the last set-up or
// reset (else 20).
int32_t CheckKeys();

// Runs the main routine, after queueing prMsg on the internal queue when it
// is not null.  False when the process failed and has been ended: the value
// "24" is then written and nothing of the process may be touched.
bool RxrRunMain(msgheader *prMsg, PRXSTRING lprsReturn);
