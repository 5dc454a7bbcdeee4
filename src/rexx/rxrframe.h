// The frame every request function shares: the process check, queueing a
// request and running the main routine.
#pragma once

#include "host/rexxhost.h"
#include "host/host.h"

// The module name of the REXX functions' kernel calls and traces.
extern const char szRexxModule[];

// True when a live RXR process exists.  Otherwise the value "24" is written:
// the caller's process is gone (or was never made) and INITIALIZERSDRXAPI
// makes a new one.
bool RxrProcessReady(PRXSTRING lprsReturn);

// Runs the main routine, after queueing prMsg on the internal queue when it
// is not null.  False when the process failed and has been ended: the value
// "24" is then written and nothing of the process may be touched.
bool RxrRunMain(msgheader *prMsg, PRXSTRING lprsReturn);

// Reads decimal text as the C library's atoi does (leading white space, an
// optional sign, digits up to the first other character; none give 0),
// held to the range of a signed 32-bit number, over at most cchText bytes.
int32_t RxrReadDecimal(const char *pcText, size_t cchText);
