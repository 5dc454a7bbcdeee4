// The main routine of the RXR process.
#pragma once

#include "host/host.h"
#include "host/rxrexport.h"

enum : uint16_t {
    RXRMAIN_DRAINED = 0, // the queues are drained; the process goes on
    RXRMAIN_STOPPED = 1, // the process reached STOP and has been torn down
    RXRMAIN_FAILED  = 2, // the process failed and is gone
};

uint16_t RxrMain(procnode *P);

extern "C" RXR_EXPORT uint16_t RXRMAIN(procnode *P);
