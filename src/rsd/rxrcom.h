// The serial port driver: the one COM port on which the RSD hangs.
#pragma once

#include "host/host.h"

enum : uint16_t {
    RXR_COM_INQUEUE  = 256,  // input queue size given to OpenComm
    RXR_COM_OUTQUEUE = 2048, // output queue size given to OpenComm
};

int16_t OpenCom(const char *gpcCommPort);
void    CloseCom();
void    ComWrt(const char *gpcData, int16_t sLen);
int16_t ReadComPort(char *gpcData, int16_t sLen);
