// Creation and tear-down of the RXR process.
#pragma once

#include "host/host.h"
#include "host/rxrexport.h"

// The RXR process node; null while no process exists.
extern procnode *gprProcNode;

// Entry i names private message type 2000 + i.
extern const char *const agpcPrivateMsgNames[5];

procnode *RxrInit();
void      RxrCleanUp(procnode *P);
void      RsdNameMessage(procnode *P);

extern "C" RXR_EXPORT int16_t WEP(int16_t sParm);
// What the loader runs when it unloads the library: the host stops running
// the process, then WEP tears it down.
void RxrUnload();
