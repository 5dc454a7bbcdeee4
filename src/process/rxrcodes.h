// Result codes: the values of global.lReturn.
#pragma once

#include <cstdint>

enum : int32_t {
    RXR_RC_OK             = 0,    // done, no text
    RXR_RC_LOCAL_ZERO     = 10,   // local sign-on / UP change: answer "0"
    RXR_RC_LOCAL_X        = 11,   // local sign-on / UP change: answer "X"
    RXR_RC_SUP_ZERO       = 12,   // log-on as supervisor / SP change: answer "0"
    RXR_RC_SUP_X          = 13,   // log-on as supervisor / SP change: answer "X"
    RXR_RC_FILE           = 14,   // the file cannot be opened (to read, or to stamp)
    RXR_RC_PORT           = 15,   // set-up: bad port name, or the port cannot be opened
    RXR_RC_SETUP_DATA     = 16,   // set-up: the answer's data do not begin with "00"
    RXR_RC_ARGUMENT       = 18,   // an argument is refused
    RXR_RC_NOT_SET_UP     = 19,   // the RSD set-up has not been done
    RXR_RC_NO_KEYS        = 20,   // time stamp or session key not received
    RXR_RC_NO_REPLY       = 21,   // no valid reply from the RSD
    RXR_RC_PROCESS_FAILED = 24,   // the RXR process failed and has been ended
    RXR_RC_TEXT           = 9999, // done, with a result beyond the code
};
