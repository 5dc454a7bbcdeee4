// The serial port driver: the one COM port on which the RSD hangs.
#pragma once

#include "host/host.h"

enum : uint16_t {
    RXR_COM_INQUEUE  = 256,  // input queue size given to OpenComm
    RXR_COM_OUTQUEUE = 2048, // output queue size given to OpenComm
    RXR_COM_NAME_MAX = 5,    // longest port name the control string has room for
};

int16_t OpenCom(const char *gpcCommPort);
void    CloseCom();
void    ComWrt(const char *gpcData, int16_t sLen);
int16_t ReadComPort(char *gpcData, int16_t sLen);
// Throws away what waits in the input queue, so that the reply read after
// the next command belongs to that command and not to an earlier one that
// was answered too late.  Right after a reply that was taken whole nothing
// can be waiting, and nothing is read.
void    ComFlushIn();
// The reply reader took a whole reply frame, the answer to its command.
void    ComReplyTaken();
