// The RSD reply reader.
#pragma once

#include "host/host.h"

// Reply kinds: which command was just sent.
enum : int16_t {
    RSD_KIND_SIGNON       = 1,
    RSD_KIND_SETUP        = 2,
    RSD_KIND_LOCAL_SIGNON = 4,
    RSD_KIND_AUTH         = 5,
    RSD_KIND_LOGON_AS_SUP = 6,
    RSD_KIND_CHANGE_SP    = 7,
    RSD_KIND_CHANGE_UP    = 8,
    RSD_KIND_CHANGE_PSWD  = 9,
};

enum : uint32_t { RSD_REPLY_LIMIT_MS = 10000 };

// Collects, checks and decodes one reply: negative when no valid reply came,
// 0 on success, else a result code (1 to 13, 16).
int16_t RxrGetRSDRet(int16_t cmd);
