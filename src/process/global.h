// The per-process state record of the RXR process.
#pragma once

#include "host/host.h"

struct global {
    char     acEyeCatcher[9]; // "GLOBAL " marks the record
    uint8_t  fRsdSetupDone;   // the RSD has been set up on a COM port
    uint8_t  fSessKeyRecd;    // a session key is held
    uint8_t  fRsdIdRecd;      // an RSD identifier notification has arrived
    uint8_t  fTimeStmpRecd;   // a time stamp is held
    char     acSessKey[7];    // session key, NUL-terminated
    char     acTimeStamp[14]; // time stamp, NUL-terminated
    char     acRsdId[7];      // RSD identifier, NUL-terminated
    char     acRsdMac[17];    // authentication code read from the RSD
    char    *gpcCommBuff;     // 256-byte receive buffer for RSD replies
    int16_t  sIdComDev;       // identifier of the open COM port; 0: none opened
    int16_t  sLength;         // cleared after each write; not read
    int32_t  lReturn;         // result code of the REXX call in progress
    uint8_t  fAuthInProcess;  // a file authentication is running
    int16_t  sBlockWait;      // pause in ms before each write of a file authentication
    char     acRetStr[80];    // text result of a REXX call, and reply fields
};

enum : uint16_t { RXR_COMM_BUFF_SIZE = 256 };

// The state record of the process gprProcNode designates.
global *RxrGlobal();
