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
// Readies the line for the next exchange.  A line that has hung up is
// opened again first, on the same port with the same settings (while the
// device is away this fails, and the line stays down).  Then what waits in
// the input queue is thrown away, so that the reply read after the next
// command belongs to that command and not to an earlier one that was
// answered too late.  Right after a reply that was taken whole nothing can
// be waiting, and nothing is read.
void    ComFlushIn();
// The reply reader took a whole reply frame, the answer to its command.
void    ComReplyTaken();
// The line has hung up (the device went away) and is not open again: no
// reply can come, and ComWrt writes nothing, until ComFlushIn reopens it.
bool    ComLineDown();
// The last ComWrt did not hand all of its bytes to the port.
bool    ComWriteFailed();
